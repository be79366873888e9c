#ifndef FARVIK_TESTS_HARNESS_WIRING_H
#define FARVIK_TESTS_HARNESS_WIRING_H

// The channels behind the child's descriptors 0, 1, 6 and 7, and what a test
// does with its own end of one besides reading and writing: end it, reset
// it, close it, and ask how much of it the child has read.

#include <iosfwd>

namespace harness {

// How one of the child's descriptors 0, 1, 6, 7 is wired.
enum class wire {
    pipe,        // a pipe end of its own
    socketpair,  // an AF_UNIX stream socket of its own
    tcp,         // a connected loopback TCP socket of its own
    tcp6,        // the same over IPv6 (::1)
    pty,         // a pseudo-terminal in raw mode: the child has the slave,
                 // we the master (farvik then writes each trace line at once)
    shared,      // for 1: the same open socket as 0; for 7: the same as 6
    closed,      // not open in the child
};

// The wiring's name, for test names and failure messages.
const char* name(wire w);
void PrintTo(wire w, std::ostream* os);

struct child;

// Ends our writing side: shutdown(SHUT_WR) for sockets, close for pipes.
// For a pipe the number is set to -1 (and so is its shared twin in c).
void endinput(child& c, int& fd);

// Closes our TCP end fd with SO_LINGER 0, so that the child's side gets a
// reset; sets fd (and its shared twin in c) to -1.
void reset(child& c, int& fd);

// Closes our end fd entirely; sets fd (and its shared twin in c) to -1.
void closeend(child& c, int& fd);

// What the child has not read yet of the bytes written into fd: for a pipe
// the byte count, for an AF_UNIX socket the buffer memory they hold (0 once
// all is read); -1 when that cannot be told.
int unread(int fd);

// Waits until the child has read every byte we wrote into fd (a pipe or an
// AF_UNIX socket), up to deadline_ms. Returns false at the deadline.
bool drained(int fd, int deadline_ms = 5000);

// True when the open file behind fd has O_NONBLOCK set.
bool nonblocking(int fd);

} // namespace harness

#endif
