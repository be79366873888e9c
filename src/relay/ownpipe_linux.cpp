#include "relay/ownpipe.h"

#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "relay/ownfd.h"

bool openpipe(ownpipe& p, std::size_t piece)
{
    int fds[2] = {-1, -1};
    p = nopipe;
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1)
        return false;
    int err = 0;
    p.rd = placeown(fds[0], err);
    p.wr = placeown(fds[1], err);
    if (p.rd == -1 || p.wr == -1) {
        closepipe(p);
        return false;
    }
    // One piece, so that a splice can take a whole piece and the pipe's
    // pages stay within what one piece needs.
    fcntl(p.wr, F_SETPIPE_SZ, static_cast<int>(piece));
    return true;
}

bool opentap(ownpipe& tap, const ownpipe& p)
{
    tap = nopipe;
    const int size = fcntl(p.wr, F_GETPIPE_SZ);
    if (size <= 0 || !openpipe(tap, static_cast<std::size_t>(size)))
        return false;
    // A pipe's room is a number of slots, a page of its size each, and tee
    // puts each slot of the source in one of its own: the same size is as
    // many slots.
    if (fcntl(tap.wr, F_GETPIPE_SZ) >= size)
        return true;
    closepipe(tap);
    return false;
}

void closepipe(ownpipe& p)
{
    for (std::int32_t* fd : {&p.rd, &p.wr}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

ssize_t splicein(std::int32_t in, const ownpipe& p, std::size_t len)
{
    return splice(in, nullptr, p.wr, nullptr, len, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
}

ssize_t spliceout(const ownpipe& p, std::int32_t out, std::size_t len, bool more)
{
    unsigned int flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;
    if (more)
        flags |= SPLICE_F_MORE;
    return splice(p.rd, nullptr, out, nullptr, len, flags);
}

ssize_t teeto(const ownpipe& from, const ownpipe& to, std::size_t len)
{
    return tee(from.rd, to.wr, len, SPLICE_F_NONBLOCK);
}

bool refused(int err) { return err == EINVAL || err == ENOSYS; }
