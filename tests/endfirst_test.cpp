// -e: the first input's end ends the run, once what waits of the other
// direction is written; without -e both inputs are awaited.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <unistd.h>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "sides.h"
#include "texts.h"

using harness::wire;
using sides::side;

namespace {

using rows::PrintTo;

// --- -e: the first input's end ends the run. ---

using endparam = std::tuple<side, bool, wire>;  // the input that ends first, -e, the channels

class FirstEnd : public ::testing::TestWithParam<endparam> {};

TEST_P(FirstEnd, EndsTheRunOnlyWithE)
{
    const auto& [sd, endfirst, w] = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    if (endfirst)
        s.args.emplace_back("-e");
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = w;
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.*sd.otherin, "ping"));
    ASSERT_EQ(harness::readn(c.*sd.otherout, 4), "ping");

    ASSERT_TRUE(harness::send(c.*sd.in, "last"));
    harness::endinput(c, c.*sd.in);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.*sd.out, 5000, &eof), "last");
    EXPECT_TRUE(eof) << "the end did not reach " << sd.outfd;

    if (endfirst) {
        // The other input is still open and never read to its end.
        EXPECT_TRUE(ended(harness::finish(c, 3000), 0, ""));
        EXPECT_EQ(harness::readall(c.*sd.otherout, 2000, &eof), "");
        EXPECT_TRUE(eof);
    } else {
        EXPECT_TRUE(harness::quiet(c.*sd.otherout, 300));
        EXPECT_TRUE(harness::running(c)) << "ended with the other input still open";
        ASSERT_TRUE(harness::send(c.*sd.otherin, "more"));
        EXPECT_EQ(harness::readn(c.*sd.otherout, 4), "more");
        harness::endinput(c, c.*sd.otherin);
        EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    }
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Directions, FirstEnd,
                         ::testing::Combine(::testing::Values(sides::zero, sides::six), ::testing::Bool(),
                                            ::testing::Values(wire::socketpair, wire::pipe)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "Ends" +
                                    (std::get<1>(info.param) ? "WithE" : "WithoutE") +
                                    harness::name(std::get<2>(info.param));
                         });

// The other direction has a piece waiting for room when the first input
// ends: with -e that piece is written out whole, and nothing more is read.
struct lastcase {
    const char* name;
    const side* sd;  // the direction that waits; the other one ends
    bool limited;    // under -t, with nobody reading: the wait times out
    const char* piece = nullptr;  // -b; a large one splices on Linux, and the piece waits in a pipe
};

class LastPiece : public ::testing::TestWithParam<lastcase> {};

TEST_P(LastPiece, WrittenWholeAndNothingMoreRead)
{
    const lastcase& lc = GetParam();
    const side& sd = *lc.sd;
    harness::setup s;
    s.args = {"-qq", "-e"};
    if (lc.limited) {
        s.args.insert(s.args.end(), {"-t", "0.5"});
    }
    if (lc.piece != nullptr) {
        s.args.insert(s.args.end(), {"-b", lc.piece});
    }
    s.*sd.inwire = wire::pipe;
    s.*sd.outwire = s.*sd.otherinwire = s.*sd.otheroutwire = wire::socketpair;
    s.sockbuf = 4096;
    s.keepinputs = s.keepoutputs = lc.limited;
    harness::child c = harness::start(s);
    const std::string data = harness::randombytes(65536, 73);
    ASSERT_TRUE(harness::send(c.*sd.in, data));
    // The output is full once farvik, having begun, stops taking from the
    // pipe; a slow start (valgrind) takes nothing for a while.
    int left = -1;
    for (int i = 0; i < 200; ++i) {
        const int now = harness::unread(c.*sd.in);
        if (now > 0 && now < static_cast<int>(data.size()) && now == left)
            break;
        left = now;
        usleep(50000);
    }
    ASSERT_GT(left, 0) << "the output never filled up";

    harness::endinput(c, c.*sd.otherin);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.*sd.otherout, 5000, &eof), "");
    EXPECT_TRUE(eof) << "the end did not reach " << sides::other(sd).outfd;
    if (lc.limited) {
        harness::result r = harness::finish(c, 10000);
        EXPECT_TRUE(ended(r, 11, texts::timedout("0.5", "write " + std::to_string(sd.outfd))));
        for (const int copy : {c.copy0, c.copy1, c.copy6, c.copy7})
            EXPECT_FALSE(harness::nonblocking(copy)) << "copy " << copy;
        harness::release(c);
        return;
    }
    EXPECT_TRUE(harness::running(c)) << "exited with a piece still waiting";
    const std::string got = harness::readall(c.*sd.out, 10000);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    const int unread = harness::unread(c.*sd.in);
    EXPECT_EQ(unread, left) << "read on after the first input's end";
    EXPECT_TRUE(got == data.substr(0, data.size() - static_cast<std::size_t>(unread)))
        << got.size() << " bytes arrived, " << data.size() - static_cast<std::size_t>(unread) << " were read";
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Directions, LastPiece,
                         ::testing::Values(lastcase{"OnSeven", &sides::zero, false},
                                           lastcase{"OnOne", &sides::six, false},
                                           lastcase{"OnSevenLimited", &sides::zero, true},
                                           lastcase{"OnOneLimited", &sides::six, true},
                                           lastcase{"OnSevenLargePieces", &sides::zero, false, "8192"},
                                           lastcase{"OnOneLargePiecesLimited", &sides::six, true, "8192"}),
                         rows::named{});

} // namespace
