// -b bytes: the largest piece read at once. Its good values and its place in
// the option rules, by the reads the trace shows. Bad values are among the
// command lines of cli_test, bulk data with large and tiny pieces in
// relay_test's Bulk table.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;

using args = std::vector<std::string>;

// --- Accepted values: the trace shows reads of that size. ---

struct goodcase {
    const char* name;
    args a;
    std::size_t piece;
    std::size_t bytes;  // waiting on 0, then its end
};

class GoodPiece : public ::testing::TestWithParam<goodcase> {};

TEST_P(GoodPiece, ReadsAreOfThatSize)
{
    const goodcase& gc = GetParam();
    harness::setup s;
    s.args = gc.a;
    s.preload0 = harness::randombytes(gc.bytes, 60);
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_TRUE(r.out7 == s.preload0);
    using namespace texts;
    EXPECT_EQ(r.out1, selloop() + loop(2) + selected(2) + drainpass(0, 7, gc.bytes, gc.piece) +
                          xfer(6, 1) + outofloop(0))
        << harness::show(r.out1);
}

INSTANTIATE_TEST_SUITE_P(
    Values, GoodPiece,
    ::testing::Values(goodcase{"Separate", {"-b", "1000"}, 1000, 2500},
                      goodcase{"Joined", {"-b1"}, 1, 3},
                      goodcase{"BundledAfterQ", {"-qb7"}, 7, 20},
                      goodcase{"LeadingZeros", {"-b", "0064"}, 64, 130},
                      goodcase{"Largest", {"-b", "1048576"}, 1048576, 60000},
                      goodcase{"SecondWins", {"-b", "9", "-b", "100"}, 100, 250},
                      goodcase{"OperandsAfterIgnored", {"-b", "64", "x", "-V", "-b", "0"}, 64, 200},
                      goodcase{"Default", {}, 512, 1300}),
    rows::named{});

} // namespace
