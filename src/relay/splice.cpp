#include "relay/splice.h"

// splice(2) is Linux's own. FreeBSD has no call that moves a stream's bytes
// between two arbitrary descriptors inside the kernel (sendfile reads files
// only), so there, as on every other system, each direction reads and
// writes.
#ifdef __linux__

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "relay/budget.h"
#include "relay/trace.h"

namespace {

// The relay's descriptors and the trace's: one of them may be closed when
// farvik starts, and a pipe of its own must not take its number.
bool reserved(int fd) { return fd <= 2 || fd == 6 || fd == 7; }

// A descriptor above those: `fd` itself, or a copy of it with `fd` closed;
// -1 when there is none.
int lift(int fd)
{
    if (!reserved(fd))
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, 8);
    close(fd);
    return high;
}

void closepipe(direction& d)
{
    for (std::int32_t* fd : {&d.piperd, &d.pipewr}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

bool openpipe(direction& d)
{
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1)
        return false;
    d.piperd = lift(fds[0]);
    d.pipewr = lift(fds[1]);
    if (d.piperd == -1 || d.pipewr == -1) {
        closepipe(d);
        return false;
    }
    // One piece, so that a splice can take a whole piece and the pipe's
    // pages stay within what one piece needs. Past pipe-max-size or the
    // user's pipe-user-pages-soft the kernel refuses, and the pipe keeps
    // what it has: splices then take less at a time.
    fcntl(d.pipewr, F_SETPIPE_SZ, static_cast<int>(d.piece));
    return true;
}

// The kernel will not splice this input or output, such as /dev/null or a
// file open for appending.
bool refused(int err) { return err == EINVAL || err == ENOSYS; }

// The direction reads and writes from now on; what its pipe held is read
// back into its buffer as its waiting piece. Returns ok, or 4 when the pipe
// cannot be read.
result stopsplicing(direction& d)
{
    result r = ok;
    d.off = 0;
    if (d.waiting != 0) {
        const ssize_t n = read(d.piperd, d.buf, d.waiting);
        if (n == -1) {
            r = fail(RC_WRITE);
            d.waiting = 0;
        } else {
            d.waiting = static_cast<std::size_t>(n);
        }
    }
    d.state = d.waiting != 0 ? phase::waiting : phase::reading;
    closepipe(d);
    d.splicing = false;
    return r;
}

// Splices what waits in the pipe to the output as far as it takes it now;
// putpiece's counterpart, `more` as there.
result pipeout(direction& d, bool more)
{
    // Under a rate cap, what the budget allows now; the rest waits for it.
    const std::size_t len = budgetnow(d, d.waiting);
    unsigned int flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;
    if (more && d.out.tcp && len == d.waiting)
        flags |= SPLICE_F_MORE;
    const ssize_t n = len != 0 ? splice(d.piperd, nullptr, d.out.fd, nullptr, len, flags) : 0;
    if (n == -1 && refused(errno))
        return stopsplicing(d);
    if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK)
        return fail(RC_WRITE);
    if (n > 0) {
        budgetspent(d, static_cast<std::size_t>(n));
        d.waiting -= static_cast<std::size_t>(n);
        d.sent += static_cast<std::uint64_t>(n);
        moving(d);
        d.out.corked = (flags & SPLICE_F_MORE) != 0;
    }
    d.state = d.waiting != 0 ? phase::waiting : phase::reading;
    if (d.waiting != 0)
        tracef("xfer: wait %d\n", static_cast<int>(d.waiting));
    return ok;
}

} // namespace

void choosesplice(direction& d, bool looksatbytes)
{
    if (looksatbytes || d.piece < splicefrom || d.interm || d.out.terminal || d.out.blocking)
        return;
    d.splicing = openpipe(d);
}

result splicepass(direction& d)
{
    if (d.state == phase::waiting) {
        const result r = pipeout(d, false);
        if (!succeeded(r) || d.state == phase::waiting || !d.splicing)
            return r;
    }
    if (d.draining)
        return failwith(RC_EOF, 0);

    const std::size_t bound = std::max(passbytes, d.piece);
    std::size_t taken = 0;
    ssize_t n = 0;
    while ((n = splice(d.in, nullptr, d.pipewr, nullptr, d.piece, SPLICE_F_NONBLOCK | SPLICE_F_MOVE)) > 0) {
        // Noted before the line that tells of it, which may wait for room.
        moving(d);
        tracef("xfer: read %d\n", static_cast<int>(n));
        d.waiting = static_cast<std::size_t>(n);
        taken += d.waiting;
        // The last piece of a pass goes without the hint: the push at the
        // end of the pass would send it at once, for one more call. With
        // pieces of 64 KiB or more every piece is the last of its pass.
        const result r = pipeout(d, d.waiting == d.piece && taken < bound);
        if (!succeeded(r) || d.state == phase::waiting || !d.splicing)
            return r;
        if (taken >= bound)
            break;
    }

    const result readr = n == -1 ? fail(RC_READ) : ok;
    if (n == -1 && refused(readr.err))
        return stopsplicing(d);
    return passend(d, n, readr);
}

void endsplice(direction& d)
{
    closepipe(d);
    d.splicing = false;
}

#else

void choosesplice(direction& d, bool looksatbytes)
{
    (void)d;
    (void)looksatbytes;
}

result splicepass(direction& d)
{
    (void)d;
    return ok;
}

void endsplice(direction& d) { (void)d; }

#endif
