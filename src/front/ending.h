#ifndef FARVIK_FRONT_ENDING_H
#define FARVIK_FRONT_ENDING_H

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "relay/relay.h"

// The lines farvik writes of its own at its edges (usage text, version
// lines, the report line) and the one way a run ends.

// Writes `len` bytes of farvik's own to `fd` through the one write, waiting
// for room at most the idle limit (without -t, as long as it takes, the
// ending signals let through). A line that cannot go out is dropped; the
// result says why. A SIGPIPE or SIGXFSZ that the write raised is taken back.
result say(int fd, const char* text, std::size_t len);

// Ends a run whose phase `phase` ended with `r` (ok included), the one way
// a run ends: writes the trace lines held, gives back every mode (once),
// then writes the report line of a failure on 2 and, with -r, the summary
// line of `n` (the run began at `startns` on the monotonic clock), and
// returns the exit status. These last lines wait for room together at most
// the idle limit from now. When an ending signal ended the run, or is
// pending (a broken pipe raised SIGPIPE), or comes while a last line waits,
// the held lines are written as far as they go without waiting, the summary
// line says the signal, and farvik dies by it (by one that comes while the
// summary line waits, with that line dropped).
int endrun(const char* phase, const result& r, const relaycounts& n, std::int64_t startns);

#endif
