// What farvik leaves to the processes around it: the modes of the
// descriptors it was handed, after every way out and after a signal; the end
// of an input passed on to the reader of a pipe at once; and a swallow wait
// that sleeps instead of spinning.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <utility>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "sides.h"
#include "procs.h"
#include "texts.h"

using harness::wire;

namespace {

using rows::PrintTo;

const char* nbstartpath() { return NBSTART; }

// --- Descriptor modes as the launcher sees them afterwards. ---

struct way;

// Brings a started run to its end.
using endstep = void (*)(harness::child& c, const way& w);

// One way out of a run: what farvik is given, how the run is brought to its
// end, and how it ends.
struct way {
    std::vector<std::string> args = {};  // after -qq, unless traced
    bool traced = false;                 // trace lines on descriptor 1
    wire fd6 = wire::socketpair;         // closed: init fails
    std::string in0 = "abc";
    std::string in6 = "xyz";
    endstep finish = nullptr;
    int code = 0;  // the exit status, when no signal ends it
    int sig = 0;
};

// Our copies of 1 and 7 keep them open: the run is over at the exit, not at
// the end of its outputs. What is relayed fits in their buffers.
void feedandend(harness::child& c, const way& w)
{
    for (const auto& [fd, bytes] : {std::pair{&c.to0, w.in0}, std::pair{&c.to6, w.in6}}) {
        if (*fd != -1) {
            ASSERT_TRUE(harness::send(*fd, bytes));
        }
        harness::endinput(c, *fd);
    }
}

// A byte each way: the relay is in its loop, every mode set. With trace
// lines on 1 (`seen1` given), they come before a quiet wait: what 1 carried
// up to the byte is kept in `seen1`.
void intheloop(harness::child& c, std::string* seen1 = nullptr)
{
    ASSERT_TRUE(harness::send(c.to0, "a"));
    ASSERT_EQ(harness::readn(c.from7, 1), "a");
    ASSERT_TRUE(harness::send(c.to6, "b"));
    if (seen1 == nullptr) {
        ASSERT_EQ(harness::readn(c.from1, 1), "b");
        return;
    }
    // No trace line holds a "b".
    while (seen1->find('b') == std::string::npos) {
        const std::string got = harness::readn(c.from1, 1);
        ASSERT_EQ(got.size(), 1U) << harness::show(*seen1);
        *seen1 += got;
    }
}

void signalled(harness::child& c, const way& w)
{
    ASSERT_NO_FATAL_FAILURE(intheloop(c));
    ASSERT_EQ(kill(c.pid, w.sig), 0);
}

// SIGPIPE as farvik meets it: the reader of an output has gone.
void readergone(harness::child& c, const way&)
{
    ASSERT_NO_FATAL_FAILURE(intheloop(c));
    harness::closeend(c, c.from7);
    ASSERT_TRUE(harness::send(c.to0, "c"));
}

// Trace lines go out while descriptor 1 is full, so that they wait for
// room; then SIGTERM. Descriptor 1 must keep the mode it came with.
void tracewaits(harness::child& c, const way& w)
{
    std::string seen;
    ASSERT_NO_FATAL_FAILURE(intheloop(c, &seen));
    // Nobody reads 1: the bytes from 6 fill it, and a piece waits. (One
    // large write into a blocking socket would wait for all of it.)
    const std::string fill(4096, 'Z');
    while (harness::send(c.to6, fill, 300)) {
    }
    // Each pass from 0 to 7 adds trace lines; once they fill farvik's
    // buffer they wait for room on 1, and 0 to 7 stops with them.
    bool stalled = false;
    const std::string chunk(100, 'a');
    for (int i = 0; i < 2000 && !stalled; ++i) {
        ASSERT_TRUE(harness::send(c.to0, chunk));
        stalled = harness::readn(c.from7, chunk.size(), 500).size() < chunk.size();
    }
    ASSERT_TRUE(stalled) << "the trace lines never waited for room";
    ASSERT_EQ(kill(c.pid, w.sig), 0);
}

// The reader of 1 goes; the end of 6 makes farvik write out its trace lines
// before it ends 1, and that write raises SIGPIPE.
void tracereadergone(harness::child& c, const way&)
{
    std::string seen;
    ASSERT_NO_FATAL_FAILURE(intheloop(c, &seen));
    harness::closeend(c, c.from1);
    harness::endinput(c, c.to6);
}

const way success{.finish = feedandend};
const way endinswallow{.args = {"-S", "hello"}, .in0 = "hel", .finish = feedandend, .code = 6};
const way mismatch{.args = {"-s", "hello"}, .in6 = "jello", .finish = feedandend, .code = 9};
const way initfails{.fd6 = wire::closed, .finish = feedandend, .code = 7};
const way sigterm{.finish = signalled, .sig = SIGTERM};
const way sigint{.finish = signalled, .sig = SIGINT};
const way sighup{.finish = signalled, .sig = SIGHUP};
const way sigpipe{.finish = readergone, .sig = SIGPIPE};
const way tracedsigterm{.traced = true, .finish = tracewaits, .sig = SIGTERM};
const way tracedsigpipe{.traced = true, .finish = tracereadergone, .sig = SIGPIPE};

struct modecase {
    const char* name;
    const way* w;
    bool cameblocking;  // else all four came non-blocking
};

class ModesGivenBack : public ::testing::TestWithParam<modecase> {};

// Runs one way out and checks that every descriptor has the mode it came
// with: all four blocking, or all four non-blocking.
void checkway(const way& w, bool cameblocking)
{
    // Some ending signals dump a core by default; not into the build tree.
    const rlimit nocore{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &nocore), 0);
    harness::setup s;
    s.fd0 = wire::pipe;
    s.fd1 = wire::socketpair;
    s.fd6 = w.fd6;
    s.fd7 = wire::pipe;
    s.keepinputs = s.keepoutputs = true;
    std::vector<std::string> args;
    if (!w.traced)
        args.push_back("-qq");
    args.insert(args.end(), w.args.begin(), w.args.end());
    if (cameblocking) {
        s.args = args;
    } else {
        s.program = nbstartpath();
        s.args = {s.fd6 == wire::closed ? "0,1,7" : "0,1,6,7", harness::farvikpath()};
        s.args.insert(s.args.end(), args.begin(), args.end());
    }
    harness::child c = harness::start(s);
    ASSERT_NO_FATAL_FAILURE(w.finish(c, w));
    const harness::status st = harness::wait(c);
    EXPECT_TRUE(w.sig == 0 ? ended(st, w.code) : killedby(st, w.sig));
    const bool nb = !cameblocking;
    EXPECT_EQ(harness::nonblocking(c.copy0), nb) << "descriptor 0";
    EXPECT_EQ(harness::nonblocking(c.copy1), nb) << "descriptor 1";
    if (c.copy6 != -1) {
        EXPECT_EQ(harness::nonblocking(c.copy6), nb) << "descriptor 6";
    }
    EXPECT_EQ(harness::nonblocking(c.copy7), nb) << "descriptor 7";
    harness::release(c);
}

