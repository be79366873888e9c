#ifndef FARVIK_TESTS_ROWS_H
#define FARVIK_TESTS_ROWS_H

// Test names for the rows of a table of cases.

#include <gtest/gtest.h>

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

} // namespace rows

#endif
