#include "relay/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "relay/sendall.h"
#include "relay/signals.h"

namespace {

// Room kept free in the buffer: more than the longest trace line.
constexpr std::size_t linemax = 128;
constexpr std::size_t bufsize = 8192;
char buf[bufsize];
tracer* active = nullptr;

// Last words before a signal ends farvik: as much as goes out without
// waiting, whatever the descriptor's mode.
void rescue()
{
    if (active == nullptr)
        return;
    const char* p = buf;
    std::size_t left = active->held;
    while (left != 0) {
        const ssize_t n = writesome(active->fd, p, left, true);
        if (n <= 0)
            break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    active->held = 0;
}

} // namespace

void tracestart(tracer& t, bool on, int fd, idleclock& c)
{
    t = {on, fd, false, 0, &c, RC_OK};
    if (on)
        t.eachline = isatty(fd) != 0;
    active = &t;
    atending(rescue);
}

// A printf-style wrapper; the format attribute in the header checks its calls.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void tracef(tracer& t, const char* format, ...)
{
    if (!t.on)
        return;
    if (t.held + linemax > bufsize)
        traceflush(t);
    std::va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf + t.held, bufsize - t.held, format, ap);
    va_end(ap);
    if (n > 0)
        t.held += static_cast<std::size_t>(n) < bufsize - t.held ? static_cast<std::size_t>(n)
                                                                 : bufsize - t.held - 1;
    if (t.eachline)
        traceflush(t);
}

void traceflush(tracer& t)
{
    if (t.held == 0)
        return;
    const int saved = errno;
    if (sendall(t.fd, buf, t.held, *t.clock) == RC_TIMEOUT) {
        t.stop = RC_TIMEOUT;
        t.on = false;
    }
    t.held = 0;
    errno = saved;
}
