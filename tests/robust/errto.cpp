// Starts a program with its standard error on a descriptor that is hard to
// write to, as a launcher may hand one over: errto KIND PROGRAM [ARG...].
//   fullpipe   a pipe already full, whose reader never reads
//   fullsock   a stream socket with a small buffer, already full, whose
//              reader never reads
//   file:PATH  PATH, created or truncated
// The never-reading end stays open in the program (as descriptor 9), so
// that the writes wait rather than fail.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void fill(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static char junk[4096];
    std::memset(junk, 'E', sizeof junk);
    while (write(fd, junk, sizeof junk) > 0) {
    }
    // Byte by byte, so that not even one more fits.
    while (write(fd, junk, 1) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: errto KIND PROGRAM [ARG...]\n");
        return 125;
    }
    const char* kind = argv[1];
    int ends[2] = {-1, -1};
    int target = -1;
    if (std::strcmp(kind, "fullpipe") == 0) {
        if (pipe(ends) == -1)
            return 125;
        target = ends[1];
    } else if (std::strcmp(kind, "fullsock") == 0) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == -1)
            return 125;
        const int small = 4096;
        setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        target = ends[1];
    } else if (std::strncmp(kind, "file:", 5) == 0) {
        target = open(kind + 5, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (target == -1)
            return 125;
    } else {
        std::fprintf(stderr, "errto: unknown kind %s\n", kind);
        return 125;
    }
    if (ends[0] != -1) {
        fill(target);
        dup2(ends[0], 9);
    }
    dup2(target, 2);
    execv(argv[2], argv + 2);
    return 125;
}
