#ifndef FARVIK_RELAY_TRACE_H
#define FARVIK_RELAY_TRACE_H

#include <cstddef>

// Trace lines go through the standard output stream, beside relayed bytes
// that are written to descriptor 1 directly. Descriptor 1 may be
// non-blocking, and a stream whose write fails with EAGAIN drops what it
// held; so the stream never writes on its own: lines wait in its buffer and
// go out whole, waiting for room, when it is nearly full, after each line on
// a terminal, before descriptor 1 is ended and when the run is over.
struct tracer {
    bool on;            // lines are printed
    bool eachline;      // descriptor 1 is a terminal: each line goes out at once
    std::size_t held;   // bytes waiting in the stream's buffer
};

// Starts the trace; with `on` false nothing is ever printed. Called once,
// before anything else is written to standard output.
tracer tracestart(bool on);

// Prints one trace line when the trace is on.
void tracef(tracer& t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes out the lines that wait, whole, waiting for room on descriptor 1
// when it is full. errno is kept.
void traceflush(tracer& t);

// The same for whatever the standard output stream holds, at the end of a
// run; errno is kept.
void flushout();

#endif
