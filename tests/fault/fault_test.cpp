// Every failure path of farvik, forced through the preloaded fault layer:
// the exact report line, the exit status and what reached each output, plus
// the call counts that show what was (not) done.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "faultenv.h"
#include "harness.h"
#include "harness/outcome.h"
#include "rows.h"
#include "texts.h"

namespace {

// Failure messages name the row, not its bytes.
using rows::PrintTo;

using fault::callid;

using texts::report;

std::string rule(const char* what, int err) { return std::string(what) + "=e" + std::to_string(err); }

// One expected count. slot: a descriptor, or fault::totalslot.
struct countcheck {
    callid call;
    int slot;
    std::uint64_t want = 0;
    bool atleast = false;
};

constexpr int total = fault::totalslot;

struct faultcase {
    const char* name = "";
    std::vector<std::string> args = {};
    std::string rules = {};
    std::string in0 = {};
    std::string in6 = {};
    int status = 0;
    std::string err = {};                  // all of stderr
    std::optional<std::string> out1 = {};  // all of descriptor 1, when exact
    std::string out7 = {};                 // all of descriptor 7
    std::vector<countcheck> checks = {};
    const char* out1has = nullptr;         // a trace line that must be on descriptor 1
    bool ignoresigpipe = false;
    int stdouterrno = 0;
    std::optional<std::uint64_t> mallocsinloop = {};
    // in0 and in6 are waiting, and ended, before farvik starts: a swallow
    // step then finds its bytes with its first read, so that call numbers
    // count pieces and not the reads that found nothing yet.
    bool waiting = false;
};

// A swallow string of a length no other allocation of farvik asks for, so
// that a size-selected malloc rule hits its buffer and nothing else.
const std::string longswallow = "a swallow string of thirty-seven byte";
const std::string mallocrule = "malloc@" + std::to_string(longswallow.size()) + "#1=e" + std::to_string(ENOMEM);

const std::string bulk0 = harness::randombytes(3000, 11);
const std::string bulk6 = harness::randombytes(2500, 12);
// Eight pieces of -b 8192 and a bit, waiting in a pipe: a direction that
// splices takes one piece a call.
const std::string pieces0 = harness::randombytes(8 * 8192 - 3000, 13);
const std::string pieces6 = harness::randombytes(3 * 8192 + 5, 14);
const std::vector<std::string> spliced = {"-qq", "-b", "8192"};

std::vector<faultcase> cases()
{
    return {
        // 1: no buffer for a swallow string; nothing is read, the relay never starts.
        {.name = "SwallowBufferOn0", .args = {"-qq", "-S", longswallow}, .rules = mallocrule,
         .in0 = longswallow + "abc", .in6 = "", .status = 1, .err = report("doit", "out of memory"),
         .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 0, 0}, {fault::c_read, 6, 0}, {fault::c_select, total, 0}}},
        {.name = "SwallowBufferOn6", .args = {"-qq", "-s", longswallow}, .rules = mallocrule,
         .in0 = "abc", .in6 = longswallow, .status = 1, .err = report("doit", "out of memory"),
         .out1 = "", .out7 = "", .checks = {{fault::c_read, 6, 0}, {fault::c_select, total, 0}}},
        // The buffer for 6 fails after the string on 0 has matched: nothing
        // of the step on 0 may be left behind (a leak under valgrind).
        {.name = "SwallowBufferOn6After0Matched", .args = {"-qq", "-S", "hello", "-s", longswallow},
         .rules = mallocrule, .in0 = "hello, world", .in6 = longswallow, .status = 1,
         .err = report("doit", "out of memory"), .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 6, 0}, {fault::c_select, total, 0}}, .waiting = true},

        // 3: a failed read in a pass; bytes read before it have been written.
        {.name = "ReadEintrInPass", .args = {"-qq"}, .rules = rule("read@0#1", EINTR), .in0 = "abc",
         .in6 = "", .status = 3, .err = report("doit", "read() error", EINTR), .out1 = "", .out7 = ""},
        {.name = "ReadConnresetInPass", .args = {"-qq"}, .rules = rule("read@6#1", ECONNRESET), .in0 = "",
         .in6 = "xyz", .status = 3, .err = report("doit", "read() error", ECONNRESET), .out1 = "",
         .out7 = ""},
        // A peer that keep-alive (-K) finds gone fails the read so.
        {.name = "ReadTimedOutInPass", .args = {"-qq", "-K", "3"}, .rules = rule("read@6#1", ETIMEDOUT),
         .in0 = "", .in6 = "xyz", .status = 3, .err = report("doit", "read() error", ETIMEDOUT), .out1 = "",
         .out7 = ""},
        {.name = "ReadEioAfterAPiece", .args = {"-qq"}, .rules = rule("read@0#2", EIO), .in0 = "abc",
         .in6 = "", .status = 3, .err = report("doit", "read() error", EIO), .out1 = "", .out7 = "abc",
         .checks = {{fault::c_read, 0, 2}}},
        // 3: a failed read in a swallow step; the later step is not run.
        {.name = "ReadEioInSwallow", .args = {"-qq", "-S", "hello", "-s", "there"},
         .rules = rule("read@0#1", EIO), .in0 = "helloabc", .in6 = "therexyz", .status = 3,
         .err = report("doit", "read() error", EIO), .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 6, 0}}},
        {.name = "ReadEintrMidSwallow", .args = {"-qq", "-S", "hello"},
         .rules = "read@0#1=max2 " + rule("read@0#2", EINTR), .in0 = "helloabc", .in6 = "", .status = 3,
         .err = report("doit", "read() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 0, 2}}, .waiting = true},
        {.name = "ReadConnresetInSwallow", .args = {"-qq", "-s", "hello"},
         .rules = rule("read@6#1", ECONNRESET), .in0 = "abc", .in6 = "helloxyz", .status = 3,
         .err = report("doit", "read() error", ECONNRESET), .out1 = "", .out7 = ""},

        // 4: a failed write while relaying; the piece is lost, nothing goes on.
        {.name = "WriteEintr", .args = {"-qq"}, .rules = rule("write@7#1", EINTR), .in0 = "abc",
         .in6 = "", .status = 4, .err = report("doit", "write() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 1}}},
        {.name = "WriteEioOn1", .args = {"-qq"}, .rules = rule("write@1#1", EIO), .in0 = "", .in6 = "xyz",
         .status = 4, .err = report("doit", "write() error", EIO), .out1 = "", .out7 = ""},
        {.name = "WriteEnospc", .args = {"-qq"}, .rules = rule("write@7#1", ENOSPC), .in0 = "abc",
         .in6 = "", .status = 4, .err = report("doit", "write() error", ENOSPC), .out1 = "", .out7 = ""},
        {.name = "WriteEpipeSigpipeIgnored", .args = {"-qq"}, .rules = rule("write@7#1", EPIPE),
         .in0 = "abc", .in6 = "", .status = 4, .err = report("doit", "write() error", EPIPE), .out1 = "",
         .out7 = "", .ignoresigpipe = true},
        {.name = "WriteFailsAfterShortWrite", .args = {"-qq"},
         .rules = rule("write@7#2", EIO) + " write@7#1+=max1", .in0 = "abc", .in6 = "", .status = 4,
         .err = report("doit", "write() error", EIO), .out1 = "", .out7 = "a"},
        // 4: a greeting that cannot be written; no later step runs.
        {.name = "GreetingOn7", .args = {"-qq", "-m", "hello", "-s", "xyz"}, .rules = rule("write@7#1", EIO),
         .in0 = "abc", .in6 = "xyzabc", .status = 4, .err = report("doit", "write() error", EIO),
         .out1 = "", .out7 = "", .checks = {{fault::c_read, 6, 0}, {fault::c_select, total, 0}}},
        {.name = "GreetingOn1", .args = {"-qq", "-M", "hello", "-m", "there"},
         .rules = rule("write@1#1", ENOSPC), .in0 = "abc", .in6 = "", .status = 4,
         .err = report("doit", "write() error", ENOSPC), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 0}}},
        // A full output: its piece waits for select to find room, and is
        // written then; only a failed write or select fails.
        {.name = "WriteEagainWaitsAndGoesOn", .args = {"-qq"}, .rules = rule("write@7#1", EAGAIN),
         .in0 = "abc", .in6 = "", .status = 0, .err = "", .out1 = "", .out7 = "abc",
         .checks = {{fault::c_select, total, 2, true}, {fault::c_write, 7, 2}}},
        {.name = "WaitingPieceWriteFails", .args = {"-qq"},
         .rules = rule("write@7#1", EAGAIN) + " " + rule("write@7#2", EIO), .in0 = "abc", .in6 = "",
         .status = 4, .err = report("doit", "write() error", EIO), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 2}}},
        {.name = "WaitingRestWriteFails", .args = {"-qq"},
         .rules = "write@1#1=max1 " + rule("write@1#2", EPIPE), .in0 = "", .in6 = "xyz", .status = 4,
         .err = report("doit", "write() error", EPIPE), .out1 = "x", .out7 = "",
         .checks = {{fault::c_write, 1, 2}}, .ignoresigpipe = true},
        {.name = "WaitingRestOfALargePieceWriteFails", .args = {"-qq", "-b", "65536"},
         .rules = "write@7#1=max100 " + rule("write@7#2", EIO), .in0 = bulk0, .in6 = "", .status = 4,
         .err = report("doit", "write() error", EIO), .out1 = "", .out7 = bulk0.substr(0, 100),
         .checks = {{fault::c_write, 7, 2}}, .waiting = true},
        {.name = "LargePieceShortWritesGoOn", .args = {"-qq", "-b", "1048576", "-M", "greeting"},
         .rules = "write#1+=max7", .in0 = bulk0, .in6 = bulk6, .status = 0, .err = "", .out1 = "greeting" + bulk6,
         .out7 = bulk0},
        {.name = "SelectFailsWhileAPieceWaits", .args = {"-qq"},
         .rules = rule("write@7#1", EAGAIN) + " " + rule("select#2", EINTR), .in0 = "abc", .in6 = "",
         .status = 5, .err = report("doit", "select() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 1}, {fault::c_select, total, 2}}},
        // A greeting waits for room too; a failed wait fails the write.
        {.name = "GreetingEagainThenWaitFails", .args = {"-qq", "-m", "hello"},
         .rules = rule("write@7#1", EAGAIN) + " " + rule("select#1", EINTR), .in0 = "abc", .in6 = "",
         .status = 4, .err = report("doit", "write() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 1}, {fault::c_select, total, 1}}},
        // Under an idle limit a failed wait is still a failure, not a time-out.
        {.name = "SelectEintrUnderALimit", .args = {"-qq", "-t", "30"}, .rules = rule("select#1", EINTR),
         .in0 = "abc", .in6 = "", .status = 5, .err = report("doit", "select() error", EINTR), .out1 = "",
         .out7 = "", .checks = {{fault::c_select, total, 1}, {fault::c_read, total, 0}}},
        {.name = "SelectFailsWhileAPieceWaitsUnderALimit", .args = {"-qq", "-t", "30"},
         .rules = rule("write@7#1", EAGAIN) + " " + rule("select#2", EBADF), .in0 = "abc", .in6 = "",
         .status = 5, .err = report("doit", "select() error", EBADF), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 1}, {fault::c_select, total, 2}}},
        {.name = "GreetingWaitFailsUnderALimit", .args = {"-qq", "-t", "30", "-m", "hello"},
         .rules = rule("write@7#1", EAGAIN) + " " + rule("select#1", EINTR), .in0 = "abc", .in6 = "",
         .status = 4, .err = report("doit", "write() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_write, 7, 1}, {fault::c_select, total, 1}}},
        {.name = "SwallowWaitFailsUnderALimit", .args = {"-qq", "-t", "30", "-s", "hello"},
         .rules = rule("read@6#1", EAGAIN) + " " + rule("select#1", EINTR), .in0 = "abc", .in6 = "hello",
         .status = 5, .err = report("doit", "select() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 6, 1}, {fault::c_select, total, 1}}},
        // -E: trace lines that 2 refuses are lost; 1 still carries only the
        // relayed bytes, and the relay goes on.
        {.name = "TraceWriteOnStderrFails", .args = {"-E"}, .rules = rule("write@2#1+", EIO), .in0 = "abc",
         .in6 = "xyz", .status = 0, .err = "", .out1 = "xyz", .out7 = "abc",
         .checks = {{fault::c_write, 2, 1, true}, {fault::c_write, 1, 1}}},
        // An output whose mode cannot be read or set is written as it is.
        {.name = "OutputModeUnreadable", .args = {"-qq"}, .rules = rule("getfl@7#1", EBADF),
         .in0 = "abc", .in6 = "xyz", .status = 0, .err = "", .out1 = "xyz", .out7 = "abc",
         .checks = {{fault::c_setfl, 7, 0}}},
        {.name = "OutputModeRefused", .args = {"-qq"}, .rules = rule("setfl@1#1", EPERM), .in0 = "abc",
         .in6 = "xyz", .status = 0, .err = "", .out1 = "xyz", .out7 = "abc"},
        {.name = "ShortWritesGoOn", .args = {"-qq", "-m", "greeting"}, .rules = "write#1+=max7",
         .in0 = bulk0, .in6 = bulk6, .status = 0, .err = "", .out1 = bulk6, .out7 = "greeting" + bulk0},

#ifdef __linux__
        // Large pieces splice on Linux; where the kernel refuses, the
        // direction reads and writes from then on, and every byte arrives.
        {.name = "SpliceRefusedAtTheFirstPiece", .args = spliced, .rules = rule("splice@0#1", EINVAL),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 0, 1}, {fault::c_splice, 7, 0}, {fault::c_read, 0, 8, true},
                    {fault::c_splice, 1, 4}},
         .waiting = true},
        {.name = "SpliceRefusedAtALaterPiece", .args = spliced, .rules = rule("splice@6#3", ENOSYS),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 6, 3}, {fault::c_splice, 1, 2}, {fault::c_read, 6, 6}},
         .waiting = true},
        // The piece already in farvik's pipe is read back and written.
        {.name = "SpliceToTheOutputRefusedWithAPieceHeld", .args = spliced, .rules = rule("splice@7#3", EINVAL),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 0, 3}, {fault::c_splice, 7, 3}, {fault::c_write, 7, 9}},
         .waiting = true},
        {.name = "SpliceToTheOutputRefusedAfterPartOfAPiece", .args = spliced,
         .rules = "splice@7#1=max1000 " + rule("splice@7#2", EINVAL), .in0 = pieces0, .in6 = "",
         .status = 0, .err = "", .out1 = "", .out7 = pieces0,
         .checks = {{fault::c_splice, 0, 1}, {fault::c_splice, 7, 2}}, .waiting = true},
        // Nothing there yet, or no room: the pass ends, and the next goes on.
        {.name = "SpliceEagainOnTheInput", .args = spliced, .rules = rule("splice@0#2-3", EAGAIN),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 0, 11}, {fault::c_read, 0, 11}, {fault::c_splice, 7, 8}}, .waiting = true},
        {.name = "SpliceEagainOnTheOutput", .args = spliced, .rules = rule("splice@1#1-2", EAGAIN),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 1, 6}, {fault::c_write, 1, 6}, {fault::c_select, total, 3, true}},
         .waiting = true},
        // A piece held in farvik's pipe while 7 has no room holds back its
        // own direction only.
        {.name = "PieceHeldInThePipeWhileTheOtherGoesOn", .args = spliced, .rules = rule("splice@7#1-40", EAGAIN),
         .in0 = pieces0, .in6 = pieces6, .status = 0, .err = "", .out1 = pieces6, .out7 = pieces0,
         .checks = {{fault::c_splice, 7, 48}, {fault::c_splice, 0, 9}, {fault::c_splice, 1, 4}},
         .waiting = true},
        // Failures mid-stream, as a read's and a write's.
        {.name = "SpliceFromTheInputFails", .args = spliced, .rules = rule("splice@0#2", EIO), .in0 = pieces0,
         .in6 = "", .status = 3, .err = report("doit", "read() error", EIO), .out1 = "",
         .out7 = pieces0.substr(0, 8192), .waiting = true},
        {.name = "SpliceFromTheInputReset", .args = spliced, .rules = rule("splice@6#2", ECONNRESET),
         .in0 = "", .in6 = pieces6, .status = 3, .err = report("doit", "read() error", ECONNRESET),
         .out1 = pieces6.substr(0, 8192), .out7 = "", .waiting = true},
        {.name = "SpliceFromTheInputTimedOut", .args = spliced, .rules = rule("splice@6#2", ETIMEDOUT),
         .in0 = "", .in6 = pieces6, .status = 3, .err = report("doit", "read() error", ETIMEDOUT),
         .out1 = pieces6.substr(0, 8192), .out7 = "", .waiting = true},
        {.name = "SpliceToTheOutputFails", .args = spliced, .rules = rule("splice@7#2", EIO), .in0 = pieces0,
         .in6 = "", .status = 4, .err = report("doit", "write() error", EIO), .out1 = "",
         .out7 = pieces0.substr(0, 8192), .checks = {{fault::c_splice, 0, 2}}, .waiting = true},
        // The pipe stays as the kernel made it, or there is none: the
        // direction then reads and writes.
        {.name = "PipeSizeRefused", .args = {"-qq", "-b", "1048576"}, .rules = "setpipe#1+=e1", .in0 = bulk0,
         .in6 = bulk6, .status = 0, .err = "", .out1 = bulk6, .out7 = bulk0,
         .checks = {{fault::c_setpipe, total, 2}, {fault::c_splice, 7, 1, true}, {fault::c_splice, 1, 1, true}}},
        {.name = "NoPipe", .args = {"-qq", "-b", "65536"}, .rules = rule("pipe2#1+", EMFILE), .in0 = bulk0,
         .in6 = bulk6, .status = 0, .err = "", .out1 = bulk6, .out7 = bulk0,
         .checks = {{fault::c_pipe2, total, 2}, {fault::c_splice, total, 0}, {fault::c_write, 7, 1}}},
