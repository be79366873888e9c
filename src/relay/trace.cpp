#include "relay/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Room kept free in the stream's buffer: more than the longest trace line,
// so that a line never fills it and the stream never flushes by itself.
constexpr std::size_t linemax = 128;
constexpr std::size_t bufsize = 8192;

} // namespace

tracer tracestart(bool on)
{
    tracer t{on, false, 0};
    if (!on)
        return t;
    static char buf[bufsize];
    std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
    t.eachline = isatty(STDOUT_FILENO) != 0;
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
    const int n = std::vprintf(format, ap);
    va_end(ap);
    if (n > 0)
        t.held += static_cast<std::size_t>(n);
    if (t.eachline)
        traceflush(t);
}

void traceflush(tracer& t)
{
    if (t.held == 0)
        return;
    flushout();
    t.held = 0;
}

void flushout()
{
    const int saved = errno;
    // A flush cannot be resumed after EAGAIN, so it is made on a blocking
    // descriptor: it waits for room, as the relay waits for its outputs.
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    const bool toggled = flags != -1 && (flags & O_NONBLOCK) != 0 &&
                         fcntl(STDOUT_FILENO, F_SETFL, flags & ~O_NONBLOCK) != -1;
    std::fflush(stdout);
    if (toggled)
        fcntl(STDOUT_FILENO, F_SETFL, flags);
    errno = saved;
}
