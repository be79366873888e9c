#ifndef FARVIK_TESTS_ROWS_H
#define FARVIK_TESTS_ROWS_H

// Test names, and the names a failure prints, for the rows of a table of
// cases.

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <type_traits>

#include "harness/wiring.h"

namespace rows {

// The row's own name, or a bare wiring's: a filter and a failure call a
// case what its table calls it, and a new row needs no name of its own
// making. As the last argument of INSTANTIATE_TEST_SUITE_P: rows::named{}.
struct named {
    template <class Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& info) const
    {
        if constexpr (std::is_same_v<Row, harness::wire>)
            return harness::name(info.param);
        else
            return std::string(info.param.name);
    }
};

// A row as its name, where a failure or a test's listing shows a
// parameter. gtest finds it by the row type's namespace: `using
// rows::PrintTo;` there, once per file.
template <class Row>
    requires requires(const Row& r) {
        { r.name } -> std::convertible_to<const char*>;
    }
void PrintTo(const Row& r, std::ostream* os)
{
    *os << r.name;
}

} // namespace rows

#endif
