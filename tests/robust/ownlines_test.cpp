// farvik's own lines (the report, the version lines, the trace) go out
// through the same bounded write as the relayed bytes: a stalled standard
// error neither holds farvik past its limit nor keeps an ending signal out;
// trace lines come out while farvik waits and whole when a signal ends it;
// a version that cannot be written fails; a stop counts on the idle clock.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "faultenv.h"
#include "harness.h"
#include "harness/outcome.h"
#include "procs.h"
#include "rows.h"
#include "texts.h"

namespace {

using harness::ended;
using harness::killedby;
using harness::wire;

const char* errtopath() { return ERRTO; }

// farvik started through errto, with standard error as `kind` says.
harness::setup througherr(const std::string& kind, std::vector<std::string> args, harness::setup s = {})
{
    s.program = errtopath();
    s.args = {kind, harness::farvikpath()};
    s.args.insert(s.args.end(), args.begin(), args.end());
    return s;
}

std::string filetext(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string tempname(const char* what)
{
    return std::string(::testing::TempDir()) + "farvik-" + what + "-" + std::to_string(getpid());
}

long msince(std::chrono::steady_clock::time_point t)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// --- A stalled standard error. ---

struct stallcase {
    const char* name;
    const char* kind;                // errto's kind for 2
    std::vector<std::string> args;
    harness::setup wiring;
    std::string in6;                 // the peer's bytes, if any
    int feed0;                       // 0 sends bytes all along: 1, and 7 is read; 2, and nobody reads 7
    int sig;                         // sent once farvik is stuck; 0: none
    int status;                      // with sig 0: the exit status
    long withinms = 5000;            // with sig 0: it ended sooner than this
    bool stalledcapture = false;     // -d on a full FIFO whose reader never reads
};

// A FIFO already full, whose reader (returned) never reads.
int fullfifo(const std::string& path)
{
    unlink(path.c_str());
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    const std::string junk(4096, 'F');
    while (write(writer, junk.data(), junk.size()) > 0) {
    }
    while (write(writer, junk.data(), 1) > 0) {
    }
    close(writer);
    return reader;
}

void PrintTo(const stallcase& c, std::ostream* os) { *os << c.name; }

class StalledErr : public ::testing::TestWithParam<stallcase> {};

// The report line waits for room at most the limit, and is dropped then;
// without a limit, an ending signal still ends the wait. Trace lines on a
// full socket are bounded by the limit too.
TEST_P(StalledErr, NeitherHoldsFarvikPastItsLimitNorKeepsASignalOut)
{
    const stallcase& sc = GetParam();
    std::vector<std::string> args = sc.args;
    const std::string fifo = tempname("stalledcapture");
    int reader = -1;
    if (sc.stalledcapture) {
        reader = fullfifo(fifo);
        ASSERT_NE(reader, -1);
        args.insert(args.end(), {"-d", fifo});
    }
    harness::child c = harness::start(througherr(sc.kind, args, sc.wiring));
    const auto began = std::chrono::steady_clock::now();
    if (!sc.in6.empty()) {
        ASSERT_TRUE(harness::send(c.to6, sc.in6));
    }
    if (sc.feed0) {
        const std::string chunk(512, 'x');
        while (harness::running(c) && msince(began) < 8000) {
            harness::send(c.to0, chunk, 50);
            if (sc.feed0 == 1)
                harness::readall(c.from7, 1);
        }
    }
    if (sc.sig != 0) {
        // The run is over but for its report, which cannot go out.
        ASSERT_TRUE(procs::inwait(c.pid)) << "farvik never waited";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(harness::running(c));
        ASSERT_EQ(kill(c.pid, sc.sig), 0);
        EXPECT_TRUE(killedby(harness::wait(c, 5000), sc.sig));
        return;
    }
    EXPECT_TRUE(ended(harness::wait(c, 8000), sc.status));
    // The limit for the run, at most the limit again for the last lines
    // together.
    EXPECT_LT(msince(began), sc.withinms);
    if (reader != -1) {
        close(reader);
        unlink(fifo.c_str());
    }
}

const std::vector<std::string> limited = {"-qq", "-t", "1"};

INSTANTIATE_TEST_SUITE_P(
    Wirings, StalledErr,
    ::testing::Values(
        stallcase{"ReportOnAFullPipeUnderALimit", "fullpipe", limited, {}, "", 0, 0, 11},
        stallcase{"ReportOnAFullSocketUnderALimit", "fullsock", limited, {}, "", 0, 0, 11},
        stallcase{"ReportOnAFullPipeSigterm", "fullpipe", {"-qq", "-s", "hello"}, {}, "jello", 0, SIGTERM, 0},
        stallcase{"ReportOnAFullSocketSighup", "fullsock", {"-qq", "-s", "hello"}, {}, "jello", 0, SIGHUP, 0},
        // The report line and the -r line share one limit: 2 s for the
        // run, at most 2 s for both.
        stallcase{"ReportAndSummaryOnAFullPipeUnderALimit", "fullpipe", {"-qq", "-r", "-t", "2"}, {}, "", 0, 0, 11,
                  4900},
        // A limit for the capture's record, one for its stop line, one for
        // the run, one for the last lines.
        stallcase{"CaptureStopAndReportOnAFullPipeUnderALimit", "fullpipe", {"-qq", "-r", "-t", "1"},
                  {.preload0 = "0123456789"}, "", 0, 0, 11, 4700, true},
        // A run that ends well, its -r line the only one left to wait.
        stallcase{"SummaryOnAFullPipeSigterm", "fullpipe", {"-qq", "-r"}, {.ended0 = true, .ended6 = true}, "", 0,
                  SIGTERM, 0},
        stallcase{"TraceOnAFullSocketUnderALimit", "fullsock", {"-E", "-b", "1", "-t", "1"}, {}, "", 1, 0, 11},
        // A TCP output that refuses O_NONBLOCK: written without waiting in
        // the kernel all the same.
        stallcase{"BlockingTcpOutputUnderALimit", "fullpipe", limited,
                  {.fd7 = wire::tcp, .env = fault::env("setfl@7#1=e1"), .sockbuf = 4096}, "", 2, 0, 11}),
    rows::named{});

// A TCP output that refuses O_NONBLOCK and whose reader stops: without a
// limit farvik waits for it, and SIGTERM ends that wait.
TEST(StalledOutput, BlockingTcpOutputLetsSigtermIn)
{
    harness::setup s{.args = {"-qq"}, .fd7 = wire::tcp, .env = fault::env("setfl@7#1=e1"), .sockbuf = 4096};
    harness::child c = harness::start(s);
    const std::string chunk(4096, 'x');
    // Nobody reads 7: the bytes from 0 fill it.
    for (int i = 0; i < 200 && harness::send(c.to0, chunk, 200); ++i) {
    }
    ASSERT_TRUE(procs::inwait(c.pid));
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    EXPECT_TRUE(killedby(harness::wait(c, 5000), SIGTERM));
}

// --- Trace lines in a file. ---

// Lines come out while farvik waits, not once 8 KiB have gathered.
TEST(TraceFile, LinesShowWhileFarvikWaits)
{
    const std::string path = tempname("quiet");
    harness::child c = harness::start(througherr("file:" + path, {"-E"}));
    ASSERT_TRUE(harness::send(c.to0, "x"));
    ASSERT_EQ(harness::readn(c.from7, 1), "x");
    std::string text;
    const auto began = std::chrono::steady_clock::now();
    while (text.find(texts::read(1)) == std::string::npos && msince(began) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = filetext(path);
    }
    EXPECT_NE(text.find(texts::selloop()), std::string::npos) << harness::show(text);
    EXPECT_NE(text.find(texts::read(1) + texts::outofloop(-1)), std::string::npos) << harness::show(text);
    EXPECT_TRUE(harness::running(c));
    harness::endinput(c, c.to0);
    harness::endinput(c, c.to6);
    EXPECT_TRUE(ended(harness::wait(c), 0));
    unlink(path.c_str());
}

struct signalfilecase {
    const char* name;
    int sig;
    int reads;
};

void PrintTo(const signalfilecase& c, std::ostream* os) { *os << c.name; }

class SignalledTrace : public ::testing::TestWithParam<signalfilecase> {};

// A signal in the middle of a busy session: every read has its line in the
// file, and the file ends with a whole line.
TEST_P(SignalledTrace, EveryReadInTheFileAndTheLastLineWhole)
{
    const signalfilecase& sc = GetParam();
    const std::string path = tempname("signalled");
    harness::child c = harness::start(througherr("file:" + path, {"-E", "-b", "1"}));
    for (int i = 0; i < sc.reads; ++i) {
        ASSERT_TRUE(harness::send(c.to0, "y"));
        ASSERT_EQ(harness::readn(c.from7, 1), "y");
    }
    // And a burst that farvik is still busy with when the signal comes.
    ASSERT_TRUE(harness::send(c.to6, std::string(20000, 'z')));
    ASSERT_EQ(kill(c.pid, sc.sig), 0);
    EXPECT_TRUE(killedby(harness::wait(c), sc.sig));
    const std::string text = filetext(path);
    const texts::tracesum sum = texts::parsetrace(text);
    EXPECT_EQ(sum.read0, static_cast<std::size_t>(sc.reads)) << harness::show(text.substr(0, 400));
    const std::string got1 = harness::readall(c.from1, 2000);
    EXPECT_EQ(sum.read6, got1.size()) << "the lines of 6 > 1 add up to what 1 received";
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalledTrace,
                         ::testing::Values(signalfilecase{"Sighup", SIGHUP, 60},
                                           signalfilecase{"Sigterm", SIGTERM, 60}),
                         rows::named{});

// --- Version lines that cannot be written. ---

struct versioncase {
    const char* name;
    std::vector<std::string> args;
    wire fd1;
    bool devfull;
    int err;
};

void PrintTo(const versioncase& c, std::ostream* os) { *os << c.name; }

class VersionNotWritten : public ::testing::TestWithParam<versioncase> {};

TEST_P(VersionNotWritten, FailsWithFourAndSaysWhy)
{
    const versioncase& vc = GetParam();
    harness::setup s{.args = vc.args, .fd1 = vc.fd1};
    if (vc.devfull) {
        s.program = "/bin/sh";
        s.args = {"-c", "exec \"$0\" \"$@\" >/dev/full", harness::farvikpath()};
        s.args.insert(s.args.end(), vc.args.begin(), vc.args.end());
    }
    harness::child c = harness::start(s);
    const harness::result r = harness::finish(c);
    EXPECT_TRUE(ended(r, 4, texts::report("init", "write() error", vc.err)));
}

INSTANTIATE_TEST_SUITE_P(Outputs, VersionNotWritten,
                         ::testing::Values(versioncase{"DeviceFull", {"-V"}, wire::pipe, true, ENOSPC},
                                           versioncase{"DeviceFullAllThreeLines", {"-vvV"}, wire::pipe, true, ENOSPC},
                                           versioncase{"OneClosed", {"-V"}, wire::closed, false, EBADF}),
                         rows::named{});

// --- A stop counts on the idle clock. ---

TEST(IdleClock, AStopLongerThanTheLimitEndsTheRunAtTheCont)
{
    harness::child c = harness::start({.args = {"-qq", "-t", "2"}});
    ASSERT_TRUE(procs::inwait(c.pid));
    ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto cont = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(c.pid, SIGCONT), 0);
    const harness::result r = harness::finish(c);
    EXPECT_TRUE(ended(r, 11, texts::timedout("2", "read 0 and 6")));
    EXPECT_LT(msince(cont), 1000) << "the time stopped did not count";
}

} // namespace