TEST_P(ModesGivenBack, AsTheyCame)
{
    checkway(*GetParam().w, GetParam().cameblocking);
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, ModesGivenBack,
    ::testing::Values(modecase{"Success", &success, true},
                      modecase{"EndInSwallow", &endinswallow, true},
                      modecase{"Mismatch", &mismatch, true},
                      modecase{"InitFails", &initfails, true},
                      modecase{"Sigterm", &sigterm, true},
                      modecase{"Sigint", &sigint, true},
                      modecase{"Sighup", &sighup, true},
                      modecase{"Sigpipe", &sigpipe, true},
                      modecase{"SuccessNonBlocking", &success, false},
                      modecase{"MismatchNonBlocking", &mismatch, false},
                      modecase{"InitFailsNonBlocking", &initfails, false},
                      modecase{"SigtermNonBlocking", &sigterm, false},
                      modecase{"TracedSigtermWhileLinesWaitNonBlocking", &tracedsigterm, false},
                      modecase{"TracedSigpipeFromTheLinesNonBlocking", &tracedsigpipe, false},
                      modecase{"TracedSigtermWhileLinesWait", &tracedsigterm, true}),
    rows::named{});

// Every signal that ends a process by default, beyond the four above: the
// modes come back first, and farvik dies by that same signal.
struct signalcase {
    const char* name;
    int sig;
};

