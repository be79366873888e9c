#ifndef FARVIK_TESTS_FUZZ_LAYER_H
#define FARVIK_TESTS_FUZZ_LAYER_H

// A scripted stand-in for the descriptors 0, 1, 2, 6 and 7, for the capture
// file of -d, for the pipes
// farvik makes to splice through, and for the process's signals, reached by
// farvik through the linker's --wrap. Every read, write, send, splice, wait,
// pipe2, pipe fcntl and malloc takes its outcome from the next byte of a
// script; the layer checks each call against what a sound farvik may do at
// that point and aborts on the first that it may not. A piece held in a
// direction's own pipe is its waiting piece, as one in its buffer is. Once the script runs
// out, no signal comes, inputs end and outputs take everything, so a sound
// farvik always finishes.
//
// What each script byte makes of each call is in grammar.h.

#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace layer {

enum class outkind : std::uint8_t { socket, pipe, file, chardev };

// What fcntl does on a descriptor: works; refuses F_SETFL; fails F_GETFL;
// sets O_NONBLOCK once and refuses to set it again (a terminal).
enum class fcntlmode : std::uint8_t { works, nosetfl, nogetfl, setonce };

// Where the run stands: the init phase, the relay (selloop), main's ending.
enum class stage : std::uint8_t { init, relay, ending };

// The byte at `pos` of input `input`: never zero within the first
// `swallowlen` bytes (a command-line argument cannot hold one), any value
// past them, zero often.
std::uint8_t gen(int input, std::uint64_t pos, std::uint64_t swallowlen);

struct input {
    int fd;
    std::uint64_t swallowlen;  // the first bytes a swallow string must eat
    std::uint64_t corrupt;     // the swallow string's wrong byte; >= swallowlen: none
    std::uint64_t delivered;   // bytes read so far
    bool ended;                // a read returned 0
    const void* buf;           // where relayed reads go, once one was made
    int sameas;                // the output (index) that is the same TCP socket; -1: none
    std::uint64_t dropped;     // bytes read at the run's end and dropped
    bool endeddropped;         // it ended then: the run was over, nothing is passed on
};

struct output {
    int fd;
    int feeder;                // index of the input relayed here
    const char* greeting;      // null: no greeting
    std::uint64_t greetlen;
    std::uint64_t written;     // bytes taken so far, greeting included
    outkind kind;
    bool tcp;
    bool endasked;             // shutdown was tried: no relayed bytes from here on
    bool closed;
    std::int64_t unacked;      // what the last SIOCOUTQ said the kernel holds; -1: not asked
};

// farvik's own lines on 1 (trace) or 2 (trace with -E, the report line).
struct lines {
    outkind kind;              // for 1: that of the output
    bool atlinestart;          // nothing taken yet, or a whole line last
    bool broken;               // a write failed on it: a line may be cut
    bool reportseen;           // the report line began here
};

// A pipe farvik made for a direction that splices.
struct ownpipe {
    int end[2];                // the read and write ends' numbers; -1: closed (or lost to a failed lift)
    int low[2];                // a reserved number an end was handed at and that is not closed yet; -1: none
    int dir;                   // the direction: 0 from 0 to 7, 1 from 6 to 1
    std::uint64_t held;        // bytes spliced in and not on yet
    std::uint64_t capacity;
    bool sized;                // F_SETPIPE_SZ was asked
    bool refused;              // a splice of its direction was refused: it is drained and closed
    bool made;                 // pipe2 gave it
};

struct fdmode {
    int flags;
    bool tty;
    bool nodelay;
    fcntlmode fc;
    int setcount;              // F_SETFL calls that added O_NONBLOCK
};

struct signals {
    struct sigaction act[NSIG];   // the dispositions, as farvik set them
    sigset_t startmask;           // the mask farvik was started with
    sigset_t mask;                // the mask of the moment
    sigset_t pending;
    sigset_t early;               // guarded signals that arrived before main's ending
    sigset_t late;                // those that arrived in it
    int caught;                   // the last guarded signal whose handler ran; 0: none
    int soft;                     // a wait saw a guarded signal: selloop must return it
};

// The capture of -d: a regular file farvik opens at capturepath.
constexpr char capturepath[] = "/capture";

