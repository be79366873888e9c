// -E: the trace lines on standard error, the same lines whole and in
// order, with the reports after them; descriptor 1 carries the relayed
// bytes alone. A stalled reader of 2 is bounded by the idle limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;

// farvik started through /bin/sh, so that its descriptor 2 can be wired as
// the harness cannot: "2>&1" for the socket of 1, "2>&-" for none.
harness::setup viashell(const char* redirect, std::vector<std::string> args, harness::setup s = {})
{
    s.program = "/bin/sh";
    s.args = {"-c", std::string("exec \"$0\" \"$@\" ") + redirect, harness::farvikpath()};
    s.args.insert(s.args.end(), args.begin(), args.end());
    return s;
}

// --- -E: the same trace lines, on 2; 1 carries the relayed bytes only. ---

struct exactcase {
    const char* name;
    harness::setup s;  // inputs not ended there stay open
    int code;
    std::string out1;
    std::string err;
};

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
        exactcase{"LimitReportAfterTheLines",
                  {.args = {"-E", "-t", "0.3"}, .fd0 = wire::socketpair, .fd1 = wire::socketpair,
                   .fd6 = wire::socketpair, .fd7 = wire::socketpair},
                  11, "",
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

} // namespace
