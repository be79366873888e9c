#include "relay/xfer.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Writes what waits of the piece as far as the output takes it now.
rcode putpiece(direction& d, tracer& t)
{
    const ssize_t n = write(d.out, d.buf + d.off, d.waiting);
    if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK)
        return RC_WRITE;
    if (n > 0) {
        d.off += static_cast<std::size_t>(n);
        d.waiting -= static_cast<std::size_t>(n);
    }
    if (d.waiting != 0)
        tracef(t, "xfer: wait %d\n", static_cast<int>(d.waiting));
    return RC_OK;
}

} // namespace

rcode xfer(direction& d, tracer& t)
{
    tracef(t, "xfer, in = %d, out = %d\n", d.in, d.out);

    if (d.waiting != 0) {
        const rcode code = putpiece(d, t);
        if (code != RC_OK || d.waiting != 0)
            return code;
    }

    ssize_t n = 0;
    while ((n = read(d.in, d.buf, d.piece)) > 0) {
        tracef(t, "xfer: read %d\n", static_cast<int>(n));
        d.off = 0;
        d.waiting = static_cast<std::size_t>(n);
        const rcode code = putpiece(d, t);
        if (code != RC_OK || d.waiting != 0)
            return code;
    }

    // The trace line may flush stdout and change errno; decide on the read's
    // own error and leave it for the report.
    const int readerr = errno;
    tracef(t, "xfer: out of the loop, n = %d\n", static_cast<int>(n));
    if (n == 0)
        return RC_EOF;
    errno = readerr;
    if (readerr == EAGAIN || readerr == EWOULDBLOCK)
        return RC_OK;
    return RC_READ;
}