struct capture {
    bool on;                   // settings.capture is set
    int fails;                 // the errno its open fails with; 0: it opens
    bool atlow;                // it opens at 3, which farvik must move from
    bool existed;              // the file is there before farvik opens it
    bool triedcreate;          // an open with O_EXCL found it there
    bool created;              // farvik's open created it
    bool opened;
    int fd;                    // its number from 10 up; -1: none yet
    int low;                   // the low number it was handed at, open still; -1: none
    int flags;
    bool stopped;              // a write failed for good
    int err;                   // that write's errno
    bool closed;
    bool stopline;             // the line telling of the stop is due on 2
    bool told;                 // that line went out whole
    bool waitnext;             // its last look or write found no room on 2:
                               // the next look is its wait's
    bool afterstop;            // the stop line is over: the relay's next wait may
                               // run on a clock noted after it
    std::string lost;          // with stopped: the failed write's bytes, which end its chunk of a record
    bool resetting;            // the harness stops a capture left open: no script, no checks
    sigset_t raised;           // signals farvik's own writes raised (the capture's, its stop
                               // line's), not taken back yet
    std::string data;          // what it took
    std::string line;          // the stop line so far
};

struct world {
    const std::uint8_t* script;
    std::size_t length;
    std::size_t at;
    std::size_t steps;         // calls that consult the script
    stage where;
    input in[2];               // 0, 6
    output out[2];             // 7 (fed by 0), 1 (fed by 6)
    lines line[3];             // [1] and [2] used
    fdmode modes[8];
    fdmode initial[8];
    bool room[8];              // the last wait or look that asked found room here
    ownpipe pipes[2];
    int pipecalls;             // pipe2 calls, one per direction that may splice
    int splicers;              // directions that may splice, once the relay moved past choosing; -1 before
    std::uint32_t piece;
    bool endfirst;
    int tracefd;               // 1, 2, or -1 without trace lines
    bool jobshell;             // stops in a wait make blocking terminals blocking again
    std::int64_t limitns;      // 0: no idle limit
    std::int64_t now;          // the fake monotonic clock
    std::int64_t lastmove;     // when the layer last saw a byte or an end move
    bool clockstarted;         // the relay has read the clock: its idle clock runs
    bool relayended;           // an input ended after its swallow string
    bool acking;               // the run is over, and farvik waits for a peer's acknowledgement
    bool failed;               // a call was made to fail: the run must stop
    rcode want;                // the code that failure implies
    bool timedout;             // a wait ran out under the run's idle limit
    bool lookedout;            // a look out of time found nothing: a wait may have run out
    bool trouble2;             // in main's ending, a line on 2 may have been cut short
    signals sig;
    int died;                  // the signal that ended the process; 0: none
    std::jmp_buf* death;       // where a death goes, in main's ending
    capture cap;
};

extern world w;

// Puts the layer in front of the wrapped calls for this thread, or takes it
// away: other code (the fuzzer's own) always gets the real calls.
void activate(bool on);

// True while the layer stands in front of the wrapped calls.
bool activenow();

// At the relay's end: every direction that may splice asked for its pipe,
// and farvik closed every end of its own pipes.
void checkpipes();

// The bytes of input `i` read past its swallow string: those to relay.
std::uint64_t relayed(const input& i);

// The signal an arrival byte's low bits name (SIGRTMIN is known at run time).
int arrivalsignal(int index);

// True when farvik installed a handler for `sig` (other than SIGCONT's):
// then the signal ends the run through main.
bool guarded(int sig);

// Clears what the previous run's handlers noted in farvik's own state: the
// process starts with no signal caught.
void freshsignals();

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// With RELAY_LAYER_LOG in the environment, one line on standard error per
// call the layer answers: how a finding came about.
void logcall(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The next script byte for a call, past the arrivals that come before it:
// -1 once the script is spent. `wait` is the mask of a wait that sleeps, or
// null; `interrupted` is set when a handler ran during the call. `rest`, for
// a wait under a limit, is the time it has left, less the stops in it; a
// stop that uses it up sets `outlasted`.
int scripted(const sigset_t* wait, bool& interrupted, std::int64_t* rest, bool& outlasted);

// A signal arrives while `mask` holds (a wait's, or the mask of the
// moment): it is dropped, waits pending, or runs its handler (true) or its
// default action.
bool arrive(int sig, const sigset_t& mask);

// A signal the kernel raises on farvik's behalf (SIGPIPE, SIGXFSZ), with the
// mask of the moment.
void generate(int sig);

// Runs the handlers of the pending signals that `mask` lets in (as a wait
// that sleeps, or a change of the mask, would). True when one ran.
bool deliverpending(const sigset_t& mask);

// True when a pending signal other than those `mask` blocks would run a
// handler or end the process.
bool deliverable(const sigset_t& mask);

} // namespace layer

#endif
