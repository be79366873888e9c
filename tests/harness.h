#ifndef FARVIK_TESTS_HARNESS_H
#define FARVIK_TESTS_HARNESS_H

// Black-box harness: starts the farvik binary with descriptors 0, 1, 6 and 7
// wired to pipes, socket pairs, loopback TCP sockets or a terminal (or left
// closed), drives them with deadlines and collects stdout bytes, stderr and
// the exit status or signal.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// How one of the child's descriptors 0, 1, 6, 7 is wired.
enum class wire {
    pipe,        // a pipe end of its own
    socketpair,  // an AF_UNIX stream socket of its own
    tcp,         // a connected loopback TCP socket of its own
    pty,         // a pseudo-terminal in raw mode: the child has the slave,
                 // we the master (the child's stdio then is line-buffered)
    shared,      // for 1: the same open socket as 0; for 7: the same as 6
    closed,      // not open in the child
};

// The wiring's name, for test names and failure messages.
const char* name(wire w);
void PrintTo(wire w, std::ostream* os);

struct setup {
    std::vector<std::string> args;  // arguments after argv[0]
    wire fd0 = wire::pipe;
    wire fd1 = wire::pipe;
    wire fd6 = wire::pipe;
    wire fd7 = wire::pipe;
    bool ignoresigpipe = false;     // child starts with SIGPIPE ignored
    std::vector<std::string> env;   // extra NAME=value entries
    std::string program;            // empty: the farvik under test
    bool keepinputs = false;        // keep copies of the child's ends of 0 and 6
    bool keepoutputs = false;       // keep copies of the child's ends of 1 and 7
    // Bytes already waiting in input 0 / 6 when the child starts (at most
    // what the channel holds: 64 KiB for a pipe).
    std::string preload0;
    std::string preload6;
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

// Writes all bytes to fd, waiting for room up to deadline_ms. Returns false
// on a write error or timeout.
bool send(int fd, const std::string& bytes, int deadline_ms = 5000);

// Reads until EOF, or until deadline_ms has passed; `eof` tells which.
std::string readall(int fd, int deadline_ms = 5000, bool* eof = nullptr);

// Reads exactly n bytes unless EOF or the deadline comes first.
std::string readn(int fd, std::size_t n, int deadline_ms = 5000);

// Reads until `needle` has been seen (returns all read so far, including
// what followed it in the same read), EOF or the deadline.
std::string readuntil(int fd, const std::string& needle, int deadline_ms = 5000);

// True when nothing is readable on fd within ms (EOF counts as readable).
bool quiet(int fd, int ms);

// Ends our writing side: shutdown(SHUT_WR) for sockets, close for pipes.
// For a pipe the number is set to -1 (and so is its shared twin in c).
void endinput(child& c, int& fd);

// Waits for the child to end, killing it after deadline_ms.
status wait(child& c, int deadline_ms = 10000);

// Kills (SIGKILL) and reaps the child if it has not been waited for, and
// closes every end of ours that is still open. A child's destructor does the
// same.
void release(child& c);

// Everything one whole run produced.
struct result {
    std::string out1;  // bytes on the child's descriptor 1
    std::string out7;  // bytes on the child's descriptor 7
    std::string err;   // stderr
    status st;
    bool complete = false;  // collect: every input out, and 1, 7 and
                            // stderr at their end, within the deadline
    int writeerr = 0;       // errno of a failed write into 0 or 6 (the child
                            // had gone or shut its side), else 0
};

// Starts the child, writes in0 then ends input 0, writes in6 then ends input
// 6 (each only where wired), reads 1, 7 and stderr to their ends, waits.
result run(const setup& s, const std::string& in0 = "", const std::string& in6 = "",
           int deadline_ms = 10000);

// True when the open file behind fd has O_NONBLOCK set.
bool nonblocking(int fd);

// Random bytes from a seeded generator.
std::string randombytes(std::size_t n, unsigned seed);

// How the feed/drain engine (collect) writes the inputs and reads the
// outputs. The default writes as much as fits, up to 64 KiB at a time, and
// reads whatever is there.
struct traffic {
    unsigned seed = 1;               // one generator for every random choice
    // Writes into 0 and 6.
    std::size_t maxpiece = 65536;    // a write carries at most this many bytes
    bool randompieces = false;       // each write 1..maxpiece bytes at random
    int maxpause_us = 0;             // after each write that input rests a
                                     // random 0..maxpause_us
    // Reads of 1 and 7: a slow output is read a random 1..maxread bytes at a
    // time and rests pause_us after every pauseevery-th read, so that a fast
    // writer finds the channel full; the others are read as they come.
    bool slow1 = false;
    bool slow7 = false;
    std::size_t maxread = 65536;
    int pauseevery = 1;
    int pause_us = 0;
};

// Random pieces with random pauses into both inputs, and both outputs read
// in random pieces that each rest readpause_us.
traffic uneven(unsigned seed, std::size_t maxpiece, int maxpause_us, std::size_t maxread,
               int readpause_us = 0);

// The older way to ask for slow reads, kept for the tests that use it: the
// outputs flagged are read 1..maxread bytes at a time, with a rest of
// pause_us after every `pauseevery` reads.
struct pace {
    bool slow1 = false;
    bool slow7 = false;
    std::size_t maxread = 4096;
    int pauseevery = 8;
    int pause_us = 1000;
    unsigned seed = 1;
};

// What a pace asks for, as traffic.
traffic paced(const pace& p);

// Called by collect after every read from 1 or 7 with what has arrived so
// far; it may read more of the outputs itself and append it.
using progressfn = std::function<void(result&)>;

// The feed/drain engine, for a child already started: feeds in0 and in6
// (each then ended, where wired) while it reads 1, 7 and stderr, until
// every input is out and every output has ended, or deadline_ms has passed;
// then waits for the child with what is left of the deadline. Leaves our
// ends open (release() closes them), so that for instance copy0/copy6 can
// still be looked at.
result collect(child& c, const std::string& in0, const std::string& in6, const traffic& t,
               const progressfn& progress = {}, int deadline_ms = 10000);

// The same with the default traffic, or the one a pace asks for.
result collect(child& c, const std::string& in0 = "", const std::string& in6 = "",
               int deadline_ms = 10000, const pace* slow = nullptr);

// What the child has not read yet of the bytes written into fd: for a pipe
// the byte count, for an AF_UNIX socket the buffer memory they hold (0 once
// all is read); -1 when that cannot be told.
int unread(int fd);

// Waits until the child has read every byte we wrote into fd (a pipe or an
// AF_UNIX socket), up to deadline_ms. Returns false at the deadline.
bool drained(int fd, int deadline_ms = 5000);

// Closes our TCP end fd with SO_LINGER 0, so that the child's side gets a
// reset; sets fd (and its shared twin in c) to -1.
void reset(child& c, int& fd);

// Closes our end fd entirely; sets fd (and its shared twin in c) to -1.
void closeend(child& c, int& fd);

// True while the child has not ended (does not reap it).
bool running(const child& c);

// Prints bytes readably for failure messages (escapes, length-limited).
std::string show(const std::string& bytes);

} // namespace harness

#endif
