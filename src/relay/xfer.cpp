#include "relay/xfer.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "relay/budget.h"
#include "relay/capture.h"
#include "relay/crlf.h"
#include "relay/fdpair.h"
#include "relay/modes.h"
#include "relay/pcap.h"
#include "relay/trace.h"

namespace {

// --- The filters: the one point of the pass where a piece's bytes are
// looked at or changed. They see the pieces in the buffer: copied ones, and
// with -w alone spliced ones that the tap gave back (chooseway lets no other
// direction splice whose bytes a filter looks at).

// Where a copied piece is read to: with -C the upper half of the buffer, so
// that it is converted into the lower one.
char* readplace(const direction& d) { return d.crlf ? d.buf + d.piece : d.buf; }

// A spliced piece of `got` bytes, in the pipe, is teed into the tap and
// read from there into the buffer. False when the tap did not give it back
// whole.
bool tapped(direction& d, std::size_t got)
{
    const ssize_t n = teeto(d.pipe, d.tap, got);
    return n == static_cast<ssize_t>(got) && read(d.tap.rd, d.buf, got) == n;
}

// A piece of `got` bytes was just taken (with copying, at readplace): the
// pcap of -w records each read of 6, and -C converts the piece, the bytes
// that then wait to be given. A spliced piece is seen through the tap, if
// the direction has one; where the tap fails, the direction copies from
// now on, its piece read back from the pipe. Returns ok, 4 when that pipe
// cannot be read, or an ending signal that came while a record waited for
// room.
result filtertaken(direction& d, std::size_t got)
{
    d.off = 0;
    d.waiting = got;
    if (d.how == way::splice && inbuffer(d) && !tapped(d, got)) {
        if (const result r = stopsplicing(d); !succeeded(r))
            return r;
    }
    if (!inbuffer(d))
        return ok;
    if (d.in == dstpair.in) {
        const result r = pcappeer(readplace(d), got);
        if (!succeeded(r))
            return r;
    }
    if (d.crlf)
        d.waiting = tocrlf(d.buf, readplace(d), got, d.lastcr);
    return ok;
}

// The most that the next give may take: all that waits, or under a rate cap
// only what its bucket holds (0 when it is empty). What is held back waits
// as the rest of a piece the output could not take does.
std::size_t givable(direction& d) { return budgetnow(d, d.waiting); }

// `n` bytes at `p` were just given (from the buffer): the capture of -d records
// each write, and the pcap of -w each write to 7. Returns ok, or an ending
// signal that came while a record waited for room.
result filtergiven(const direction& d, const char* p, std::size_t n)
{
    const bool to7 = d.out.fd == dstpair.out;
    const result r = capturerecord(to7 ? "0>7" : "6>1", p, n);
    if (!succeeded(r) || !to7)
        return r;
    return pcaplocal(p, n);
}

// --- Taking and giving, by either way.

// Takes the next piece, of at most d.piece bytes, from the input: read to
// readplace, or spliced into the pipe (which is empty: a piece goes in only
// once the last one is out). Returns what the read or splice returned. When
// the kernel refuses to splice the input, the direction copies for good and
// this same take reads.
ssize_t take(direction& d)
{
    if (d.how == way::splice) {
        const ssize_t n = splicein(d.in, d.pipe, d.piece);
        if (n != -1 || !refused(errno))
            return n;
        stopsplicing(d);
    }
    renonblock(d.in, d.interm);
    return read(d.in, readplace(d), d.piece);
}

// Gives what waits as far as the output takes it now. `more`: another piece
// follows at once, and on TCP the kernel may hold these bytes to fill a
// segment (until a give without it, or the push at the end of the pass).
// When the kernel refuses to splice to the output, the direction copies for
// good, with what its pipe held waiting in its buffer, and this give writes
// that. Under a rate cap it gives at most what givable allows. Returns ok
// (bytes may still wait) or the failure.
result give(direction& d, bool more)
{
    // When the cap lets nothing go now, no call is made and all of it
    // waits; a give of part of what waits has nothing behind it at once.
    const std::size_t len = givable(d);
    const bool hint = more && len == d.waiting;
    onewrite w{0, 0};
    if (len != 0 && d.how == way::splice) {
        w = splicesome(d.out, d.pipe, len, hint);
        if (w.n == -1 && refused(w.err)) {
            const result r = stopsplicing(d);
            if (!succeeded(r) || d.waiting == 0)
                return r;
        }
    }
    if (len != 0 && d.how == way::copy)
        w = writesome(d.out, d.buf + d.off, std::min(len, d.waiting), hint);
    if (w.n == -1 && !full(w.err))
        return failwith(RC_WRITE, w.err);
    result filtered = ok;
    if (w.n > 0) {
        const auto put = static_cast<std::size_t>(w.n);
        // The bytes moved when they were written: a capture's wait for room
        // and its stop line after it are no move of the relay's.
        moving(d);
        budgetspent(d, put);
        if (inbuffer(d)) {
            filtered = filtergiven(d, d.buf + d.off, put);
            d.off += put;
        }
        d.waiting -= put;
        d.sent += put;
    }
    aftergive(d);
    if (!succeeded(filtered))
        return filtered;
    if (d.waiting != 0)
        return tracef("xfer: wait %d\n", static_cast<int>(d.waiting));
    return ok;
}

// --- The pass.

std::size_t passbound(const direction& d)
{
    return std::max(d.how == way::splice ? splicepassbytes : passbytes, d.piece);
}

// How a pass ends after its last take returned `n`, with `taker` the failure
// of that take when n is -1: its trace line, and ok (cut short, or nothing
// more for now), 6 (the input ended) or the take's failure.
result passend(direction& d, ssize_t n, const result& taker)
{
    if (n == 0)
        moving(d);
    const result t = tracef("xfer: out of the loop, n = %d\n", static_cast<int>(n));
    // A failed take came first: it is the run's failure, not the line's.
    if (n == -1 && !full(taker.err))
        return taker;
    if (!succeeded(t))
        return t;
    if (n == 0)
        return failwith(RC_EOF, 0);
    return ok;
}

result pass(direction& d)
{
    if (givesnext(d)) {
        const result r = give(d, false);
        if (!succeeded(r) || d.waiting != 0)
            return r;
        if (d.state == phase::draining)
            return failwith(RC_EOF, 0);
    }

    const std::size_t bound = passbound(d);
    std::size_t taken = 0;
    ssize_t n = 0;
    while ((n = take(d)) > 0) {
        // Noted before the line that tells of it, which may wait for room.
        moving(d);
        // A line out of time ends the run, once the piece it tells of has
        // been given as far as the output takes it.
        const result t = tracef("xfer: read %d\n", static_cast<int>(n));
        const auto got = static_cast<std::size_t>(n);
        taken += got;
        if (const result f = filtertaken(d, got); !succeeded(f))
            return f;
        // A piece that filled its take has more behind it. The last piece
        // of a pass goes without the hint: the push at the end of the pass
        // would send it at once, for one more call.
        const result r = give(d, got == d.piece && taken < bound && succeeded(t));
        if (!succeeded(r))
            return r;
        if (!succeeded(t) || d.waiting != 0)
            return t;
        if (taken >= bound)
            break;
    }
    return passend(d, n, n == -1 ? fail(RC_READ) : ok);
}

} // namespace

result xfer(direction& d)
{
    if (const result t = tracef("xfer, in = %d, out = %d\n", d.in, d.out.fd); !succeeded(t))
        return t;
    const result r = pass(d);
    push(d.out);
    return r;
}
