// The idle limit (-t): when nothing moves for the limit, whatever farvik
// waits for, the run ends with status 11 and one report naming the wait;
// such a wait costs no processor time, and a trickle keeps the limit away.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "faultenv.h"
#include "harness.h"
#include "harness/outcome.h"
#include "procs.h"
#include "rows.h"
#include "sides.h"
#include "texts.h"

using harness::wire;
using sides::side;

namespace {

using rows::PrintTo;
using clk = std::chrono::steady_clock;

long msince(clk::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count());
}

bool socketwire(wire w) { return w == wire::socketpair || w == wire::tcp; }

// A greeting no small socket buffer holds, with no bytes that end an
// argument.
const std::string biggreeting(120000, 'g');

// --- Nothing moves for the limit: status 11, one report naming the wait. ---

struct idlecase {
    const char* name;
    harness::setup s;
    int limitms;
    std::string report;
    // The direction whose output nobody reads: its input gets 64 KiB. Null:
    // nothing is sent.
    const side* stalled = nullptr;
};

class TimesOut : public ::testing::TestWithParam<idlecase> {};

TEST_P(TimesOut, WithItsReportModesGivenBackAndNoOutputEnded)
{
    const idlecase& ic = GetParam();
    harness::setup s = ic.s;
    s.keepinputs = s.keepoutputs = true;
    const clk::time_point t0 = clk::now();
    harness::child c = harness::start(s);
    if (ic.stalled != nullptr) {
        ASSERT_TRUE(harness::send(c.*ic.stalled->in, harness::randombytes(65536, 70)));
    }
    const harness::status st = harness::wait(c, ic.limitms + 10000);
    const long took = msince(t0);
    harness::result r;
    r.st = st;
    r.err = harness::readall(c.err);
    EXPECT_TRUE(ended(r, 11, ic.report));
    EXPECT_GE(took, ic.limitms) << "ms before the limit ran out";
    EXPECT_LE(took, ic.limitms + 1500) << "ms: the limit was not kept";

    // They came blocking and go back so.
    for (const int copy : {c.copy0, c.copy1, c.copy6, c.copy7})
        EXPECT_FALSE(harness::nonblocking(copy)) << "copy " << copy;
    // Our copies keep the outputs open: an end seen now was farvik's doing.
    const std::pair<wire, int> outs[] = {{s.fd1, c.from1}, {s.fd7, c.from7}};
    for (const auto& [w, from] : outs) {
        if (!socketwire(w))
            continue;
        bool eof = false;
        harness::readall(from, 200, &eof);
        EXPECT_FALSE(eof) << "an output was shut down";
    }
    harness::release(c);
}

const harness::setup sockets{.fd0 = wire::socketpair, .fd1 = wire::socketpair, .fd6 = wire::socketpair,
                             .fd7 = wire::socketpair};

harness::setup with(harness::setup s, std::vector<std::string> args)
{
    s.args = std::move(args);
    return s;
}

