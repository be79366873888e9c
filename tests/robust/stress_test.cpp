// The relay under uneven traffic: random pieces with random pauses in both
// directions at once, descriptors handed over already non-blocking, a stop
// and continue in the middle of a transfer, and an idle relay that must not
// spin.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "procs.h"
#include "sides.h"

namespace {

using rows::PrintTo;

using harness::wire;
using steady = std::chrono::steady_clock;

// -qq, every descriptor wired as w, and -b when a piece size is given.
harness::setup quietspec(wire w, const char* piece = nullptr)
{
    harness::setup s;
    s.args = {"-qq"};
    if (piece != nullptr)
        s.args.insert(s.args.end(), {"-b", piece});
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = w;
    return s;
}

// A run of the feed/drain engine that moved every byte and ended cleanly.
void expectclean(const harness::result& r, const std::string& data0, const std::string& data6)
{
    EXPECT_TRUE(r.complete) << "the outputs did not end";
    EXPECT_EQ(r.writeerr, 0) << "write to the relay: " << std::strerror(r.writeerr);
    // Sizes first: a full dump of a large mismatch helps nobody.
    EXPECT_EQ(r.out7.size(), data0.size());
    EXPECT_TRUE(r.out7 == data0) << "bytes from 0 to 7 differ";
    EXPECT_EQ(r.out1.size(), data6.size());
    EXPECT_TRUE(r.out1 == data6) << "bytes from 6 to 1 differ";
    EXPECT_TRUE(ended(r, 0, ""));
}

struct piececase {
    const char* name;
    harness::setup s;
    harness::traffic t;
    std::size_t size0;
    std::size_t size6;
};

class RandomPieces : public testing::TestWithParam<piececase> {};

TEST_P(RandomPieces, EveryByteArrivesInOrderBothWays)
{
    const piececase& pc = GetParam();
    const std::string data0 = harness::randombytes(pc.size0, pc.t.seed * 2 + 1);
    const std::string data6 = harness::randombytes(pc.size6, pc.t.seed * 2 + 2);
    harness::child c = harness::start(pc.s);
    expectclean(harness::collect(c, data0, data6, pc.t, {}, 60000), data0, data6);
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, RandomPieces,
    testing::Values(
        piececase{"PipesSmallPieces", quietspec(wire::pipe), harness::uneven(1, 64, 300, 700), 40000, 30000},
        piececase{"PipesLargePieces", quietspec(wire::pipe), harness::uneven(2, 20000, 2000, 100000), 600000, 500000},
        piececase{"SocketpairsMixed", quietspec(wire::socketpair), harness::uneven(3, 3000, 1000, 5000), 300000,
                  200000},
        piececase{"TcpMixed", quietspec(wire::tcp), harness::uneven(4, 3000, 1000, 5000), 300000, 200000},
        piececase{"TcpByteSized", quietspec(wire::tcp), harness::uneven(5, 3, 100, 7), 6000, 5000},
        piececase{"OneWayOnly", quietspec(wire::socketpair), harness::uneven(6, 4000, 500, 9000), 200000, 0},
        piececase{"PipesLargePiecesBig", quietspec(wire::pipe, "65536"), harness::uneven(8, 20000, 2000, 100000),
                  600000, 500000},
        piececase{"TcpMixedBig", quietspec(wire::tcp, "1048576"), harness::uneven(9, 3000, 1000, 5000), 300000,
                  200000},
        piececase{"SocketpairsByteSizedOneByte", quietspec(wire::socketpair, "1"), harness::uneven(10, 5, 100, 9),
                  6000, 5000}),
    rows::named{});

std::string nbstartpath() { return NBSTART; }

struct nbcase {
    const char* name;
    wire w;
    const char* fds;  // descriptors made non-blocking before farvik starts
    bool slowreader;  // read in small pieces so that a non-blocking output fills up
};

class HandedOverNonBlocking : public testing::TestWithParam<nbcase> {};

TEST_P(HandedOverNonBlocking, RelaysEverything)
{
    const nbcase& nc = GetParam();
    harness::setup s = quietspec(nc.w);
    s.program = nbstartpath();
    s.args = {nc.fds, harness::farvikpath(), "-qq", "-S", "ready0", "-s", "ready6"};
    s.keepinputs = true;
    if (nc.slowreader)
        s.sockbuf = 8192;
    // The layer only counts here: how often farvik found an output full.
    const fault::countsfile counts;
    s.env = fault::env("", counts);
    const std::string data0 = harness::randombytes(nc.slowreader ? 200000 : 400000, 31);
    const std::string data6 = harness::randombytes(nc.slowreader ? 150000 : 300000, 32);
    const harness::traffic t = harness::uneven(7, 8000, 300, nc.slowreader ? 4096 : 65536,
                                               nc.slowreader ? 2000 : 0);
    // nbstart exits 125 when it cannot set the flags, which fails the run.
    harness::child c = harness::start(s);
    expectclean(harness::collect(c, "ready0" + data0, "ready6" + data6, t, {}, 60000), data0, data6);
    EXPECT_TRUE(harness::nonblocking(c.copy0));
    EXPECT_TRUE(harness::nonblocking(c.copy6));
    harness::release(c);
    fault::counts n{};
    ASSERT_TRUE(fault::read(counts, n));
    const std::uint64_t waits = fault::get(n, fault::c_writefull, 1) + fault::get(n, fault::c_writefull, 7);
    if (nc.slowreader) {
        EXPECT_GT(waits, 0U) << "the outputs never filled up";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, HandedOverNonBlocking,
    testing::Values(nbcase{"PipeInputs", wire::pipe, "0,6", false},
                    nbcase{"SocketInputs", wire::socketpair, "0,6", false},
                    nbcase{"AllFourPipesSlowReader", wire::pipe, "0,1,6,7", true},
                    nbcase{"AllFourSocketsSlowReader", wire::socketpair, "0,1,6,7", true}),
    rows::named{});

// Appends to `got` whatever arrives on fd until it has been quiet for
// quiet_ms.
void drainquiet(int fd, std::string& got, int quiet_ms)
{
    char buf[65536];
    while (!harness::quiet(fd, quiet_ms)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// Stops farvik in the middle of a transfer, checks that it is really
// stopped and moves nothing, continues it, and expects the whole transfer.
TEST(StopContinue, RelayGoesOnAfterSigcont)
{
    const std::string data0 = harness::randombytes(2000000, 41);
    const std::string data6 = harness::randombytes(1000000, 42);
    harness::child c = harness::start(quietspec(wire::socketpair));
    bool stopped = false;
    std::size_t movedwhilestopped = 0;
    auto pause = [&](harness::result& o) {
        if (stopped || o.out7.size() < data0.size() / 3)
            return;
        stopped = true;
        ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
        int ws = 0;
        ASSERT_EQ(waitpid(c.pid, &ws, WUNTRACED), c.pid);
        ASSERT_TRUE(WIFSTOPPED(ws));
        // What the relay wrote before it stopped may still be in transit;
        // once that is read, nothing more may come.
        drainquiet(c.from7, o.out7, 100);
        drainquiet(c.from1, o.out1, 100);
        const std::size_t had = o.out7.size() + o.out1.size();
        drainquiet(c.from7, o.out7, 300);
        drainquiet(c.from1, o.out1, 1);
        movedwhilestopped = o.out7.size() + o.out1.size() - had;
        ASSERT_EQ(kill(c.pid, SIGCONT), 0);
        ASSERT_EQ(waitpid(c.pid, &ws, WCONTINUED), c.pid);
        ASSERT_TRUE(WIFCONTINUED(ws));
    };
    const harness::result r = harness::collect(c, data0, data6, harness::uneven(43, 16384, 200, 65536), pause, 60000);
    ASSERT_TRUE(stopped) << "the transfer ended before it could be stopped";
    EXPECT_EQ(movedwhilestopped, 0U) << "bytes kept coming while farvik was stopped";
    expectclean(r, data0, data6);
}

// CPU time of a running child in milliseconds, from /proc.

struct idlecase {
    const char* name;
    const sides::side* ended;  // the input that has ended before the idle time starts, if any
};

class Idle : public testing::TestWithParam<idlecase> {};

TEST_P(Idle, OpenInputsWithNothingArrivingUseNoCpu)
{
    const idlecase& ic = GetParam();
    if (!harness::wrapper().empty())
        GTEST_SKIP() << "the CPU time of a wrapped farvik is the wrapper's";
    harness::child c = harness::start(quietspec(wire::socketpair));
    // Once a byte has come through each way the relay is in its loop.
    ASSERT_TRUE(harness::send(c.to0, "a"));
    ASSERT_TRUE(harness::send(c.to6, "b"));
    ASSERT_EQ(harness::readn(c.from7, 1), "a");
    ASSERT_EQ(harness::readn(c.from1, 1), "b");
    // An ended input is seen when its output ends in turn.
    if (ic.ended != nullptr) {
        harness::endinput(c, c.*ic.ended->in);
        bool eof = false;
        EXPECT_EQ(harness::readall(c.*ic.ended->out, 5000, &eof), "");
        ASSERT_TRUE(eof);
    }

    const long before = procs::cpums(c.pid);
    ASSERT_GE(before, 0);
    const int idle_ms = 3000;
    // The idle time doubles as a check that nothing is made up meanwhile
    // on the outputs still open.
    int quiet_ms = idle_ms;
    for (const sides::side* sd : {&sides::zero, &sides::six}) {
        if (sd == ic.ended)
            continue;
        EXPECT_TRUE(harness::quiet(c.*sd->out, quiet_ms)) << "bytes on " << sd->outfd;
        quiet_ms = 1;
    }
    const long used = procs::cpums(c.pid) - before;
    // A relay that spins burns the whole idle time; a sleeping one next to none.
    EXPECT_LT(used, idle_ms / 10) << "ms of CPU time in " << idle_ms << " ms of idling";

    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    rusage ru{};
    int ws = 0;
    const auto end = steady::now() + std::chrono::seconds(10);
    pid_t r = 0;
    while ((r = wait4(c.pid, &ws, WNOHANG, &ru)) == 0 && steady::now() < end)
        usleep(2000);
    ASSERT_EQ(r, c.pid) << "farvik did not end";
    c.pid = -1;
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
    const long totalms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
    EXPECT_LT(totalms, idle_ms / 3) << "ms of CPU time over the whole run";
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(States, Idle,
                         testing::Values(idlecase{"BothInputsOpen", nullptr},
                                         idlecase{"Input0Ended", &sides::zero},
                                         idlecase{"Input6Ended", &sides::six}),
                         rows::named{});

} // namespace
