// Starts a program with keep-alive settings of a launcher's own on every TCP
// socket among descriptors 0, 1, 6 and 7, so that what the program gives
// back can be told from the system's defaults: kastart ON PROGRAM [ARG...],
// with SO_KEEPALIVE set to ON (0 or 1), TCP_KEEPIDLE 111, TCP_KEEPINTVL 22
// and TCP_KEEPCNT 5.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kastart ON PROGRAM [ARG...]\n");
        return 125;
    }
    const int on = std::atoi(argv[1]);
    for (const int fd : {0, 1, 6, 7}) {
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == -1)
            continue;
        const int idle = 111;
        const int intvl = 22;
        const int cnt = 5;
        if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == -1 ||
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) == -1 ||
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) == -1 ||
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == -1) {
            std::perror("kastart: setsockopt");
            return 125;
        }
    }
    execv(argv[2], argv + 2);
    std::perror("kastart: execv");
    return 126;
}
