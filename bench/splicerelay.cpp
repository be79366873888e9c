// farvik-splicerelay: the least a relay between (0, 1) and (6, 7) can cost
// on Linux, the yardstick of the benchmark's bulk wirings. Not farvik's
// design: it prints nothing, gives no modes back and handles failures only
// by ending.
//
//   farvik-splicerelay [-b piece-size]    (default 65536)
//
// Each direction moves its bytes with splice(2) and never copies them to
// user space: straight from input to output where either is a pipe, and
// otherwise through a pipe of its own that holds at most one piece. All four
// descriptors are non-blocking and the relay waits in poll() only: for the
// input while nothing waits, for the output while bytes wait in its pipe or
// the output took none of a straight splice. Where the kernel refuses a
// splice (EINVAL: terminals, /dev/null, some files) the direction copies
// with read and write from then on. An input's end shuts down its output (a
// socket) or closes it.
//
// splice(2) is Linux's own; CMake builds this program only there.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned moveflags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;

enum class path { straight, ownpipe, copy };

struct direction {
    int in;
    int out;
    bool open;
    path how;
    int pipefd[2];  // the pipe of its own, when how == ownpipe
    char* buf;      // the copy's buffer, once it copies
    size_t off;     // copying: the waiting bytes are buf[off, off + held)
    size_t held;    // bytes waiting in its pipe or its buffer
    bool outfull;   // a straight splice found the output full
};

enum class outcome { wait, ended, failed };

bool isfifo(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

bool nonblock(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

bool outputwritable(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// From now on the direction copies. Bytes its pipe holds move to the buffer.
bool tocopy(direction& d, size_t piece)
{
    d.buf = static_cast<char*>(std::malloc(piece));
    if (d.buf == nullptr)
        return false;
    d.off = 0;
    if (d.how == path::ownpipe) {
        // The pipe is blocking-free and holds at most one piece.
        for (size_t got = 0; got < d.held;) {
            const ssize_t n = read(d.pipefd[0], d.buf + got, d.held - got);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        close(d.pipefd[0]);
        close(d.pipefd[1]);
    }
    d.how = path::copy;
    return true;
}

// Writes what waits. false: it could not all go (or failed: errno set and
// failed true).
bool flush(direction& d, size_t piece, bool& failed)
{
    while (d.held > 0) {
        const ssize_t n = d.how == path::copy ? write(d.out, d.buf + d.off, d.held)
                                              : splice(d.pipefd[0], nullptr, d.out, nullptr, d.held, moveflags);
        if (n == -1 && errno == EINVAL && d.how == path::ownpipe) {
            if (!tocopy(d, piece)) {
                failed = true;
                return false;
            }
            continue;
        }
        if (n == -1) {
            failed = errno != EAGAIN;
            return false;
        }
        d.held -= static_cast<size_t>(n);
        d.off += static_cast<size_t>(n);
    }
    d.off = 0;
    return true;
}

// Moves bytes until the input has none or the output takes no more.
outcome pass(direction& d, size_t piece)
{
    d.outfull = false;
    for (;;) {
        bool failed = false;
        if (!flush(d, piece, failed))
            return failed ? outcome::failed : outcome::wait;
        ssize_t n = 0;
        switch (d.how) {
        case path::straight: n = splice(d.in, nullptr, d.out, nullptr, piece, moveflags); break;
        case path::ownpipe: n = splice(d.in, nullptr, d.pipefd[1], nullptr, piece, moveflags); break;
        case path::copy: n = read(d.in, d.buf, piece); break;
        }
        if (n > 0) {
            // A straight splice has delivered its bytes already.
            if (d.how != path::straight)
                d.held = static_cast<size_t>(n);
            continue;
        }
        if (n == 0)
            return outcome::ended;
        if (errno == EINVAL && d.how != path::copy) {
            if (!tocopy(d, piece))
                return outcome::failed;
            continue;
        }
        if (errno != EAGAIN)
            return outcome::failed;
        // Straight, EAGAIN comes from an empty input or a full output alike.
        d.outfull = d.how == path::straight && !outputwritable(d.out);
        return outcome::wait;
    }
}

void endoutput(direction& d)
{
    d.open = false;
    if (shutdown(d.out, SHUT_WR) == -1 && errno == ENOTSOCK)
        close(d.out);
    if (d.how == path::ownpipe) {
        close(d.pipefd[0]);
        close(d.pipefd[1]);
    }
}

bool watchesout(const direction& d) { return d.held > 0 || d.outfull; }

bool setup(direction& d, size_t piece)
{
    if (!nonblock(d.in) || !nonblock(d.out))
        return false;
    d.how = isfifo(d.in) || isfifo(d.out) ? path::straight : path::ownpipe;
    if (d.how == path::straight)
        return true;
    if (pipe2(d.pipefd, O_NONBLOCK | O_CLOEXEC) == -1)
        return false;
    // One piece must fit; where the kernel gives less, the splices are smaller.
    if (piece > 65536)
        fcntl(d.pipefd[1], F_SETPIPE_SZ, static_cast<int>(piece));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    size_t piece = 65536;
    int c = 0;
    while ((c = getopt(argc, argv, "b:")) != -1) {
        if (c != 'b' || (piece = std::strtoul(optarg, nullptr, 10)) == 0) {
            std::fprintf(stderr, "usage: farvik-splicerelay [-b piece-size]\n");
            return 2;
        }
    }
    direction dirs[2] = {{0, 7, true, path::straight, {-1, -1}, nullptr, 0, 0, false},
                         {6, 1, true, path::straight, {-1, -1}, nullptr, 0, 0, false}};
    for (direction& d : dirs)
        if (!setup(d, piece)) {
            std::perror("farvik-splicerelay: setup");
            return 7;
        }

    while (dirs[0].open || dirs[1].open) {
        pollfd fds[2];
        nfds_t n = 0;
        for (const direction& d : dirs)
            if (d.open)
                fds[n++] = watchesout(d) ? pollfd{d.out, POLLOUT, 0} : pollfd{d.in, POLLIN, 0};
        if (poll(fds, n, -1) == -1) {
            if (errno == EINTR)
                continue;
            std::perror("farvik-splicerelay: poll");
            return 5;
        }
        nfds_t i = 0;
        for (direction& d : dirs) {
            if (!d.open)
                continue;
            if (fds[i++].revents == 0)
                continue;
            const outcome o = pass(d, piece);
            if (o == outcome::failed) {
                std::perror("farvik-splicerelay: splice");
                return 3;
            }
            if (o == outcome::ended)
                endoutput(d);
        }
    }
    return 0;
}
