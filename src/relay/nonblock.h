#ifndef FARVIK_RELAY_NONBLOCK_H
#define FARVIK_RELAY_NONBLOCK_H

#include <cstdint>

#include "front/result.h"

// Descriptor modes. farvik makes its inputs non-blocking for the whole run
// and its outputs while it relays. It remembers each descriptor to which it
// added O_NONBLOCK, so that the launcher and the rest of a pipeline get
// their open files back as they handed them over.

// Adds O_NONBLOCK to the file status flags of `fd` and remembers that it did;
// a descriptor that is non-blocking already is left alone. Returns 0, 7 when
// the flags cannot be read (nothing changed) or 8 when they cannot be set.
rcode setnonblock(std::int32_t fd);

// Takes back the O_NONBLOCK that setnonblock added to `fd`, if it did; for a
// descriptor about to be closed.
void restoremode(std::int32_t fd);

// Takes back every O_NONBLOCK that setnonblock added, latest first (two
// descriptors may share one open file). Async-signal-safe.
void restoremodes();

// From here until the process ends, SIGINT, SIGTERM, SIGHUP and SIGPIPE
// first restore the modes and then end the process by that same signal. A
// signal that is ignored stays ignored.
void guardmodes();

#endif
