// -b bytes: the largest piece read at once. Its good values and its place in
// the option rules, by the reads the trace shows, and bulk data with large
// and tiny pieces. Bad values are among the command lines of cli_test.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "texts.h"

using harness::wire;

namespace {

using args = std::vector<std::string>;

// One pass over `bytes` waiting bytes and then the end, read in `piece`s.
std::string drainpass(int in, int out, std::size_t bytes, std::size_t piece)
{
    std::string t = texts::xfer(in, out);
    for (; bytes >= piece; bytes -= piece)
        t += texts::read(static_cast<int>(piece));
    if (bytes > 0)
        t += texts::read(static_cast<int>(bytes));
    return t + texts::outofloop(0);
}

// --- Accepted values: the trace shows reads of that size. ---

struct goodcase {
    const char* name;
    args a;
    std::size_t piece;
    std::size_t bytes;  // waiting on 0, then its end
};

void PrintTo(const goodcase& x, std::ostream* os) { *os << x.name; }

class GoodPiece : public ::testing::TestWithParam<goodcase> {};

TEST_P(GoodPiece, ReadsAreOfThatSize)
{
    const goodcase& gc = GetParam();
    harness::setup s;
    s.args = gc.a;
    s.preload0 = harness::randombytes(gc.bytes, 60);
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(r.st.exited);
    EXPECT_EQ(r.st.code, 0);
    EXPECT_EQ(r.err, "");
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
    [](const auto& info) { return std::string(info.param.name); });

// --- Bulk data with large and tiny pieces, both ways at once. ---

struct bulkcase {
    const char* name;
    const char* piece;
    wire fd0, fd1, fd6, fd7;
    std::size_t bytes;
};

void PrintTo(const bulkcase& x, std::ostream* os) { *os << x.name; }

class PieceBulk : public ::testing::TestWithParam<bulkcase> {};

TEST_P(PieceBulk, EveryByteIntact)
{
    const bulkcase& bc = GetParam();
    harness::setup s;
    s.args = {"-qq", "-b", bc.piece};
    s.fd0 = bc.fd0;
    s.fd1 = bc.fd1;
    s.fd6 = bc.fd6;
    s.fd7 = bc.fd7;
    const std::string in0 = harness::randombytes(bc.bytes, 61);
    const std::string in6 = harness::randombytes(bc.bytes / 2, 62);
    harness::child c = harness::start(s);
    harness::pace slow;
    slow.slow1 = slow.slow7 = true;
    slow.maxread = 100000;
    const harness::result r = harness::collect(c, in0, in6, 60000, &slow);
    harness::release(c);
    EXPECT_TRUE(r.st.exited) << "signal " << r.st.sig << (r.st.timedout ? " (timed out)" : "");
    EXPECT_EQ(r.st.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out7 == in0) << "bytes from 0 to 7 differ";
    EXPECT_TRUE(r.out1 == in6) << "bytes from 6 to 1 differ";
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PieceBulk,
    ::testing::Values(
        bulkcase{"LargeSharedSockets", "65536", wire::socketpair, wire::shared, wire::socketpair,
                 wire::shared, 16 << 20},
        bulkcase{"LargestPipes", "1048576", wire::pipe, wire::pipe, wire::pipe, wire::pipe, 16 << 20},
        bulkcase{"LargeTcp", "65536", wire::tcp, wire::tcp, wire::tcp, wire::tcp, 16 << 20},
        bulkcase{"OneByteMixed", "1", wire::pipe, wire::socketpair, wire::tcp, wire::pipe, 64 << 10}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