class EndingSignal : public ::testing::TestWithParam<signalcase> {};

TEST_P(EndingSignal, ModesComeBackAndItDiesByIt)
{
    const way w{.finish = signalled, .sig = GetParam().sig};
    checkway(w, true);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndingSignal,
    ::testing::Values(signalcase{"Sigquit", SIGQUIT}, signalcase{"Sigusr1", SIGUSR1},
                      signalcase{"Sigusr2", SIGUSR2}, signalcase{"Sigalrm", SIGALRM},
                      signalcase{"Sigvtalrm", SIGVTALRM}, signalcase{"Sigprof", SIGPROF},
                      signalcase{"Sigxcpu", SIGXCPU}, signalcase{"Sigxfsz", SIGXFSZ},
                      signalcase{"Sigio", SIGIO}, signalcase{"Sigpwr", SIGPWR},
                      signalcase{"Sigrtmin", SIGRTMIN}, signalcase{"Sigrtmax", SIGRTMAX}),
    rows::named{});

// Trace lines farvik holds when a signal ends it are written before it dies.
TEST(EndingSignal, HeldTraceLinesComeOutFirst)
{
    harness::child c = harness::start({});
    std::string out;
    ASSERT_NO_FATAL_FAILURE(intheloop(c, &out));
    ASSERT_EQ(kill(c.pid, SIGHUP), 0);
    EXPECT_TRUE(killedby(harness::wait(c), SIGHUP));
    out += harness::readall(c.from1, 2000);
    // The byte from 6 may come before lines that were held when it came.
    out.erase(out.find('b'), 1);
    EXPECT_EQ(out.find(texts::selloop()), 0U) << harness::show(out);
    EXPECT_NE(out.find(texts::read(1) + texts::outofloop(-1)), std::string::npos) << harness::show(out);
    EXPECT_EQ(out.back(), '\n') << harness::show(out);
}

// A signal whose default is to ignore is left alone: farvik goes on.
TEST(EndingSignal, IgnoredByDefaultChangesNothing)
{
    harness::child c = harness::start({.args = {"-qq"}});
    ASSERT_NO_FATAL_FAILURE(intheloop(c));
    for (const int sig : {SIGWINCH, SIGCHLD, SIGURG})
        ASSERT_EQ(kill(c.pid, sig), 0);
    ASSERT_TRUE(harness::send(c.to0, "c"));
    EXPECT_EQ(harness::readn(c.from7, 1), "c");
    const harness::result r = harness::collect(c, "d", "e");
    EXPECT_TRUE(ended(r, 0, ""));
    EXPECT_EQ(r.out7, "d");
    EXPECT_EQ(r.out1, "e");
}

// Descriptors 0 and 1 one terminal, 6 and 7 one socket, as a shell and a
// network client hand them over: each open file gets its mode back once.
TEST(ModesGivenBack, SharedOpenFilesAfterSigint)
{
    harness::child c = harness::start({.args = {"-qq"},
                                       .fd0 = wire::pty,
                                       .fd1 = wire::shared,
                                       .fd6 = wire::socketpair,
                                       .fd7 = wire::shared,
                                       .keepinputs = true});
    ASSERT_TRUE(harness::send(c.to6, "b"));
    ASSERT_EQ(harness::readn(c.from1, 1), "b");
    ASSERT_TRUE(harness::nonblocking(c.copy0));
    ASSERT_EQ(kill(c.pid, SIGINT), 0);
    EXPECT_TRUE(killedby(harness::wait(c), SIGINT));
    EXPECT_FALSE(harness::nonblocking(c.copy0));
    EXPECT_FALSE(harness::nonblocking(c.copy6));
    harness::release(c);
}