harness::setup small(harness::setup s, std::vector<std::string> args)
{
    s = with(std::move(s), std::move(args));
    s.sockbuf = 4096;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Waits, TimesOut,
    ::testing::Values(
        idlecase{"SilentPeers", with(sockets, {"-qq", "-t", "0.5"}), 500, texts::timedout("0.5", "read 0 and 6")},
        idlecase{"SilentPeersOnPipes", {.args = {"-qq", "-t", "0.5"}}, 500, texts::timedout("0.5", "read 0 and 6")},
        // The limit as given, less the trailing zeros of its decimals.
        idlecase{"TrailingZerosDropped", with(sockets, {"-qq", "-t", "0.500"}), 500,
                 texts::timedout("0.5", "read 0 and 6")},
        idlecase{"WholeSecondWithPoint", with(sockets, {"-qq", "-t1.0"}), 1000, texts::timedout("1", "read 0 and 6")},
        idlecase{"SilentBanner", with(sockets, {"-qq", "-t", "0.5", "-s", "hello"}), 500,
                 texts::timedout("0.5", "read 6")},
        idlecase{"SilentBannerOnZero", with(sockets, {"-qq", "-t", "0.5", "-S", "hello"}), 500,
                 texts::timedout("0.5", "read 0")},
        // Bytes keep the limit away until the output is full.
        idlecase{"ReaderOfSevenStops", small({.fd0 = wire::pipe, .fd7 = wire::socketpair}, {"-qq", "-t", "0.5"}),
                 500, texts::timedout("0.5", "read 6 and to write 7"), &sides::zero},
        // An output that refuses O_NONBLOCK stays blocking; a write that
        // waited inside the kernel would be beyond the limit's reach.
        idlecase{"ReaderOfABlockingSevenStops",
                 small({.fd0 = wire::pipe, .fd7 = wire::socketpair, .env = fault::env("setfl@7#1=e1")},
                       {"-qq", "-t", "0.5"}),
                 500, texts::timedout("0.5", "read 6 and to write 7"), &sides::zero},
        idlecase{"ReaderOfOneStops", small({.fd1 = wire::socketpair, .fd6 = wire::pipe}, {"-qq", "-t", "0.5"}),
                 500, texts::timedout("0.5", "read 0 and to write 1"), &sides::six},
        idlecase{"GreetingOnSevenCannotBeWritten", small(sockets, {"-qq", "-t", "0.5", "-m", biggreeting}), 500,
                 texts::timedout("0.5", "write 7")},
        idlecase{"GreetingOnOneCannotBeWritten", small(sockets, {"-qq", "-t", "0.5", "-M", biggreeting}), 500,
                 texts::timedout("0.5", "write 1")},
        // One-byte pieces make far more trace than the relayed bytes, and
        // the lines are what waits for room on 1.
        idlecase{"TraceLinesCannotBeWritten",
                 small({.fd1 = wire::socketpair, .fd7 = wire::pipe}, {"-t", "0.5", "-b", "1"}), 500,
                 texts::timedout("0.5", "write 1"), &sides::zero}),
    rows::named{});

// --- Waiting under a limit costs no processor time. ---

class IdleWait : public ::testing::TestWithParam<idlecase> {};

TEST_P(IdleWait, UsesNoCpu)
{
    const idlecase& ic = GetParam();
    harness::child c = harness::start(ic.s);
    usleep(200000);
    const long used = procs::cpuduring(c.pid, 1500);
    ASSERT_GE(used, 0);
    EXPECT_LT(used, 300) << "ms of CPU time in a 1.5 s wait";
    EXPECT_TRUE(harness::running(c)) << "stopped before its limit";
    EXPECT_TRUE(ended(harness::finish(c, ic.limitms + 10000), 11, ic.report));
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, IdleWait,
    ::testing::Values(idlecase{"SilentPeers", with(sockets, {"-qq", "-t", "3"}), 3000,
                               texts::timedout("3", "read 0 and 6")},
                      idlecase{"SilentBanner", with(sockets, {"-qq", "-t", "3", "-s", "hello"}), 3000,
                               texts::timedout("3", "read 6")},
                      idlecase{"GreetingCannotBeWritten", small(sockets, {"-qq", "-t", "3", "-m", biggreeting}),
                               3000, texts::timedout("3", "write 7")}),
    rows::named{});

// --- A trickle keeps the limit away, however long it lasts. ---

struct tricklecase {
    const char* name;
    const side* sd;
    bool swallow;  // the first five bytes are the side's swallow string
};

class Trickle : public ::testing::TestWithParam<tricklecase> {};

// One byte every 0.2 s for 2 s under a limit of 0.6 s; the other input is
// silent all along.
TEST_P(Trickle, GoesThroughWhole)
{
    const tricklecase& tc = GetParam();
    const side& sd = *tc.sd;
    harness::setup s = sockets;
    s.args = {"-qq", "-t", "0.6"};
    if (tc.swallow) {
        s.args.push_back(sd.swallow);
        s.args.push_back("hello");
    }
    harness::child c = harness::start(s);
    const std::string bytes = "helloworld";
    for (const char ch : bytes) {
        usleep(200000);
        ASSERT_TRUE(harness::send(c.*sd.in, std::string(1, ch)));
    }
    const harness::result r = harness::collect(c);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.*sd.got, tc.swallow ? "world" : bytes);
    EXPECT_EQ(r.*sd.othergot, "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, Trickle,
                         ::testing::Values(tricklecase{"IntoZero", &sides::zero, false},
                                           tricklecase{"IntoSix", &sides::six, false},
                                           tricklecase{"SwallowOnSix", &sides::six, true},
                                           tricklecase{"SwallowOnZero", &sides::zero, true}),
                         rows::named{});

} // namespace
