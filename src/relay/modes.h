#ifndef FARVIK_RELAY_MODES_H
#define FARVIK_RELAY_MODES_H

#include <cstdint>

#include "base/result.h"

// What farvik changes on the descriptors it is handed, and gives back. It
// makes its inputs non-blocking for the whole run and its outputs while it
// relays, and switches Nagle's algorithm off on TCP outputs and, with -K,
// keep-alive on on TCP sockets. It remembers
// each change, so that the launcher and the rest of a pipeline get their
// open files back as they handed them over.

// Adds O_NONBLOCK to the file status flags of `fd` and remembers that it did;
// a descriptor that is non-blocking already is left alone. Returns 0, 7 when
// the flags cannot be read (nothing changed) or 8 when they cannot be set.
rcode setnonblock(std::int32_t fd);

// A job-control shell makes its terminal blocking again while farvik is
// stopped, which may happen at any wait, within a pass too (a trace line
// waiting for room), and a read or write would then wait in the kernel:
// before each one on a `terminal`, `fd` is made non-blocking again.
// Nothing for another descriptor.
void renonblock(std::int32_t fd, bool terminal);

// True when `fd` is a TCP socket; then TCP_NODELAY is on, and remembered
// when farvik switched it on.
bool setnodelay(std::int32_t fd);

// When `fd` is a TCP socket, switches keep-alive on with its probes
// `seconds` after the connection went quiet, every ceil(seconds / 3)
// seconds after that, and 3 of them unanswered before the connection is
// given up (a read then fails with ETIMEDOUT): a peer that vanished is
// found within about twice `seconds`. Remembers the socket's old settings.
// Anything else, and what a system lacks of these, is left as it is.
void setkeepalive(std::int32_t fd, std::uint32_t seconds);

// Gives back what was changed on `fd` alone; for a descriptor about to be
// closed.
void restorefd(std::int32_t fd);

// Gives back every change, latest first (two descriptors may share one open
// file), and forgets them.
void restoreall();

#endif
