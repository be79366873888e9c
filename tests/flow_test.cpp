// Flow control: a full output holds back its own direction only. A program
// that echoes what it reads (cat) on one side turns the two directions into
// one loop, which a relay that waited inside a write would never finish. An
// input that never runs dry does not starve the other direction, and an
// answer written in parts over TCP is not held back by the relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "procs.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;

// --- cat on one side, the test on the other, megabytes both ways at once. ---

struct echocase {
    const char* name;
    bool catonsrc;  // cat on 0/1 and the test on 6/7; else the other way round
    bool shared;    // cat's side is one socket; else two pipes
    bool stopcat;   // cat is stopped for a second before the bytes come
};

class EchoingPeer : public ::testing::TestWithParam<echocase> {};

TEST_P(EchoingPeer, FourMebibytesComeBackWhole)
{
    const echocase& ec = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    wire& in = ec.catonsrc ? s.fd0 : s.fd6;
    wire& out = ec.catonsrc ? s.fd1 : s.fd7;
    in = ec.shared ? wire::socketpair : wire::pipe;
    out = ec.shared ? wire::shared : wire::pipe;
    harness::child c = harness::start(s);
    int& catin = ec.catonsrc ? c.from1 : c.from7;
    int& catout = ec.catonsrc ? c.to0 : c.to6;
    const char* const catargv[] = {"cat", nullptr};
    procs::peer cat(catargv, catin, catout);
    ASSERT_NE(cat.pid, -1);
    // cat's ends are its own now: the end of what farvik sends it must be
    // the end of what it sends back.
    harness::closeend(c, catin);
    harness::closeend(c, catout);
    if (ec.stopcat) {
        ASSERT_EQ(kill(cat.pid, SIGSTOP), 0);
    }

    std::atomic<long> stoppedcpu{-1};
    std::thread waker;
    if (ec.stopcat) {
        waker = std::thread([&] {
            const long before = procs::cpums(c.pid);
            usleep(1000000);
            stoppedcpu = procs::cpums(c.pid) - before;
            kill(cat.pid, SIGCONT);
        });
    }
    const std::string data = harness::randombytes(4 << 20, 50);
    const harness::result r =
        ec.catonsrc ? harness::collect(c, "", data, 60000) : harness::collect(c, data, "", 60000);
    if (waker.joinable())
        waker.join();

    EXPECT_TRUE(ended(r, 0, ""));
    const std::string& back = ec.catonsrc ? r.out7 : r.out1;
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data) << "the bytes that came back differ";
    EXPECT_EQ(cat.wait(), 0);
    if (ec.stopcat) {
        // Both directions wait while cat is stopped; waiting costs nothing.
        EXPECT_GE(stoppedcpu.load(), 0);
        EXPECT_LT(stoppedcpu.load(), 100) << "ms of CPU time while the peer was stopped";
    }
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(
    Wirings, EchoingPeer,
    ::testing::Values(echocase{"CatOnZeroOneSocket", true, true, false},
                      echocase{"CatOnZeroOnePipes", true, false, false},
                      echocase{"CatOnSixSevenSocket", false, true, false},
                      echocase{"CatOnSixSevenPipes", false, false, false},
                      echocase{"StoppedCatOnZeroOneSocket", true, true, true},
                      echocase{"StoppedCatOnSixSevenPipes", false, false, true}),
    rows::named{});

// --- One output that nobody reads does not hold back the other direction. ---

struct stallcase {
    const char* name;
    wire w;
    const char* piece = nullptr;  // -b; a large one splices on Linux
    int sockbuf = 0;              // loopback TCP's own buffers hold all of 6's bytes
};

class StalledReader : public ::testing::TestWithParam<stallcase> {};

