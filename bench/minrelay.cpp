// The smallest relay built the way farvik is: the same system calls in the
// same order and nothing else, so that the benchmark can tell what farvik's
// own code costs on top of its design. Inputs 0 and 6 are made non-blocking,
// select() watches the open inputs with no time limit, a ready input is
// drained in reads of 512 bytes, each piece is written whole (waiting in
// poll() when an output shares its partner's non-blocking mode and is full),
// and an ended input has its output shut down for writing.

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

bool nonblock(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool sendall(int fd, const char* p, size_t len)
{
    while (len != 0) {
        const ssize_t n = write(fd, p, len);
        if (n == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            pollfd w{fd, POLLOUT, 0};
            if (poll(&w, 1, -1) == -1)
                return false;
            continue;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// 0: drained for now, 1: input ended, -1: failed.
int drain(int in, int out)
{
    char buf[512];
    ssize_t n = 0;
    while ((n = read(in, buf, sizeof buf)) > 0)
        if (!sendall(out, buf, static_cast<size_t>(n)))
            return -1;
    if (n == 0)
        return 1;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

} // namespace

int main()
{
    if (!nonblock(0) || !nonblock(6))
        return 7;

    const int ins[2] = {0, 6};
    const int outs[2] = {7, 1};
    bool open[2] = {true, true};
    int left = 2;
    while (left > 0) {
        fd_set rset;
        FD_ZERO(&rset);
        for (int i = 0; i < 2; ++i)
            if (open[i])
                FD_SET(ins[i], &rset);
        if (select(7, &rset, nullptr, nullptr, nullptr) == -1)
            return 5;
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !FD_ISSET(ins[i], &rset))
                continue;
            const int r = drain(ins[i], outs[i]);
            if (r < 0)
                return 4;
            if (r == 1) {
                shutdown(outs[i], SHUT_WR);
                open[i] = false;
                --left;
            }
        }
    }
    return 0;
}