// Ctrl-Z and fg: while farvik is stopped, the shell makes the terminal
// blocking again. Once continued, farvik must not wait in a read of it:
// the other direction goes on, and the terminal is blocking at the end.
TEST(ModesGivenBack, TerminalMadeBlockingWhileStopped)
{
    harness::child c = harness::start(
        {.args = {"-qq"}, .fd0 = wire::pty, .fd6 = wire::socketpair, .fd7 = wire::socketpair, .keepinputs = true});
    ASSERT_TRUE(harness::send(c.to0, "a"));
    ASSERT_EQ(harness::readn(c.from7, 1), "a");
    ASSERT_TRUE(harness::nonblocking(c.copy0));

    // Stopped in its wait, not between a pass's reads: a read made after the
    // shell's change would wait, however farvik looks after its modes.
    ASSERT_TRUE(procs::inwait(c.pid));
    ASSERT_EQ(kill(c.pid, SIGSTOP), 0);
    int ws = 0;
    ASSERT_EQ(waitpid(c.pid, &ws, WUNTRACED), c.pid);
    ASSERT_NE(fcntl(c.copy0, F_SETFL, fcntl(c.copy0, F_GETFL) & ~O_NONBLOCK), -1);
    ASSERT_EQ(kill(c.pid, SIGCONT), 0);

    ASSERT_TRUE(harness::send(c.to0, "b"));
    EXPECT_EQ(harness::readn(c.from7, 1), "b");
    ASSERT_TRUE(harness::send(c.to6, "x"));
    EXPECT_EQ(harness::readn(c.from1, 1, 3000), "x") << "6 to 1 held up by a read of the terminal";
    harness::endinput(c, c.to6);
    harness::closeend(c, c.to0);
    EXPECT_TRUE(ended(harness::wait(c), 0));
    EXPECT_FALSE(harness::nonblocking(c.copy0));
}

// A signal the launcher left ignored stays ignored: the relay goes on.
TEST(ModesGivenBack, IgnoredSignalStaysIgnored)
{
    harness::setup s;
    s.program = "/bin/sh";
    s.args = {"-c", "trap '' HUP TERM; exec \"$0\" -qq", harness::farvikpath()};
    harness::child c = harness::start(s);
    ASSERT_TRUE(harness::send(c.to0, "a"));
    ASSERT_EQ(harness::readn(c.from7, 1), "a");
    ASSERT_EQ(kill(c.pid, SIGHUP), 0);
    ASSERT_EQ(kill(c.pid, SIGTERM), 0);
    ASSERT_TRUE(harness::send(c.to0, "b"));
    EXPECT_EQ(harness::readn(c.from7, 1), "b");
    const harness::result r = harness::collect(c, "c", "d");
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out7, "c");
    EXPECT_EQ(r.out1, "d");
    harness::release(c);
}

// --- The end of an input reaches the reader of a pipe at once. ---

// The input that ends first feeds a pipe; its reader sees the end while the
// other direction is still open and carries on. With the trace on, the lines
// printed before the end come first, and none after it.
struct endcase {
    const char* name;
    const sides::side* sd;  // the direction that ends first; its output is the pipe
    bool traced;
    std::string trace;      // what the trace puts on the pipe before its end
};

class PipeEnd : public ::testing::TestWithParam<endcase> {};