TEST_P(StalledReader, OtherDirectionKeepsFlowing)
{
    const stallcase& sc = GetParam();
    harness::setup s;
    s.args = {"-qq"};
    if (sc.piece != nullptr)
        s.args.insert(s.args.end(), {"-b", sc.piece});
    s.fd0 = s.fd1 = s.fd6 = s.fd7 = sc.w;
    s.sockbuf = sc.sockbuf;
    fault::countsfile counts;
    s.env = fault::env("", counts);
    harness::child c = harness::start(s);
    const std::string data6 = harness::randombytes(1 << 20, 51);
    const std::string data0 = harness::randombytes(4 << 20, 52);

    // Descriptor 1 is not read until the end: 6's bytes fill it and back up.
    std::thread feed6([&] { harness::send(c.to6, data6, 60000); });
    // Full once what waits for our reading of 1 stops growing.
    int waiting = 0;
    for (int i = 0; i < 300; ++i) {
        usleep(10000);
        int now = 0;
        ASSERT_NE(ioctl(c.from1, FIONREAD, &now), -1);
        if (now > 0 && now == waiting)
            break;
        waiting = now;
    }
    ASSERT_GT(waiting, 0) << "descriptor 1 never filled up";
    ASSERT_LT(static_cast<std::size_t>(waiting), data6.size());

    std::thread feed0([&] { harness::send(c.to0, data0, 30000); });
    const std::string got7 = harness::readn(c.from7, data0.size(), 30000);
    feed0.join();
    EXPECT_EQ(got7.size(), data0.size()) << "the direction to 7 was held back";
    EXPECT_TRUE(got7 == data0);
    EXPECT_TRUE(harness::running(c));

    const std::string got1 = harness::readn(c.from1, data6.size(), 30000);
    feed6.join();
    EXPECT_TRUE(got1 == data6) << got1.size() << " of " << data6.size() << " bytes";
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    harness::release(c);

    // The piece that 1 could not take waited in farvik: in its buffer, or
    // in the pipe it splices through.
    fault::counts n{};
    ASSERT_TRUE(fault::read(counts, n));
    if (sc.w != wire::tcp || sc.sockbuf > 0) {
        EXPECT_GT(fault::get(n, fault::c_writefull, 1), 0U);
    }
#ifdef __linux__
    if (sc.piece != nullptr) {
        EXPECT_GT(fault::get(n, fault::c_splice, 1), 0U) << "no splice to 1";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Channels, StalledReader,
                         ::testing::Values(stallcase{"Pipes", wire::pipe},
                                           stallcase{"SocketPairs", wire::socketpair},
                                           stallcase{"Tcp", wire::tcp},
                                           stallcase{"PipesLargePieces", wire::pipe, "65536"},
                                           stallcase{"SocketPairsLargestPieces", wire::socketpair, "1048576"},
                                           stallcase{"TcpLargePieces", wire::tcp, "65536", 32768}),
                         rows::named{});

// --- Trace lines on a descriptor 1 that is read slowly. ---

struct slowcase {
    const char* name;
    harness::setup s;
    bool trace0;  // descriptor 1 stays open after 6 ends, so 0's reads are all traced
};

class SlowTraceReader : public ::testing::TestWithParam<slowcase> {};

// The bytes from 6 are all 'Z', which no trace line holds: taken out, what
// is left must be whole trace lines that account for every byte read.
TEST_P(SlowTraceReader, EveryLineWholeAndEveryByteThere)
{
    const slowcase& sc = GetParam();
    harness::setup s = sc.s;
    s.sockbuf = 8192;
    const std::string data0 = harness::randombytes(1 << 20, 53);
    const std::string data6(256 << 10, 'Z');
    harness::child c = harness::start(s);
    harness::traffic slow;
    slow.slow1 = true;
    slow.maxread = 2048;
    slow.pauseevery = 4;
    slow.pause_us = 500;
    const harness::result r = harness::collect(c, data0, data6, slow, {}, 90000);
    harness::release(c);
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_TRUE(r.out7 == data0) << "bytes from 0 to 7 differ";

    const auto zs = static_cast<std::size_t>(std::count(r.out1.begin(), r.out1.end(), 'Z'));
    EXPECT_EQ(zs, data6.size());
    std::string lines = r.out1;
    lines.erase(std::remove(lines.begin(), lines.end(), 'Z'), lines.end());
    const texts::tracesum t = texts::parsetrace(lines);
    EXPECT_EQ(t.bad, "") << "a line cut or lost";
    EXPECT_EQ(t.read6, data6.size());
    if (sc.trace0) {
        EXPECT_EQ(t.read0, data0.size());
    } else {
        EXPECT_LE(t.read0, data0.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, SlowTraceReader,
                         ::testing::Values(slowcase{"SocketSharedWithZero",
                                                    {.fd0 = wire::socketpair, .fd1 = wire::shared}, false},
                                           slowcase{"Pipe", {}, false},
                                           slowcase{"Terminal", {.fd1 = wire::pty}, true}),
                         rows::named{});

// --- The trace of a piece that waits. ---

// The first write to 7 takes 100 of 300 bytes: the rest waits, select
// watches 7, and the pass that finds room writes it before it reads on.
TEST(WaitingPiece, TraceShowsTheWaitAndTheEndComesAfterTheRest)
{
    fault::countsfile file;
    harness::setup s;
    s.fd1 = wire::pty;
    s.env = fault::env("write@7#1=max100", file);
    s.preload0 = std::string(300, 'a');
    s.ended0 = s.ended6 = true;
    const harness::result r = harness::run(s);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out7, s.preload0);
    using namespace texts;
    EXPECT_EQ(r.out1, selloop() + loop(2) + selected(2) + xfer(0, 7) + read(300) + "xfer: wait 200\n" +
                          xfer(6, 1) + outofloop(0) + loop(1) + selected(1) + xfer(0, 7) + outofloop(0))
        << harness::show(r.out1);
    fault::counts n{};
    ASSERT_TRUE(fault::read(file, n));
    EXPECT_EQ(fault::get(n, fault::c_write, 7), 2U);
    EXPECT_EQ(fault::get(n, fault::c_select, fault::totalslot), 2U);
}

// --- An input that never runs dry. ---

// Descriptor 0 always has bytes (a device, a large file) and 7 takes them
// all: a line on 6 must still reach 1 at once, and its end too.
struct floodcase {
    const char* name;
    std::string path;  // what descriptor 0 reads; a sparse file when empty
    const char* piece = "512";  // -b; a large one splices on Linux
};

class Flood : public ::testing::TestWithParam<floodcase> {};

// A gibibyte that costs no disk: zeros, read at memory speed.
std::string sparsefile()
{
    char path[] = "/tmp/farvik-flood-XXXXXX";
    const int fd = mkstemp(path);
    if (fd == -1)
        return "";
    const bool sized = ftruncate(fd, off_t{1} << 30) == 0;
    close(fd);
    return sized ? path : "";
}

TEST_P(Flood, TheOtherDirectionGetsItsTurn)
{
    const floodcase& fc = GetParam();
    const std::string path = fc.path.empty() ? sparsefile() : fc.path;
    ASSERT_FALSE(path.empty());
    harness::setup s;
    s.program = "/bin/sh";
    s.args = {"-c", "exec \"$0\" -qq -b \"$2\" <\"$1\" 7>/dev/null", harness::farvikpath(), path, fc.piece};
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.to6, "line\n"));
    EXPECT_EQ(harness::readuntil(c.from1, "line\n", 500), "line\n");
    harness::endinput(c, c.to6);
    bool eof = false;
    EXPECT_EQ(harness::readall(c.from1, 1000, &eof), "");
    EXPECT_TRUE(eof) << "the end of 6 did not reach the reader of 1";
    harness::release(c);
    if (fc.path.empty())
        unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Inputs, Flood,
                         ::testing::Values(floodcase{"DevZero", "/dev/zero"}, floodcase{"GibibyteFile", ""},
                                           floodcase{"DevZeroLargestPieces", "/dev/zero", "1048576"},
                                           floodcase{"GibibyteFileLargePieces", "", "65536"}),
                         rows::named{});

