#include "relay/xfer.h"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay/capture.h"
#include "relay/fdpair.h"
#include "relay/sendall.h"
#include "relay/signals.h"

namespace {

ssize_t writeout(const direction& d, bool more)
{
    const char* p = d.buf + d.off;
    if (d.tcp) {
        // With Nagle off, each write would go out as a packet of its own. A
        // piece that filled its read has more behind it: the kernel may hold
        // it to fill a segment, until a piece that did not fill its read,
        // or the push at the end of the pass, sends what it holds.
#ifdef MSG_MORE
        return send(d.out, p, d.waiting, more ? MSG_MORE : 0);
#else
        (void)more;
#endif
    }
    return writesome(d.out, p, d.waiting, d.blocking);
}

// Writes what waits of the piece as far as the output takes it now.
rcode putpiece(direction& d, tracer& t, bool more)
{
    const ssize_t n = writeout(d, more);
    if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK) {
        endifsignalled();
        return RC_WRITE;
    }
    if (n > 0) {
        capturerecord(d.out == dstpair.out ? "0>7" : "6>1", d.buf + d.off, static_cast<std::size_t>(n));
        d.off += static_cast<std::size_t>(n);
        d.waiting -= static_cast<std::size_t>(n);
        d.moved = true;
        d.corked = more;
    }
    d.state = d.waiting != 0 ? phase::waiting : phase::reading;
    if (d.waiting != 0)
        tracef(t, "xfer: wait %d\n", static_cast<int>(d.waiting));
    return RC_OK;
}

// Setting TCP_NODELAY again sends whatever the kernel holds back.
void push(direction& d)
{
    if (!d.corked)
        return;
    const int on = 1;
    setsockopt(d.out, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    d.corked = false;
}

rcode pass(direction& d, tracer& t)
{
    if (d.state == phase::waiting) {
        const rcode code = putpiece(d, t, false);
        if (code != RC_OK || d.state == phase::waiting)
            return code;
    }

    const std::size_t bound = std::max(passbytes, d.piece);
    std::size_t taken = 0;
    ssize_t n = 0;
    while ((n = read(d.in, d.buf, d.piece)) > 0) {
        tracef(t, "xfer: read %d\n", static_cast<int>(n));
        d.moved = true;
        d.off = 0;
        d.waiting = static_cast<std::size_t>(n);
        taken += d.waiting;
        const rcode code = putpiece(d, t, d.waiting == d.piece);
        if (code != RC_OK || d.state == phase::waiting)
            return code;
        if (taken >= bound)
            break;
    }

    // The trace line may change errno; decide on the read's own error and
    // leave it for the report.
    const int readerr = errno;
    tracef(t, "xfer: out of the loop, n = %d\n", static_cast<int>(n));
    if (n > 0)
        return RC_OK;
    if (n == 0) {
        d.moved = true;
        return RC_EOF;
    }
    errno = readerr;
    if (readerr == EAGAIN || readerr == EWOULDBLOCK)
        return RC_OK;
    return RC_READ;
}

} // namespace

direction newdirection(std::int32_t in, std::int32_t out, char* buf, std::size_t piece)
{
    return {in, out, phase::reading, false, false, false, false, false, buf, piece, 0, 0};
}

rcode xfer(direction& d, tracer& t)
{
    tracef(t, "xfer, in = %d, out = %d\n", d.in, d.out);
    d.moved = false;
    const rcode code = pass(d, t);
    if (d.tcp) {
        const int saved = errno;
        push(d);
        errno = saved;
    }
    return code;
}

rcode putwaiting(direction& d, tracer& t)
{
    if (d.state != phase::waiting)
        return RC_OK;
    const rcode code = putpiece(d, t, false);
    if (d.tcp)
        push(d);
    return code;
}
