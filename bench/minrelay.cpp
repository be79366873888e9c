// The smallest relay built the way farvik is: the same system calls and
// nothing else, so that the benchmark can tell what farvik's own code costs
// on top of its design.
//
// Inputs 0 and 6 are made non-blocking, and so are outputs 7 and 1 for the
// run (their flags are put back as each one ends). The relay waits in
// select() only. A ready input is drained in reads of up to 512 bytes, each
// piece offered to its output in one write. What the output does not take
// waits in the direction's buffer, and the direction then has its output
// watched for writing instead of its input, so a stalled reader holds up
// only its own direction. An input's end shuts down its output (a socket) or
// closes it (a pipe); no piece is read while one waits, so none is left
// behind. A pass ends once it has read max(65536, piece size) bytes, as
// farvik's does, so that an input that never blocks cannot starve the other
// direction.

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct direction {
    int in;
    int out;
    int outflags; // as found, put back when the direction ends
    bool open;
    char buf[512];
    size_t off; // the waiting piece is buf[off, len)
    size_t len;
};

constexpr size_t passbytes = std::max<size_t>(65536, sizeof direction::buf);

bool nonblock(int fd, int& flags)
{
    flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

void endoutput(direction& d)
{
    fcntl(d.out, F_SETFL, d.outflags);
    if (shutdown(d.out, SHUT_WR) == -1 && errno == ENOTSOCK)
        close(d.out);
    d.open = false;
}

// Writes what waits, then reads and writes until the input has nothing more,
// the output takes a piece only in part or the pass has read its bound.
// false: a read or write failed.
bool move(direction& d)
{
    for (size_t taken = 0;;) {
        if (d.len != 0) {
            const ssize_t n = write(d.out, d.buf + d.off, d.len - d.off);
            if (n == -1)
                return again();
            d.off += static_cast<size_t>(n);
            if (d.off != d.len)
                return true;
            d.off = d.len = 0;
        }
        if (taken >= passbytes)
            return true;
        const ssize_t n = read(d.in, d.buf, sizeof d.buf);
        if (n == 0) {
            endoutput(d);
            return true;
        }
        if (n == -1)
            return again();
        d.len = static_cast<size_t>(n);
        taken += d.len;
    }
}

} // namespace

int main()
{
    direction dirs[2] = {{0, 7, 0, true, {}, 0, 0}, {6, 1, 0, true, {}, 0, 0}};
    int inflags = 0;
    for (direction& d : dirs)
        if (!nonblock(d.in, inflags) || !nonblock(d.out, d.outflags))
            return 7;

    while (dirs[0].open || dirs[1].open) {
        fd_set rset;
        fd_set wset;
        FD_ZERO(&rset);
        FD_ZERO(&wset);
        for (const direction& d : dirs)
            if (d.open)
                FD_SET(d.len != 0 ? d.out : d.in, d.len != 0 ? &wset : &rset);
        if (select(8, &rset, &wset, nullptr, nullptr) == -1) {
            if (errno == EINTR)
                continue;
            return 5;
        }
        for (direction& d : dirs)
            if (d.open && FD_ISSET(d.len != 0 ? d.out : d.in, d.len != 0 ? &wset : &rset) && !move(d))
                return 4;
    }
    return 0;
}