// --- An answer in two writes over TCP. ---

bool nodelay(int fd)
{
    int on = 0;
    socklen_t len = sizeof on;
    return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// A server with Nagle off answers each request in two writes 1 ms apart,
// as web servers do. With Nagle on in the relay the second part waits for
// the client's delayed acknowledgement of the first: some 40 ms per answer.
// TCP_NODELAY is farvik's only while it runs.
struct answercase {
    const char* name;
    const char* piece;
    std::size_t request;  // bytes of the request: a whole piece is sent with a hint that more follows
};

void PrintTo(const answercase& x, std::ostream* os) { *os << x.name; }

class Answers : public ::testing::TestWithParam<answercase> {};

TEST_P(Answers, TwoWritesOverTcpAreNotHeldBack)
{
    const answercase& ac = GetParam();
    harness::child c = harness::start({.args = {"-qq", "-b", ac.piece},
                                       .fd0 = wire::tcp,
                                       .fd1 = wire::shared,
                                       .fd6 = wire::tcp,
                                       .fd7 = wire::shared,
                                       .keepoutputs = true});
    const int on = 1;
    for (const int fd : {c.to0, c.to6})
        ASSERT_EQ(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), 0);
    const std::string request(ac.request, 'q');
    const std::string head(200, 'h');
    const std::string body(3000, 'b');
    std::vector<double> ms;
    for (int i = 0; i < 21; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(harness::send(c.to0, request));
        ASSERT_EQ(harness::readn(c.from7, request.size()), request);
        ASSERT_TRUE(harness::send(c.to6, head));
        usleep(1000);
        ASSERT_TRUE(harness::send(c.to6, body));
        ASSERT_EQ(harness::readn(c.from1, head.size() + body.size()), head + body);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    EXPECT_TRUE(nodelay(c.copy1));
    EXPECT_TRUE(nodelay(c.copy7));
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 20.0) << "median answer time in ms";
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::wait(c), 0));
    EXPECT_FALSE(nodelay(c.copy1)) << "TCP_NODELAY not given back on 1";
    EXPECT_FALSE(nodelay(c.copy7)) << "TCP_NODELAY not given back on 7";
}

// Large pieces splice on Linux.
INSTANTIATE_TEST_SUITE_P(Pieces, Answers,
                         ::testing::Values(answercase{"Default", "512", 64}, answercase{"WholePiece", "512", 512},
                                           answercase{"LargePieces", "65536", 64},
                                           answercase{"WholeLargePiece", "8192", 8192}),
                         rows::named{});

} // namespace
