// The relay under uneven traffic: random pieces with random pauses in both
// directions at once, descriptors handed over already non-blocking, a stop
// and continue in the middle of a transfer, and an idle relay that must not
// spin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <poll.h>
#include <random>
#include <string>
#include <tuple>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "harness.h"

namespace {

using harness::wire;
using steady = std::chrono::steady_clock;

// How the test side feeds the inputs and reads the outputs.
struct traffic {
    unsigned seed = 1;
    std::size_t maxpiece = 4096;  // each write is 1..maxpiece bytes
    int maxpause_us = 1000;       // after each write a pause of 0..maxpause_us
    std::size_t maxread = 65536;  // each read asks for 1..maxread bytes
    int readpause_us = 0;         // after each read that output rests this long
};

struct outcome {
    std::string out1;
    std::string out7;
    bool complete = false;  // both outputs reached their end
};

struct feeder {
    int* fd;
    const std::string* data;
    std::size_t off = 0;
    steady::time_point next{};
    bool ended = false;
};

// Feeds data0 into 0 and data6 into 6 in random pieces with random pauses,
// ending each input when its data is out, while reading 1 and 7 until both
// end or the deadline passes. `progress`, when given, is called after every
// read from 7 with what has been received so far; it may read more itself
// and add it.
outcome drive(harness::child& c, const std::string& data0, const std::string& data6, const traffic& t,
              const std::function<void(outcome&)>& progress = {}, int deadline_ms = 60000)
{
    std::mt19937 gen(t.seed);
    auto upto = [&gen](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(gen); };
    const auto end = steady::now() + std::chrono::milliseconds(deadline_ms);
    feeder feeds[2] = {{&c.to0, &data0}, {&c.to6, &data6}};
    for (feeder& f : feeds) {
        if (*f.fd == -1) {
            f.ended = true;
            continue;
        }
        fcntl(*f.fd, F_SETFL, fcntl(*f.fd, F_GETFL) | O_NONBLOCK);
        if (f.data->empty()) {
            harness::endinput(c, *f.fd);
            f.ended = true;
        }
    }
    outcome o;
    bool done1 = c.from1 == -1;
    bool done7 = c.from7 == -1;
    steady::time_point next1{}, next7{};
    std::vector<char> buf(t.maxread);
    while ((!done1 || !done7) && steady::now() < end) {
        pollfd p[4];
        int np = 0;
        int wait_ms = 1000;
        const auto now = steady::now();
        for (feeder& f : feeds) {
            if (f.ended)
                continue;
            if (f.next <= now) {
                p[np++] = {*f.fd, POLLOUT, 0};
            } else {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(f.next - now).count();
                wait_ms = std::min<int>(wait_ms, static_cast<int>(ms) + 1);
            }
        }
        for (auto [done, fd, next] : {std::tuple{done1, c.from1, next1}, std::tuple{done7, c.from7, next7}}) {
            if (done)
                continue;
            if (next <= now) {
                p[np++] = {fd, POLLIN, 0};
            } else {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
                wait_ms = std::min<int>(wait_ms, static_cast<int>(ms) + 1);
            }
        }
        if (poll(p, static_cast<nfds_t>(np), wait_ms) <= 0)
            continue;
        for (int i = 0; i < np; ++i) {
            if (p[i].revents == 0)
                continue;
            if (p[i].events == POLLOUT) {
                feeder& f = !feeds[0].ended && p[i].fd == *feeds[0].fd ? feeds[0] : feeds[1];
                const std::size_t want = std::min(1 + upto(t.maxpiece - 1), f.data->size() - f.off);
                const ssize_t n = write(*f.fd, f.data->data() + f.off, want);
                if (n > 0) {
                    f.off += static_cast<std::size_t>(n);
                    f.next = steady::now() + std::chrono::microseconds(upto(static_cast<std::size_t>(t.maxpause_us)));
                } else if (n == -1 && errno != EAGAIN) {
                    ADD_FAILURE() << "write to the relay: " << std::strerror(errno);
                    return o;
                }
                if (f.off == f.data->size()) {
                    harness::endinput(c, *f.fd);
                    f.ended = true;
                }
                continue;
            }
            const bool is1 = p[i].fd == c.from1;
            const ssize_t n = read(p[i].fd, buf.data(), 1 + upto(t.maxread - 1));
            (is1 ? next1 : next7) = steady::now() + std::chrono::microseconds(t.readpause_us);
            if (n == -1 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                (is1 ? done1 : done7) = true;
                continue;
            }
            (is1 ? o.out1 : o.out7).append(buf.data(), static_cast<std::size_t>(n));
            if (!is1 && progress)
                progress(o);
        }
    }
    o.complete = done1 && done7;
    return o;
}

harness::setup quietspec(wire w)
{
    harness::setup s;
    s.args = {"-qq"};
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = w;
    return s;
}

void expectclean(harness::child& c, const outcome& o, const std::string& data0, const std::string& data6)
{
    EXPECT_TRUE(o.complete) << "the outputs did not end";
    // Sizes first: a full dump of a large mismatch helps nobody.
    EXPECT_EQ(o.out7.size(), data0.size());
    EXPECT_TRUE(o.out7 == data0) << "bytes from 0 to 7 differ";
    EXPECT_EQ(o.out1.size(), data6.size());
    EXPECT_TRUE(o.out1 == data6) << "bytes from 6 to 1 differ";
    const std::string err = harness::readall(c.err, 10000);
    const harness::status st = harness::wait(c, 10000);
    EXPECT_TRUE(st.exited) << "signal " << st.sig << (st.timedout ? " (timed out)" : "");
    EXPECT_EQ(st.code, 0);
    EXPECT_EQ(err, "");
}

struct piececase {
    const char* name;
    wire w;
    traffic t;
    std::size_t size0;
    std::size_t size6;
};

void PrintTo(const piececase& p, std::ostream* os) { *os << p.name; }

class RandomPieces : public testing::TestWithParam<piececase> {};

TEST_P(RandomPieces, EveryByteArrivesInOrderBothWays)
{
    const piececase& pc = GetParam();
    const std::string data0 = harness::randombytes(pc.size0, pc.t.seed * 2 + 1);
    const std::string data6 = harness::randombytes(pc.size6, pc.t.seed * 2 + 2);
    harness::child c = harness::start(quietspec(pc.w));
    const outcome o = drive(c, data0, data6, pc.t);
    expectclean(c, o, data0, data6);
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, RandomPieces,
    testing::Values(piececase{"PipesSmallPieces", wire::pipe, {1, 64, 300, 700}, 40000, 30000},
                    piececase{"PipesLargePieces", wire::pipe, {2, 20000, 2000, 100000}, 600000, 500000},
                    piececase{"SocketpairsMixed", wire::socketpair, {3, 3000, 1000, 5000}, 300000, 200000},
                    piececase{"TcpMixed", wire::tcp, {4, 3000, 1000, 5000}, 300000, 200000},
                    piececase{"TcpByteSized", wire::tcp, {5, 3, 100, 7}, 6000, 5000},
                    piececase{"OneWayOnly", wire::socketpair, {6, 4000, 500, 9000}, 200000, 0}),
    [](const testing::TestParamInfo<piececase>& i) { return std::string(i.param.name); });

std::string nbstartpath() { return NBSTART; }

struct nbcase {
    const char* name;
    wire w;
    const char* fds;  // descriptors made non-blocking before farvik starts
    bool slowreader;  // read in small pieces so that a non-blocking output fills up
};

void PrintTo(const nbcase& p, std::ostream* os) { *os << p.name; }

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
    const traffic t{7, 8000, 300, nc.slowreader ? std::size_t{4096} : std::size_t{65536},
                    nc.slowreader ? 2000 : 0};
    // nbstart exits 125 when it cannot set the flags, which fails the run.
    harness::child c = harness::start(s);
    const outcome o = drive(c, "ready0" + data0, "ready6" + data6, t);
    expectclean(c, o, data0, data6);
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
    [](const testing::TestParamInfo<nbcase>& i) { return std::string(i.param.name); });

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
    auto pause = [&](outcome& o) {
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
    const outcome o = drive(c, data0, data6, traffic{43, 16384, 200, 65536}, pause);
    ASSERT_TRUE(stopped) << "the transfer ended before it could be stopped";
    EXPECT_EQ(movedwhilestopped, 0U) << "bytes kept coming while farvik was stopped";
    expectclean(c, o, data0, data6);
    harness::release(c);
}

