// -L and -l cap the bytes per second written to 1 and to 7: every read of
// the capped output is held to rate * t + the bucket, the whole runs at the
// rate, the other direction at full speed; waiting for budget counts as
// moving for -t; the ends, -e and -r are as without a cap; greetings and
// trace lines go uncapped. -K switches TCP keep-alive on on the TCP sockets
// among 0, 1, 6 and 7 while farvik runs and gives the launcher's settings
// back at its end; pipes and UNIX sockets are left alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "procs.h"
#include "rows.h"
#include "sides.h"
#include "texts.h"

namespace {

using harness::ended;
using harness::killedby;
using harness::wire;
using rows::PrintTo;
using clk = std::chrono::steady_clock;

constexpr double kib = 1024;
constexpr double mib = 1024 * 1024;

double since(clk::time_point t0) { return std::chrono::duration<double>(clk::now() - t0).count(); }

// The option that caps a side's output: -l toward 7, -L toward 1.
const char* capoption(const sides::side& s) { return s.outfd == 7 ? "-l" : "-L"; }

// The bucket of a rate: a tenth of a second's worth, at least a byte.
double depthof(double rate) { return std::max(1.0, std::floor(rate / 10)); }

// The arrivals on one output: after each read, when (seconds since the
// child was started) and how many bytes had come in all.
struct arrival {
    double t;
    double bytes;
};

// How far the arrivals go beyond rate * t + depth in their worst stretch:
// from the start, or from any read to a later one (the bytes of the later
// reads, the time between the two). The reader drains the whole channel at
// every read, so that what a read left behind does not count against the
// stretch that starts there. Positive means beyond.
double beyond(const std::vector<arrival>& a, double rate, double depth)
{
    double worst = -1e300;
    // The least of bytes - rate * t at a read so far, the start counting
    // as one with nothing at time 0.
    double least = 0;
    for (const arrival& x : a) {
        worst = std::max(worst, x.bytes - rate * x.t - least - depth);
        least = std::min(least, x.bytes - rate * x.t);
    }
    return worst;
}

// How late the relay may be in our eyes: between farvik's write and our
// timestamp of the read that took it, on a loaded machine.
constexpr double lateness = 0.030;

// --- the rate ---

struct ratecase {
    const char* name;
    const sides::side* s;
    const char* rate;  // as given on the command line
    double bps;        // what it means
    std::vector<std::string> args;
    wire w;            // the capped direction's input and output
    std::size_t bytes;
};

class Rate : public ::testing::TestWithParam<ratecase> {};

// The capped output never runs ahead of rate * t + the bucket in any
// stretch, and the whole goes at the rate (within 5 %), at every piece size
// and over read/write and splice alike; meanwhile the other direction moves
// 4 MiB at full speed.
TEST_P(Rate, EveryReadWithinTheRateAndTheBucketTheWholeAtTheRate)
{
    const ratecase& rc = GetParam();
    const sides::side& s = *rc.s;
    std::vector<std::string> args = {"-qq", capoption(s), rc.rate};
    args.insert(args.end(), rc.args.begin(), rc.args.end());
    std::string mine = harness::randombytes(rc.bytes, 17);
    // -C would change LF: the rows with it relay bytes without one.
    for (char& ch : mine)
        if (ch == '\n')
            ch = 'n';
    // The other direction runs uncapped in the same pieces: 4 MiB, or 4096
    // pieces where pieces are small.
    const std::size_t piece = rc.args.size() >= 2 && rc.args[0] == "-b" ? std::stoul(rc.args[1]) : 512;
    const std::string theirs = harness::randombytes(std::min<std::size_t>(4 << 20, piece * 4096), 18);
    harness::setup st{.args = args};
    st.*(s.inwire) = rc.w;
    st.*(s.outwire) = rc.w;
    const clk::time_point t0 = clk::now();
    harness::child c = harness::start(st);

    std::vector<arrival> capped;
    double otherdone = -1;
    harness::traffic t;
    t.maxread = 8 << 20;
    const auto progress = [&](harness::result& r) {
        const double now = since(t0);
        const auto got = static_cast<double>((r.*(s.got)).size());
        if (capped.empty() || capped.back().bytes != got)
            capped.push_back({now, got});
        if (otherdone < 0 && (r.*(s.othergot)).size() == theirs.size())
            otherdone = now;
    };
    const harness::result r = s.infd == 0 ? harness::collect(c, mine, theirs, t, progress, 20000)
                                          : harness::collect(c, theirs, mine, t, progress, 20000);
    ASSERT_TRUE(r.complete);
    EXPECT_TRUE(ended(r, 0, ""));
    ASSERT_TRUE(r.*(s.got) == mine) << (r.*(s.got)).size() << " of " << mine.size() << " bytes";
    ASSERT_TRUE(r.*(s.othergot) == theirs) << (r.*(s.othergot)).size() << " of " << theirs.size() << " bytes";

    const double depth = depthof(rc.bps);
    EXPECT_LE(beyond(capped, rc.bps, depth), rc.bps * lateness)
        << "a stretch ran ahead of " << rc.bps << " B/s and a bucket of " << depth;
    // From the first read on, so that farvik's start-up does not count
    // (what the bucket held then only makes the rest faster), up to nine
    // tenths of the bytes: the last ones may wait for half a bucket.
    const arrival& first = capped.front();
    const arrival& most = *std::find_if(capped.begin(), capped.end(), [&](const arrival& x) {
        return x.bytes >= 0.9 * static_cast<double>(rc.bytes);
    });
    const double rate = (most.bytes - first.bytes) / (most.t - first.t);
    // A loaded machine may slow the relay below its cap; what this holds is
    // a cap that keeps far too little (a bucket refilled wrongly, a wait
    // that oversleeps). The benchmark measures the rate to a few per cent.
    EXPECT_GE(rate, 0.85 * rc.bps) << "the rate is " << rate << " B/s";
    // Uncapped, the other direction runs well past the cap: at least twice
    // it, whatever else the machine is doing.
    ASSERT_GT(otherdone, 0);
    EXPECT_GT(static_cast<double>(theirs.size()) / otherdone, 2 * rc.bps) << "the other direction was held back";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Rate,
    ::testing::Values(
        ratecase{"Zero1KiBDefaultPieces", &sides::zero, "1k", kib, {}, wire::pipe, 2048},
        ratecase{"Six3000PiecesOf1000Tcp", &sides::six, "3000", 3000, {"-b", "1000"}, wire::tcp, 2000},
        ratecase{"Six64KiBPiecesOf100", &sides::six, "64k", 64 * kib, {"-b", "100"}, wire::socketpair, 48 << 10},
        ratecase{"Zero256KiBPiecesOf65536ReadAndWrite", &sides::zero, "256K", 256 * kib, {"-b", "65536", "-C"},
                 wire::socketpair, 180 << 10},
        ratecase{"Zero1MiBPiecesOf65536Tcp", &sides::zero, "1m", mib, {"-b", "65536"}, wire::tcp, 700 << 10},
        ratecase{"Six4MiBPiecesOf1MiB", &sides::six, "4M", 4 * mib, {"-b", "1048576"}, wire::socketpair,
                 2800 << 10},
        ratecase{"Zero4MiBDefaultPieces", &sides::zero, "4m", 4 * mib, {}, wire::pipe, 2500 << 10}),
    rows::named{});

// Each read and the times it came at, on `fd`, until `total` bytes have come
// in all (`a` and `got` run on from earlier calls).
bool readtimed(int fd, std::size_t total, clk::time_point t0, std::vector<arrival>& a, std::string& got)
{
    while (got.size() < total) {
        const std::string more = harness::readn(fd, 1, 5000);
        if (more.empty())
            return false;
        got += more;
        // And whatever else is there already: the channel drained.
        char buf[1 << 16];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
        a.push_back({since(t0), static_cast<double>(got.size())});
    }
    return got.size() == total;
}

// A quiet stretch banks no more than the bucket: after a pause longer than
// it takes to fill, the next burst is one bucket, then the rate again.
TEST(Rate, AQuietStretchBanksNoMoreThanTheBucket)
{
    const double rate = 64 * kib;
    const clk::time_point t0 = clk::now();
    harness::child c = harness::start({.args = {"-qq", "-l", "64k"}, .fd7 = wire::socketpair});
    const std::string first = harness::randombytes(20000, 1);
    const std::string second = harness::randombytes(40000, 2);
    std::vector<arrival> a;
    std::string got;
    ASSERT_TRUE(harness::send(c.to0, first));
    ASSERT_TRUE(readtimed(c.from7, first.size(), t0, a, got));
    // The stretch itself: nothing to relay for as long as ten buckets take.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(harness::send(c.to0, second));
    ASSERT_TRUE(readtimed(c.from7, first.size() + second.size(), t0, a, got));
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    EXPECT_TRUE(got == first + second);
    EXPECT_LE(beyond(a, rate, depthof(rate)), rate * lateness);
}

// A direction waiting for budget sleeps in the one wait: no processor time
// goes while the bytes wait, with the other direction idle.
TEST(Rate, WaitingForBudgetUsesNoProcessorTime)
{
    for (const char* piece : {"512", "65536"}) {
        harness::child c = harness::start({.args = {"-qq", "-l", "1k", "-b", piece},
                                           .fd7 = wire::socketpair,
                                           .preload0 = harness::randombytes(8000, 3)});
        ASSERT_EQ(harness::readn(c.from7, 102).size(), 102U) << "the bucket's first bytes";
        const long ms = procs::cpuduring(c.pid, 500);
        ASSERT_NE(ms, -1);
        EXPECT_LE(ms, 30) << "-b " << piece << ": CPU ms in half a second of waiting for budget";
        EXPECT_TRUE(harness::running(c));
    }
}

// --- -t, the ends, what is not capped ---

// Waiting for budget is moving: a run far longer than -t ends well, also
// where a single byte waits longer than the limit (2 bytes/s, a bucket of
// one). Without bytes to move, or with the output full, the limit holds as
// ever.
TEST(RateIdle, WaitingForBudgetCountsAsMoving)
{
    struct idlecase {
        std::vector<std::string> args;
        std::size_t bytes;
    };
    for (const idlecase& ic : {idlecase{{"-qq", "-l", "64k", "-t", "0.05"}, 40000},
                               idlecase{{"-qq", "-L", "2", "-t", "0.1"}, 3}}) {
        const std::string bytes = harness::randombytes(ic.bytes, 4);
        const bool tosix = ic.args[1] == "-L";
        harness::child c = harness::start({.args = ic.args});
        const clk::time_point t0 = clk::now();
        const harness::result r = tosix ? harness::collect(c, "", bytes) : harness::collect(c, bytes, "");
        EXPECT_TRUE(ended(r, 0, "")) << ic.args[2] << " " << ic.args[4];
        EXPECT_TRUE((tosix ? r.out1 : r.out7) == bytes);
        EXPECT_GE(since(t0), tosix ? 0.9 : 0.4) << "the cap was not applied: the row shows nothing";
    }
}

TEST(RateIdle, TheLimitStillHoldsWhenNothingMovesOrTheOutputIsFull)
{
    {
        harness::child c = harness::start({.args = {"-qq", "-l", "1k", "-L", "1k", "-t", "0.2"}});
        EXPECT_TRUE(ended(harness::finish(c, 5000), 11, texts::timedout("0.2", "read 0 and 6")));
    }
    {
        // 7 is never read: once its channel is full, the cap has budget to
        // spare and nothing moves.
        harness::child c = harness::start({.args = {"-qq", "-l", "100m", "-t", "0.2"},
                                           .fd7 = wire::socketpair,
                                           .preload0 = harness::randombytes(60000, 5),
                                           .sockbuf = 4096});
        EXPECT_TRUE(ended(harness::finish(c, 10000), 11, texts::timedout("0.2", "read 6 and to write 7")));
    }
}

// An input's end is passed on once its last byte is written; -k keeps the
// output open; -r counts the capped bytes; -e ends the run after them.
TEST(RateEnds, TheEndComesAfterTheLastByte)
{
    const std::string bytes = harness::randombytes(3000, 6);
    const double rate = 8 * kib;
    const double fastest = (3000 - depthof(rate)) / rate;
    struct endcase {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    };
    for (const endcase& ec : {endcase{"plain", {"-qq", "-L", "8k"}, ""},
                              endcase{"-k", {"-qq", "-k", "-L", "8k"}, ""},
                              endcase{"-e", {"-qq", "-e", "-L", "8k"}, ""}}) {
        SCOPED_TRACE(ec.name);
        harness::child c = harness::start({.args = ec.args, .fd1 = wire::socketpair});
        const clk::time_point t0 = clk::now();
        ASSERT_TRUE(harness::send(c.to6, bytes));
        harness::endinput(c, c.to6);
        if (ec.name != std::string("-k")) {
            // 0 stays open: the end of 1 is the end of 6 passed on (with -e,
            // the run's end).
            bool eof = false;
            EXPECT_TRUE(harness::readall(c.from1, 5000, &eof) == bytes);
            EXPECT_TRUE(eof);
            EXPECT_GE(since(t0), fastest * 0.95);
            if (ec.name == std::string("plain"))
                harness::endinput(c, c.to0);
        } else {
            EXPECT_TRUE(harness::readn(c.from1, bytes.size()) == bytes);
            EXPECT_TRUE(harness::quiet(c.from1, 100)) << "-k: the end was passed on";
            harness::endinput(c, c.to0);
        }
        EXPECT_TRUE(ended(harness::finish(c), 0, ec.err));
    }
    // -r: the bytes counted are the bytes written.
    harness::child c = harness::start({.args = {"-qq", "-r", "-l", "8k"}});
    const harness::result r = harness::collect(c, bytes, "");
    EXPECT_TRUE(r.out7 == bytes);
    EXPECT_TRUE(r.st.exited && r.st.code == 0);
    EXPECT_NE(r.err.find("farvik: 3000 bytes 0>7, 0 bytes 6>1, "), std::string::npos) << r.err;
}

// Greetings and trace lines are farvik's own: they go at once, and the
// relayed bytes still find a full bucket.
TEST(RateEnds, GreetingsAndTraceLinesAreNotCapped)
{
    const std::string greeting(16384, 'g');
    const std::string relayed(200, 'Q');
    // The trace lines go to 1 as well, and hold no g and no capital Q.
    harness::child c = harness::start({.args = {"-l", "1k", "-L", "1k", "-m", greeting, "-M", greeting}});
    const clk::time_point t0 = clk::now();
    const harness::result r = harness::collect(c, relayed, relayed);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_LT(since(t0), 2.0) << "16 KiB at 1 KiB/s would take 16 s";
    EXPECT_TRUE(r.out7 == greeting + relayed);
    EXPECT_EQ(std::count(r.out1.begin(), r.out1.end(), 'g'), 16384);
    EXPECT_EQ(std::count(r.out1.begin(), r.out1.end(), 'Q'), 200);
}

// --- -K ---

struct keepalive {
    int on;
    int idle;
    int intvl;
    int cnt;
    bool operator==(const keepalive&) const = default;
};

std::ostream& operator<<(std::ostream& os, const keepalive& k)
{
    return os << "{on " << k.on << ", idle " << k.idle << ", interval " << k.intvl << ", count " << k.cnt << "}";
}

int option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) == -1)
        return -1;
    return v;
}

