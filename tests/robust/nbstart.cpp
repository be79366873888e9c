// Starts a program with some of its descriptors already non-blocking, as a
// launcher may hand them over: nbstart FDS PROGRAM [ARG...], FDS a
// comma-separated list such as 0,6.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: nbstart FDS PROGRAM [ARG...]\n");
        return 125;
    }
    for (const char* p = argv[1]; *p != '\0';) {
        char* end = nullptr;
        const long fd = std::strtol(p, &end, 10);
        if (end == p) {
            std::fprintf(stderr, "nbstart: bad descriptor list %s\n", argv[1]);
            return 125;
        }
        const int flags = fcntl(static_cast<int>(fd), F_GETFL);
        if (flags == -1 || fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK) == -1) {
            std::fprintf(stderr, "nbstart: descriptor %ld: %s\n", fd, std::strerror(errno));
            return 125;
        }
        p = *end == ',' ? end + 1 : end;
    }
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "nbstart: %s: %s\n", argv[2], std::strerror(errno));
    return 125;
}
