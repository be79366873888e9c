#ifndef FARVIK_RELAY_TRACE_H
#define FARVIK_RELAY_TRACE_H

#include "base/result.h"
#include "relay/wait.h"

// Trace lines are farvik's own: they wait in one buffer and go out whole,
// written like every other byte (waiting for room when their descriptor is
// full, under the idle limit): when the buffer is nearly full, after each
// line on a terminal, before farvik waits for its descriptors, before their
// descriptor is ended and when the run is over. Their descriptor's mode is
// never touched for them. The trace is one per run, with its own state.

// Starts the trace on `fd` (1, or 2 with -E); with `on` false nothing is
// ever printed. Its waits run under the idle clock `c`.
void tracestart(bool on, int fd, idleclock& c);

// Prints one trace line when the trace is on. ok, or, when a flush the line
// called for (a nearly full buffer, a terminal) ran out of the idle limit
// or met an ending signal, that result: the trace has stopped then, and the
// caller ends the run with it.
[[nodiscard]] result tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The descriptor the lines go to, or -1 when the trace is off.
int tracefd();

// True when lines wait in the buffer.
bool traceheld();

// Writes out the lines that wait. Lines that cannot be written (their
// descriptor is not open, say) are dropped. When the idle limit runs out
// first, or an ending signal arrives, the trace stops and that result is
// returned.
result traceflush();

// At the end of the run: writes out the lines that wait, under the clock
// `c` of the last lines. ok, or the result that stopped them; the lines are
// dropped then.
result tracefinal(idleclock& c);

// At a signal's end: writes the lines that wait as far as their descriptor
// takes them without waiting (a regular file takes them all).
void tracerescue();

// No more lines: their descriptor has ended.
void tracestop();

// The descriptor on which a line went out cut (part of it written, the rest
// dropped), so that the next text written there would continue it; or -1.
int tracecutfd();

#endif
