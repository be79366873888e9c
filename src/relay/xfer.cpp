#include "relay/xfer.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "relay/capture.h"
#include "relay/crlf.h"
#include "relay/fdpair.h"
#include "relay/modes.h"
#include "relay/pcap.h"
#include "relay/splice.h"
#include "relay/trace.h"

namespace {

// Writes what waits of the piece as far as the output takes it now. A piece
// that filled its read has more behind it: on TCP the kernel may hold it to
// fill a segment, until a piece that did not fill its read, or the push at
// the end of the pass, sends what it holds.
result putpiece(direction& d, bool more)
{
    const ssize_t n = writesome(d.out, d.buf + d.off, d.waiting, more);
    if (n == -1 && !full(errno))
        return fail(RC_WRITE);
    if (n > 0) {
        capturerecord(d.out.fd == dstpair.out ? "0>7" : "6>1", d.buf + d.off, static_cast<std::size_t>(n));
        if (d.out.fd == dstpair.out)
            pcaplocal(d.buf + d.off, static_cast<std::size_t>(n));
        d.off += static_cast<std::size_t>(n);
        d.waiting -= static_cast<std::size_t>(n);
        d.sent += static_cast<std::uint64_t>(n);
        moving(d);
    }
    d.state = d.waiting != 0 ? phase::waiting : phase::reading;
    if (d.waiting != 0)
        tracef("xfer: wait %d\n", static_cast<int>(d.waiting));
    return ok;
}

// A job-control shell makes its terminal blocking again while farvik is
// stopped, which may happen within a pass too (a trace line waiting for
// room): a terminal is made non-blocking again before each read.
ssize_t readpiece(direction& d, char* into)
{
    if (d.interm)
        setnonblock(d.in);
    return read(d.in, into, d.piece);
}

result pass(direction& d)
{
    if (d.splicing) {
        const result r = splicepass(d);
        // Still splicing, or the pass is over; else the kernel has just
        // refused, and the rest of the pass reads and writes.
        if (d.splicing || !succeeded(r))
            return r;
    }
    if (d.state == phase::waiting) {
        const result r = putpiece(d, false);
        if (!succeeded(r) || d.state == phase::waiting)
            return r;
    }
    if (d.draining)
        return failwith(RC_EOF, 0);

    const std::size_t bound = std::max(passbytes, d.piece);
    std::size_t taken = 0;
    ssize_t n = 0;
    // With -C the piece is read into the upper half and converted into the
    // lower one.
    char* into = d.crlf ? d.buf + d.piece : d.buf;
    while ((n = readpiece(d, into)) > 0) {
        moving(d);
        tracef("xfer: read %d\n", static_cast<int>(n));
        const auto got = static_cast<std::size_t>(n);
        if (d.in == dstpair.in)
            pcappeer(into, got);
        d.off = 0;
        d.waiting = d.crlf ? tocrlf(d.buf, into, got, d.lastcr) : got;
        taken += got;
        const result r = putpiece(d, got == d.piece);
        if (!succeeded(r) || d.state == phase::waiting)
            return r;
        if (taken >= bound)
            break;
    }
    return passend(d, n, n == -1 ? fail(RC_READ) : ok);
}

} // namespace

result passend(direction& d, ssize_t n, const result& readr)
{
    if (n == 0)
        moving(d);
    tracef("xfer: out of the loop, n = %d\n", static_cast<int>(n));
    if (n > 0)
        return ok;
    if (n == 0)
        return failwith(RC_EOF, 0);
    if (full(readr.err))
        return ok;
    return readr;
}

void moving(direction& d)
{
    if (d.clock != nullptr)
        moved(*d.clock);
}

direction newdirection(std::int32_t in, const output& out, char* buf, std::size_t piece, bool crlf)
{
    return {in, out, phase::reading, false, isatty(in) != 0, crlf, false, false, -1, -1, nullptr, buf, piece, 0, 0, 0};
}

result xfer(direction& d)
{
    tracef("xfer, in = %d, out = %d\n", d.in, d.out.fd);
    const result r = pass(d);
    push(d.out);
    return r;
}
