// The idle limit (-t), trace lines on standard error (-E) and the end of
// the run at the first input's end (-e).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <unistd.h>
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

using clk = std::chrono::steady_clock;

long msince(clk::time_point t0)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count());
}

bool socketwire(wire w) { return w == wire::socketpair || w == wire::tcp; }

// farvik started through /bin/sh, so that its descriptor 2 can be wired as
// the harness cannot: "2>&1" for the socket of 1, "2>&-" for none.
harness::setup viashell(const char* redirect, std::vector<std::string> args, harness::setup s = {})
{
    s.program = "/bin/sh";
    s.args = {"-c", std::string("exec \"$0\" \"$@\" ") + redirect, harness::farvikpath()};
    s.args.insert(s.args.end(), args.begin(), args.end());
    return s;
}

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

void PrintTo(const idlecase& x, std::ostream* os) { *os << x.name; }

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

void PrintTo(const tricklecase& x, std::ostream* os) { *os << x.name; }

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

// --- -E: the same trace lines, on 2; 1 carries the relayed bytes only. ---

struct exactcase {
    const char* name;
    harness::setup s;  // inputs not ended there stay open
    int code;
    std::string out1;
    std::string err;
};

void PrintTo(const exactcase& x, std::ostream* os) { *os << x.name; }

class StderrTrace : public ::testing::TestWithParam<exactcase> {};

TEST_P(StderrTrace, LinesAndReportsOnTwo)
{
    const exactcase& ec = GetParam();
    harness::child c = harness::start(ec.s);
    harness::result r = harness::finish(c);
    r.out1 = harness::readall(c.from1);
    harness::release(c);
    EXPECT_TRUE(ended(r, ec.code, ec.err));
    EXPECT_EQ(harness::show(r.out1), harness::show(ec.out1));
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StderrTrace,
    ::testing::Values(
        exactcase{"SameLinesAsOnOne",
                  {.args = {"-E"}, .preload0 = "abc", .preload6 = "de", .ended0 = true, .ended6 = true}, 0, "de",
                  texts::endedrun(3, 2)},
        exactcase{"GreetingStaysOnOne",
                  {.args = {"-E", "-M", "hi\n"}, .preload6 = "de", .ended0 = true, .ended6 = true}, 0, "hi\nde",
                  texts::endedrun(0, 2)},
        exactcase{"QuietTwiceSilencesThem",
                  {.args = {"-E", "-qq"}, .preload0 = "abc", .preload6 = "de", .ended0 = true, .ended6 = true}, 0,
                  "de", ""},
        // A report comes after the lines printed before it.
        exactcase{"ReportAfterTheLines",
                  {.args = {"-E", "-s", "hello"}, .preload6 = "jello", .ended0 = true, .ended6 = true}, 9, "",
                  texts::selloop() + texts::nomatch},
        exactcase{"LimitReportAfterTheLines", with(sockets, {"-E", "-t", "0.3"}), 11, "",
                  texts::selloop() + texts::loop(2) + texts::timedout("0.3", "read 0 and 6")}),
    rows::named{});

// Bulk both ways with many lines: on 2 they are whole, and account for every
// byte read; nothing of them reaches 1.
struct bulkcase {
    const char* name;
    harness::setup s;
    bool slowerr;   // the reader of 2 is slow
    bool onone;     // 2 is the socket of 1: lines and bytes share it
    bool lost;      // 2 is not open: the lines are lost
};

void PrintTo(const bulkcase& x, std::ostream* os) { *os << x.name; }

class TraceOnStderr : public ::testing::TestWithParam<bulkcase> {};

TEST_P(TraceOnStderr, WholeLinesAndOnlyRelayedBytesOnOne)
{
    const bulkcase& bc = GetParam();
    const std::string data0 = harness::randombytes(256 << 10, 71);
    // No trace line holds a 'Z'.
    const std::string data6(64 << 10, 'Z');
    harness::child c = harness::start(bc.s);
    harness::traffic t;
    t.slow1 = bc.onone;
    t.slowerr = bc.slowerr;
    t.maxread = 512;
    t.pauseevery = 4;
    t.pause_us = 500;
    const harness::result r = harness::collect(c, data0, data6, t, {}, 90000);
    harness::release(c);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_TRUE(r.out7 == data0) << "bytes from 0 to 7 differ";
    const std::string& lines = bc.onone ? r.out1 : r.err;
    if (bc.onone) {
        const auto zs = static_cast<std::size_t>(std::count(r.out1.begin(), r.out1.end(), 'Z'));
        EXPECT_EQ(zs, data6.size());
        std::string rest = r.out1;
        rest.erase(std::remove(rest.begin(), rest.end(), 'Z'), rest.end());
        const texts::tracesum ts = texts::parsetrace(rest);
        EXPECT_EQ(ts.bad, "") << "a line cut or lost";
        EXPECT_EQ(ts.read6, data6.size());
        // The lines end with 1, which 6's end shuts: 0's later reads go untraced.
        EXPECT_LE(ts.read0, data0.size());
        EXPECT_EQ(r.err, "");
        return;
    }
    EXPECT_TRUE(r.out1 == data6) << r.out1.size() << " bytes on 1, " << data6.size() << " relayed";
    if (bc.lost) {
        EXPECT_EQ(lines, "");
        return;
    }
    const texts::tracesum ts = texts::parsetrace(lines);
    EXPECT_EQ(ts.bad, "") << "a line cut or lost";
    EXPECT_EQ(ts.read0, data0.size());
    EXPECT_EQ(ts.read6, data6.size());
}

// One-byte-short pieces would not change the lines; 64-byte pieces make
// more of them than a pipe holds, so that a slow reader holds them back.
INSTANTIATE_TEST_SUITE_P(
    Wirings, TraceOnStderr,
    ::testing::Values(bulkcase{"Pipe", {.args = {"-E", "-b", "64"}}, false, false, false},
                      bulkcase{"SlowPipe", {.args = {"-E", "-b", "64"}}, true, false, false},
                      bulkcase{"SlowPipeUnderALimit", {.args = {"-E", "-b", "64", "-t", "30"}}, true, false, false},
                      bulkcase{"SocketOfOne",
                               viashell("2>&1", {"-E", "-b", "64"},
                                        {.fd0 = wire::socketpair, .fd1 = wire::shared, .sockbuf = 8192}),
                               false, true, false},
                      bulkcase{"NotOpen", viashell("2>&-", {"-E", "-b", "64"}), false, false, true}),
    rows::named{});

// A reader of 2 that stops reading holds the trace lines back; the limit
// bounds that wait as it bounds every other, though farvik leaves 2
// blocking.
TEST(TraceOnStderr, StalledPipeUnderALimitTimesOut)
{
    harness::setup s;
    s.args = {"-E", "-b", "1", "-t", "0.5"};
    harness::child c = harness::start(s);
    // 64 KiB of one-byte pieces, which the pipe of 7 holds: far more lines
    // than the pipe of 2 holds.
    ASSERT_TRUE(harness::send(c.to0, harness::randombytes(65536, 72)));
    const harness::status st = harness::wait(c, 5000);
    EXPECT_TRUE(ended(st, 11));
    harness::release(c);
}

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
};

void PrintTo(const lastcase& x, std::ostream* os) { *os << x.name; }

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
                                           lastcase{"OnOneLimited", &sides::six, true}),
                         rows::named{});

} // namespace
