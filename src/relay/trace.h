#ifndef FARVIK_RELAY_TRACE_H
#define FARVIK_RELAY_TRACE_H

#include <cstddef>

#include "front/result.h"
#include "relay/wait.h"

// Trace lines are farvik's own: they wait in one buffer and go out whole,
// written the way a greeting is (waiting for room when their descriptor is
// full, under the idle limit), when the buffer is nearly full, after each
// line on a terminal, before their descriptor is ended and when the run is
// over. Their descriptor's mode is never touched for them.
struct tracer {
    bool on;            // lines are printed
    int fd;             // where they go: 1, or 2 with -E
    bool eachline;      // fd is a terminal: each line goes out at once
    std::size_t held;   // bytes waiting in the buffer
    idleclock* clock;   // the idle limit that bounds their waits
    rcode stop;         // 11 once lines waited for room too long; else 0
};

// Starts the trace in `t`; with `on` false nothing is ever printed. `t` is
// the run's one trace: the lines it holds when a signal ends farvik are
// written then, as far as their descriptor takes them.
void tracestart(tracer& t, bool on, int fd, idleclock& c);

// Prints one trace line when the trace is on.
void tracef(tracer& t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes out the lines that wait. Lines that cannot be written (their
// descriptor is not open, say) are dropped; when the idle limit runs out
// first, the trace stops and `stop` is set. errno is kept.
void traceflush(tracer& t);

#endif
