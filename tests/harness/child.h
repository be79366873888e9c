#ifndef FARVIK_TESTS_HARNESS_CHILD_H
#define FARVIK_TESTS_HARNESS_CHILD_H

// The farvik under test (or another program) as a child process with its
// descriptors wired as a setup asks: started, waited for with a deadline,
// and released with everything it held whatever way the test ends.

#include <string>
#include <sys/types.h>
#include <vector>

#include "harness/wiring.h"

namespace harness {

// Every member has its default written out, so that a table row can hold a
// setup made with designated initializers that name only what it changes.
struct setup {
    std::vector<std::string> args = {};  // arguments after argv[0]
    wire fd0 = wire::pipe;
    wire fd1 = wire::pipe;
    wire fd6 = wire::pipe;
    wire fd7 = wire::pipe;
    bool ignoresigpipe = false;     // child starts with SIGPIPE ignored
    std::vector<std::string> env = {};  // extra NAME=value entries
    std::string program = {};           // empty: the farvik under test
    bool keepinputs = false;        // keep copies of the child's ends of 0 and 6
    bool keepoutputs = false;       // keep copies of the child's ends of 1 and 7
    // Bytes already waiting in input 0 / 6 when the child starts (at most
    // what the channel holds: 64 KiB for a pipe).
    std::string preload0 = {};
    std::string preload6 = {};
    // Input 0 / 6 already at its end (after any preload) when the child
    // starts, so that its first select sees it.
    bool ended0 = false;
    bool ended6 = false;
    // When above 0: SO_SNDBUF and SO_RCVBUF for both ends of every socket
    // made, to make a small buffer fill up quickly.
    int sockbuf = 0;
};

// Our ends. index: 0 -> writes to child's 0; 1 -> reads child's 1;
// 2 -> writes to child's 6; 3 -> reads child's 7. A shared socket appears at
// both of its indexes with the same number. -1 where the child's descriptor
// is closed.
//
// A child owns its process and our ends: when it goes away (a failed ASSERT
// returning early included) a process still running is killed with SIGKILL
// and reaped, and every end still open is closed. It moves, never copies;
// assigning to a child first releases what it held.
struct child {
    pid_t pid = -1;
    int to0 = -1;
    int from1 = -1;
    int to6 = -1;
    int from7 = -1;
    int err = -1;  // reads the child's stderr
    // With setup.keepinputs: the parent's copies of the child's descriptors 0
    // and 6 (same open file), to look at their flags after the run.
    int copy0 = -1;
    int copy6 = -1;
    // With setup.keepoutputs: the same for descriptors 1 and 7.
    int copy1 = -1;
    int copy7 = -1;

    child() = default;
    child(child&& other) noexcept;
    child& operator=(child&& other) noexcept;
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    ~child();
};

struct status {
    bool exited = false;   // normal exit; code is valid
    int code = -1;
    bool signaled = false; // killed by a signal; sig is valid
    int sig = 0;
    bool timedout = false; // had to be killed at the deadline
};

// Path of the binary under test.
const char* farvikpath();

// The words of the environment variable FARVIK_TEST_WRAPPER (split at
// blanks, no quoting), empty when it is unset or blank. start() runs the
// farvik under test (setup.program empty) as WRAPPER... FARVIKPATH ARGS...,
// the first word looked up in PATH, with the setup's environment, so that a
// tool such as valgrind runs every black-box case. Another program is never
// wrapped.
const std::vector<std::string>& wrapper();

// Starts the child; aborts the test program on a setup failure.
child start(const setup& s);

// Starts the child as start() does, on descriptors the caller made:
// theirs[i] becomes the child's 0, 1, 6 and 7 (-1: closed) and mine[i] are
// the caller's ends of them (one socket may stand at two places). The
// child's ends are closed here once it has them. The setup's wires,
// preloads and socket buffers are not used.
child startwith(const setup& s, const int theirs[4], const int mine[4]);

// Waits for the child to end, killing it after deadline_ms.
status wait(child& c, int deadline_ms = 10000);

// Kills (SIGKILL) and reaps the child if it has not been waited for, and
// closes every end of ours that is still open. A child's destructor does the
// same.
void release(child& c);

// True while the child has not ended (does not reap it).
bool running(const child& c);

} // namespace harness

#endif