// CPU time of a running child in milliseconds, from /proc.
long cpums(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char line[1024];
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok)
        return -1;
    // Fields after the command name, which is in parentheses and may hold blanks.
    const char* p = std::strrchr(line, ')');
    if (p == nullptr)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return static_cast<long>((utime + stime) * 1000 / static_cast<unsigned long>(sysconf(_SC_CLK_TCK)));
}

struct idlecase {
    const char* name;
    bool end0;  // input 0 has ended before the idle time starts
    bool end6;
};

void PrintTo(const idlecase& p, std::ostream* os) { *os << p.name; }

class Idle : public testing::TestWithParam<idlecase> {};

TEST_P(Idle, OpenInputsWithNothingArrivingUseNoCpu)
{
    const idlecase& ic = GetParam();
    harness::child c = harness::start(quietspec(wire::socketpair));
    // Once a byte has come through each way the relay is in its loop.
    ASSERT_TRUE(harness::send(c.to0, "a"));
    ASSERT_TRUE(harness::send(c.to6, "b"));
    ASSERT_EQ(harness::readn(c.from7, 1), "a");
    ASSERT_EQ(harness::readn(c.from1, 1), "b");
    // An ended input is seen when its output ends in turn.
    if (ic.end0) {
        harness::endinput(c, c.to0);
        bool eof = false;
        EXPECT_EQ(harness::readall(c.from7, 5000, &eof), "");
        ASSERT_TRUE(eof);
    }
    if (ic.end6) {
        harness::endinput(c, c.to6);
        bool eof = false;
        EXPECT_EQ(harness::readall(c.from1, 5000, &eof), "");
        ASSERT_TRUE(eof);
    }

    const long before = cpums(c.pid);
    ASSERT_GE(before, 0);
    const int idle_ms = 3000;
    // The idle time doubles as a check that nothing is made up meanwhile.
    EXPECT_TRUE(ic.end0 || harness::quiet(c.from7, idle_ms));
    EXPECT_TRUE(ic.end6 || harness::quiet(c.from1, ic.end0 ? idle_ms : 1));
    const long used = cpums(c.pid) - before;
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
                         testing::Values(idlecase{"BothInputsOpen", false, false},
                                         idlecase{"Input0Ended", true, false},
                                         idlecase{"Input6Ended", false, true}),
                         [](const testing::TestParamInfo<idlecase>& i) { return std::string(i.param.name); });

} // namespace