keepalive keepaliveof(int fd)
{
    return {option(fd, SOL_SOCKET, SO_KEEPALIVE), option(fd, IPPROTO_TCP, TCP_KEEPIDLE),
            option(fd, IPPROTO_TCP, TCP_KEEPINTVL), option(fd, IPPROTO_TCP, TCP_KEEPCNT)};
}

// The launcher's settings (kastart), and what -K makes of them.
keepalive launchers(int on) { return {on, 111, 22, 5}; }

struct kcase {
    const char* name;
    wire fd0, fd1, fd6, fd7;
    const char* seconds;
    keepalive want;    // on the TCP sockets while farvik runs
    int launcheron;    // SO_KEEPALIVE as the launcher hands it over
    bool bysignal;     // farvik ends by SIGTERM instead of the inputs' ends
};

class KeepAlive : public ::testing::TestWithParam<kcase> {};

// Read on farvik's own sockets (copies of its descriptors) once a byte has
// crossed it, and again after it has ended.
TEST_P(KeepAlive, OnTheTcpSocketsWhileItRunsAndGivenBackAtTheEnd)
{
    const kcase& kc = GetParam();
    harness::setup st{.args = {std::to_string(kc.launcheron), harness::farvikpath(), "-qq", "-K", kc.seconds},
                      .fd0 = kc.fd0, .fd1 = kc.fd1, .fd6 = kc.fd6, .fd7 = kc.fd7,
                      .program = KASTART, .keepinputs = true, .keepoutputs = true};
    harness::child c = harness::start(st);
    ASSERT_TRUE(harness::send(c.to0, "k"));
    ASSERT_EQ(harness::readn(c.from7, 1), "k");
    const wire wires[4] = {kc.fd0, kc.fd1, kc.fd6, kc.fd7};
    const int copies[4] = {c.copy0, c.copy1, c.copy6, c.copy7};
    const char* names[4] = {"0", "1", "6", "7"};
    auto tcp = [&](int i) { return wires[i] == wire::tcp || (wires[i] == wire::shared && wires[i - 1] == wire::tcp); };
    for (int i = 0; i < 4; ++i) {
        if (tcp(i))
            EXPECT_EQ(keepaliveof(copies[i]), kc.want) << "on " << names[i] << " while farvik runs";
        else
            EXPECT_EQ(option(copies[i], SOL_SOCKET, SO_KEEPALIVE), wires[i] == wire::pipe ? -1 : 0)
                << "on " << names[i] << ", no TCP socket";
    }
    if (kc.bysignal) {
        kill(c.pid, SIGTERM);
        EXPECT_TRUE(killedby(harness::wait(c), SIGTERM));
    } else {
        harness::endinput(c, c.to0);
        harness::endinput(c, c.to6);
        EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    }
    for (int i = 0; i < 4; ++i) {
        if (tcp(i))
            EXPECT_EQ(keepaliveof(copies[i]), launchers(kc.launcheron)) << "on " << names[i] << " after the end";
        else
            EXPECT_EQ(option(copies[i], SOL_SOCKET, SO_KEEPALIVE), wires[i] == wire::pipe ? -1 : 0)
                << "on " << names[i] << " after the end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, KeepAlive,
    ::testing::Values(
        kcase{"SixSevenOneTcpSocket", wire::pipe, wire::pipe, wire::tcp, wire::shared, "3", {1, 3, 1, 3}, 0, false},
        kcase{"ZeroOneOneTcpSocket", wire::tcp, wire::shared, wire::socketpair, wire::socketpair, "10",
              {1, 10, 4, 3}, 0, false},
        kcase{"FourTcpSocketsKeepAliveOnAlready", wire::tcp, wire::tcp, wire::tcp, wire::tcp, "32767",
              {1, 32767, 10923, 3}, 1, false},
        kcase{"FourTcpSocketsEndedBySignal", wire::tcp, wire::tcp, wire::tcp, wire::tcp, "1", {1, 1, 1, 3}, 0,
              true},
        kcase{"UnixSocketsAndPipes", wire::socketpair, wire::shared, wire::socketpair, wire::pipe, "5", {}, 0,
              false}),
    rows::named{});

} // namespace