TEST_P(PipeEnd, ReaderSeesTheEndWhileTheOtherDirectionGoesOn)
{
    const endcase& ec = GetParam();
    const sides::side& sd = *ec.sd;
    harness::setup s;
    if (!ec.traced)
        s.args = {"-qq"};
    s.fd0 = s.fd6 = wire::socketpair;
    s.*sd.outwire = wire::pipe;
    s.*sd.otheroutwire = wire::socketpair;
    // There and ended before farvik starts: one pass reads both, before the
    // first wait, which would write the trace lines held so far.
    (sd.infd == 0 ? s.preload0 : s.preload6) = "last words";
    (sd.infd == 0 ? s.ended0 : s.ended6) = true;
    harness::child c = harness::start(s);
    int& firstout = c.*sd.out;
    int& other = c.*sd.otherin;
    int& otherout = c.*sd.otherout;

    bool eof = false;
    const std::string got = harness::readall(firstout, 5000, &eof);
    EXPECT_TRUE(eof) << "no end on the pipe";
    EXPECT_EQ(got, "last words" + ec.trace) << harness::show(got);
    EXPECT_TRUE(harness::running(c));

    for (const char* piece : {"still ", "open"}) {
        ASSERT_TRUE(harness::send(other, piece));
        EXPECT_EQ(harness::readn(otherout, std::string(piece).size()), piece);
    }
    harness::endinput(c, other);
    EXPECT_TRUE(ended(harness::finish(c), 0, ""));
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Directions, PipeEnd,
                         ::testing::Values(endcase{"ZeroEndsPipeOnSeven", &sides::zero, false, ""},
                                           endcase{"SixEndsPipeOnOne", &sides::six, false, ""},
                                           endcase{"SixEndsPipeOnOneTraced", &sides::six, true,
                                                   texts::selloop() + texts::loop(2) + texts::selected(1) +
                                                       texts::xfer(6, 1) + texts::read(10) + texts::outofloop(0)}),
                         rows::named{});

// A coprocess that answers only once its input has ended, on pipes: farvik
// and it would wait for each other for ever if the end did not reach it.
TEST(PipeEnd, CoprocessAnswersAfterItsInputEnds)
{
    harness::setup s;
    s.args = {"-qq"};
    harness::child c = harness::start(s);
    const char* const wc[] = {"wc", "-c", nullptr};
    procs::peer coproc(wc, c.from7, c.to6);
    ASSERT_NE(coproc.pid, -1);
    harness::closeend(c, c.from7);
    harness::closeend(c, c.to6);
    const harness::result r = harness::collect(c, "twelve bytes", "", 10000);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out1, "12\n");
    EXPECT_EQ(coproc.wait(), 0);
    harness::release(c);
}

// --- A swallow string that is long in coming costs no CPU. ---

struct waitcase {
    const char* name;
    const sides::side* sd;  // the direction whose input the banner comes on
    wire w;
};

class SwallowWait : public ::testing::TestWithParam<waitcase> {};

TEST_P(SwallowWait, SleepsUntilTheBannerComes)
{
    const waitcase& wc = GetParam();
    const sides::side& sd = *wc.sd;
    harness::setup s;
    s.args = {"-qq", sd.swallow, "BANNER"};
    s.*sd.inwire = wc.w;
    harness::child c = harness::start(s);
    int& in = c.*sd.in;
    // The pause is the banner's own delay, as a server makes it.
    usleep(200000);
    const long used = procs::cpuduring(c.pid, 1500);
    ASSERT_GE(used, 0);
    EXPECT_LT(used, 300) << "ms of CPU time in a 1.5 s wait";
    ASSERT_TRUE(harness::send(in, "BANNERafter"));
    const harness::result r = harness::collect(c);
    EXPECT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.*sd.got, "after");
    harness::release(c);
}

INSTANTIATE_TEST_SUITE_P(Inputs, SwallowWait,
                         ::testing::Values(waitcase{"SixSocket", &sides::six, wire::socketpair},
                                           waitcase{"SixPipe", &sides::six, wire::pipe},
                                           waitcase{"ZeroPipe", &sides::zero, wire::pipe}),
                         rows::named{});

} // namespace