#endif

        // 5: select fails, once and for all.
        {.name = "SelectEintr", .args = {"-qq"}, .rules = rule("select#1", EINTR), .in0 = "abc", .in6 = "",
         .status = 5, .err = report("doit", "select() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_select, total, 1}, {fault::c_read, total, 0}}},
        {.name = "SelectEbadf", .args = {"-qq"}, .rules = rule("select#1", EBADF), .in0 = "", .in6 = "xyz",
         .status = 5, .err = report("doit", "select() error", EBADF), .out1 = "", .out7 = "",
         .checks = {{fault::c_select, total, 1}, {fault::c_read, total, 0}}},

        // 6: an input ends before its swallow string is complete.
        {.name = "EndOfInputInSwallowOn0", .args = {"-qq", "-S", "hello"}, .rules = "", .in0 = "hel",
         .in6 = "xyz", .status = 6, .err = report("doit", "no more to read"), .out1 = "", .out7 = ""},
        {.name = "EndOfInputInSwallowOn6", .args = {"-qq", "-s", "hello"}, .rules = "", .in0 = "abc",
         .in6 = "", .status = 6, .err = report("doit", "no more to read"), .out1 = "", .out7 = ""},

        // 7 and 8: descriptor 0 first; a failure there leaves 6 untouched.
        {.name = "GetflOn0", .args = {"-qq"}, .rules = rule("getfl@0#1", EBADF), .in0 = "abc", .in6 = "xyz",
         .status = 7, .err = report("init", "fcntl(F_GETFL) error", EBADF), .out1 = "", .out7 = "",
         .checks = {{fault::c_setfl, 0, 0}, {fault::c_getfl, 6, 0}, {fault::c_setfl, 6, 0},
                    {fault::c_select, total, 0}}},
        {.name = "SetflOn0", .args = {"-qq"}, .rules = rule("setfl@0#1", EPERM), .in0 = "abc", .in6 = "xyz",
         .status = 8, .err = report("init", "fcntl(F_SETFL) error", EPERM), .out1 = "", .out7 = "",
         .checks = {{fault::c_getfl, 6, 0}, {fault::c_setfl, 6, 0}, {fault::c_select, total, 0}}},
        {.name = "GetflOn6", .args = {"-qq"}, .rules = rule("getfl@6#1", EBADF), .in0 = "abc", .in6 = "xyz",
         .status = 7, .err = report("init", "fcntl(F_GETFL) error", EBADF), .out1 = "", .out7 = "",
         // 0 is set, and then given back.
         .checks = {{fault::c_setfl, 0, 2}, {fault::c_setfl, 6, 0}, {fault::c_select, total, 0}}},
        {.name = "SetflOn6", .args = {"-qq"}, .rules = rule("setfl@6#1", EINVAL), .in0 = "abc",
         .in6 = "xyz", .status = 8, .err = report("init", "fcntl(F_SETFL) error", EINVAL), .out1 = "",
         .out7 = "", .checks = {{fault::c_setfl, 0, 2}, {fault::c_getfl, 6, 1}, {fault::c_select, total, 0}}},
        // A failing init ends the run with its code before the command line's texts matter.
        {.name = "GetflOn0WithGreeting", .args = {"-qq", "-m", "hello"}, .rules = rule("getfl@0#1", EIO),
         .in0 = "abc", .in6 = "", .status = 7, .err = report("init", "fcntl(F_GETFL) error", EIO),
         .out1 = "", .out7 = "", .checks = {{fault::c_write, 7, 0}, {fault::c_write, 1, 0}}},

        // 9: a swallow string that does not match; decided by the read that brings the wrong byte.
        {.name = "MismatchOn0", .args = {"-qq", "-S", "hello"}, .rules = "", .in0 = "help me", .in6 = "",
         .status = 9, .err = report("doit", "swallow string not matched"), .out1 = "", .out7 = ""},
        {.name = "MismatchOn6", .args = {"-qq", "-s", "hello"}, .rules = "", .in0 = "", .in6 = "jello",
         .status = 9, .err = report("doit", "swallow string not matched"), .out1 = "", .out7 = ""},
        {.name = "MismatchInSecondPiece", .args = {"-qq", "-S", "hello"}, .rules = "read@0#1=max2",
         .in0 = "hexlo and more", .in6 = "", .status = 9, .err = report("doit", "swallow string not matched"),
         .out1 = "", .out7 = "", .checks = {{fault::c_read, 0, 2}}, .waiting = true},

        // Successes the counts make visible.
        {.name = "EmptyGreetingOn1WritesNothing", .args = {"-qq", "-M", ""}, .rules = "", .in0 = "",
         .in6 = "", .status = 0, .err = "", .out1 = "", .out7 = "", .checks = {{fault::c_write, 1, 0}}},
        {.name = "EmptyGreetingOn7WritesNothing", .args = {"-qq", "-m", ""}, .rules = "", .in0 = "",
         .in6 = "", .status = 0, .err = "", .out1 = "", .out7 = "", .checks = {{fault::c_write, 7, 0}}},
        {.name = "GreetingIsOneWrite", .args = {"-qq", "-M", "hello"}, .rules = "", .in0 = "", .in6 = "",
         .status = 0, .err = "", .out1 = "hello", .out7 = "", .checks = {{fault::c_write, 1, 1}}},
        {.name = "EmptySwallowReadsNothing", .args = {"-qq", "-S", "", "-s", ""}, .rules = "read#1=e5",
         .in0 = "abc", .in6 = "", .status = 3, .err = report("doit", "read() error", EIO), .out1 = "",
         .out7 = "", .checks = {{fault::c_select, total, 1}}},
        // Nothing there yet: the swallow step waits in select, then reads again.
        {.name = "SwallowWaitsAfterEagain", .args = {"-qq", "-S", "hello"},
         .rules = rule("read@0#1-3", EAGAIN), .in0 = "helloabc", .in6 = "", .status = 0, .err = "",
         .out1 = "", .out7 = "abc", .checks = {{fault::c_read, 0, 4, true}, {fault::c_select, total, 3, true}}},
        {.name = "SwallowWaitFails", .args = {"-qq", "-s", "hello"},
         .rules = rule("read@6#1", EAGAIN) + " " + rule("select#1", EINTR), .in0 = "abc", .in6 = "hello",
         .status = 5, .err = report("doit", "select() error", EINTR), .out1 = "", .out7 = "",
         .checks = {{fault::c_read, 6, 1}, {fault::c_select, total, 1}}},
        {.name = "SwallowByteByByte", .args = {"-qq", "-S", "hello"}, .rules = "read@0#1-5=max1",
         .in0 = "hello, world", .in6 = "", .status = 0, .err = "", .out1 = "", .out7 = ", world",
         .checks = {{fault::c_read, 0, 5, true}}, .waiting = true},
        {.name = "NoAllocationInLoopQuiet", .args = {"-qq", "-S", "hi", "-M", "g"}, .rules = "",
         .in0 = "hi" + bulk0, .in6 = bulk6, .status = 0, .err = "", .out1 = "g" + bulk6, .out7 = bulk0,
         .checks = {{fault::c_malloc, total, 1, true}}, .mallocsinloop = 0},
        {.name = "NoAllocationInLoopTraced", .args = {"-s", "hi"}, .rules = "", .in0 = bulk0,
         .in6 = "hi", .status = 0, .err = "", .out1 = std::nullopt, .out7 = bulk0,
         .checks = {{fault::c_malloc, total, 1, true}}, .out1has = "xfer: read 512\n",
         .mallocsinloop = 0},

        // The decision on a failed read is the read's own, whatever the trace
        // line printed after it does to errno; and the report shows the read's error.
        {.name = "EagainSurvivesTraceFlush", .args = {}, .rules = rule("read@0#2", EAGAIN), .in0 = "abc",
         .in6 = "", .status = 0, .err = "", .out1 = std::nullopt, .out7 = "abc",
         .checks = {{fault::c_read, 0, 3}}, .out1has = "xfer: read 3\nxfer: out of the loop, n = -1\n",
         .stdouterrno = EIO, .waiting = true},
        {.name = "ReadErrorSurvivesTraceFlush", .args = {}, .rules = rule("read@0#1", EIO), .in0 = "abc",
         .in6 = "", .status = 3, .err = report("doit", "read() error", EIO), .out1 = std::nullopt,
         .out7 = "", .out1has = "xfer: out of the loop, n = -1\n", .stdouterrno = ENOSPC,
         // Both inputs there at the first select, so that 0's pass comes
         // first: an end of 6 seen alone would close 1, and the trace with it.
         .waiting = true},
    };
}

