#include "relay/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "relay/sendall.h"

namespace {

// Room kept free in the buffer: more than the longest trace line.
constexpr std::size_t linemax = 128;
constexpr std::size_t bufsize = 8192;
char buf[bufsize];

} // namespace

tracer tracestart(bool on, int fd, idleclock& c)
{
    tracer t{on, fd, false, 0, &c, RC_OK};
    if (on)
        t.eachline = isatty(fd) != 0;
    return t;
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
