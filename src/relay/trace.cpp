/*
 * Formats trace lines into one static buffer and writes them out in batches. tracestart must run
 * first, since it sets the output and the clock that flush uses. A timeout or ending signal during
 * a flush switches the trace off, and tracef then does nothing; other write failures just drop the
 * lines.
 */
#include "relay/trace.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "relay/output.h"

namespace {

// Room kept free in the buffer: more than the longest trace line.
constexpr std::size_t linemax = 128;
constexpr std::size_t bufsize = 8192;

struct tracestate {
    bool on;
    output out;
    bool eachline;        // a terminal: each line goes out at once
    idleclock* clock;
    int cutfd;
    std::size_t held;
    char buf[bufsize];
};

tracestate t{false, {}, false, nullptr, -1, 0, {}};

// Whatever did not go out is dropped. With 50 bytes held and 30 sent, the descriptor is noted as
// cut unless byte 30 ended a line.
void wrote(std::uint64_t sent)
{
    if (sent != 0 && sent < t.held && t.buf[sent - 1] != '\n')
        t.cutfd = t.out.fd;
    t.held = 0;
}

result flush()
{
    if (t.held == 0)
        return ok;
    std::uint64_t sent = 0;
    const result r = sendall(t.out, t.buf, t.held, *t.clock, &sent);
    wrote(sent);
    if (r.code == RC_TIMEOUT || r.code == RC_SIGNAL) {
        t.on = false;
        return r;
    }
    return ok;
}

} // namespace

void tracestart(bool on, int fd, idleclock& c)
{
    t.on = on;
    t.clock = &c;
    t.held = 0;
    t.cutfd = -1;
    if (on) {
        t.out = linesoutput(fd);
        t.eachline = isatty(fd) != 0;
    }
}

// A printf-style wrapper; the format attribute in the header checks its calls.
// NOLINTNEXTLINE(cert-dcl50-cpp)
result tracef(const char* format, ...)
{
    if (!t.on)
        return ok;
    // With 8065 bytes held, 8065 + 128 passes 8192, so the buffer is flushed first.
    if (t.held + linemax > bufsize) {
        const result r = flush();
        if (!t.on)
            return r;
    }
    std::va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(t.buf + t.held, bufsize - t.held, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted: with 128 bytes left and n at 200, only 127 count,
    // since the last holds the terminating null.
    if (n > 0)
        t.held += static_cast<std::size_t>(n) < bufsize - t.held ? static_cast<std::size_t>(n)
                                                                 : bufsize - t.held - 1;
    return t.eachline ? flush() : ok;
}

int tracefd() { return t.on ? t.out.fd : -1; }

bool traceheld() { return t.on && t.held != 0; }

result traceflush()
{
    if (!t.on)
        return ok;
    return flush();
}

result tracefinal(idleclock& c)
{
    // flush dereferences this pointer, so once it is cleared below, held lines cannot be flushed
    // without a new tracestart.
    t.clock = &c;
    const result r = traceflush();
    t.clock = nullptr;
    return r;
}

void tracerescue()
{
    if (t.held == 0)
        return;
    const char* p = t.buf;
    std::size_t left = t.held;
    while (left != 0) {
        const onewrite w = writesome(t.out, p, left, false);
        // Stopping at the first write that takes nothing means no clock is needed here.
        if (w.n <= 0)
            break;
        p += w.n;
        left -= static_cast<std::size_t>(w.n);
    }
    wrote(static_cast<std::uint64_t>(p - t.buf));
    t.on = false;
}

void tracestop()
{
    t.on = false;
    t.held = 0;
}

int tracecutfd() { return t.cutfd; }