class Faults : public testing::TestWithParam<faultcase> {};

TEST_P(Faults, ReportStatusAndOutputs)
{
    const faultcase& fc = GetParam();
    fault::countsfile file;
    harness::setup s;
    s.args = fc.args;
    s.env = fault::env(fc.rules, file, fc.stdouterrno);
    s.ignoresigpipe = fc.ignoresigpipe;
    if (fc.waiting) {
        s.preload0 = fc.in0;
        s.preload6 = fc.in6;
        s.ended0 = s.ended6 = true;
    }
    const harness::result r = fc.waiting ? harness::run(s) : harness::run(s, fc.in0, fc.in6);

    EXPECT_TRUE(ended(r, fc.status, fc.err));
    if (fc.out1) {
        EXPECT_EQ(harness::show(r.out1), harness::show(*fc.out1));
    }
    if (fc.out1has != nullptr) {
        EXPECT_NE(r.out1.find(fc.out1has), std::string::npos) << harness::show(r.out1);
    }
    EXPECT_EQ(harness::show(r.out7), harness::show(fc.out7));

    fault::counts c{};
    ASSERT_TRUE(fault::read(file, c)) << "the fault layer did not run";
    for (const countcheck& k : fc.checks) {
        const std::uint64_t got = fault::get(c, k.call, k.slot);
        const std::string what = std::string(fault::callnames[k.call]) + " on " +
                                 (k.slot == total ? std::string("any descriptor") : std::to_string(k.slot));
        if (k.atleast) {
            EXPECT_GE(got, k.want) << what;
        } else {
            EXPECT_EQ(got, k.want) << what;
        }
    }
    if (fc.mallocsinloop) {
        EXPECT_EQ(c.mallocsinloop, *fc.mallocsinloop) << "malloc calls once the relay loop had started";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(cases()),
                         rows::named{});

// Without rules the layer changes nothing and counts what a plain run does:
// the table's counts mean something only if this holds.
TEST(FaultLayer, CountsAPlainRun)
{
    fault::countsfile file;
    harness::setup s;
    s.args = {"-qq"};
    s.env = fault::env("", file);
    const harness::result r = harness::run(s, "abc", "xyz");
    ASSERT_TRUE(ended(r.st, 0));
    EXPECT_EQ(r.out7, "abc");
    EXPECT_EQ(r.out1, "xyz");
    fault::counts c{};
    ASSERT_TRUE(fault::read(file, c));
    // Each descriptor's mode is set once and given back once.
    for (const int fd : {0, 1, 6, 7}) {
        EXPECT_GE(fault::get(c, fault::c_getfl, fd), 2U) << fd;
        EXPECT_EQ(fault::get(c, fault::c_setfl, fd), 2U) << fd;
    }
    EXPECT_EQ(fault::get(c, fault::c_write, 7), 1U);
    EXPECT_EQ(fault::get(c, fault::c_write, 1), 1U);
    EXPECT_GE(fault::get(c, fault::c_select, total), 1U);
    EXPECT_GE(fault::get(c, fault::c_read, 0), 2U);
    EXPECT_GE(fault::get(c, fault::c_read, 6), 2U);
}

} // namespace
