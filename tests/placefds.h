#ifndef FARVIK_TESTS_PLACEFDS_H
#define FARVIK_TESTS_PLACEFDS_H

// The launch step shared by the test harness and the benchmark: in a child
// between fork and exec, the relay's four descriptors are put where a
// launcher puts them.

#include <fcntl.h>
#include <unistd.h>

namespace launch {

inline constexpr int targets[4] = {0, 1, 6, 7};

// Puts fds[i] on targets[i], or closes targets[i] where fds[i] is -1, and
// `errfd` on 2 unless it is -1; then closes every other descriptor from 3 to
// 1023. Only async-signal-safe calls, as a child of a threaded parent needs.
inline void placefds(const int fds[4], int errfd)
{
    // Every source is lifted above the targets first, so that no dup2
    // clobbers one that is still to be placed.
    int high[4];
    for (int i = 0; i < 4; ++i)
        high[i] = fds[i] == -1 ? -1 : fcntl(fds[i], F_DUPFD, 100);
    const int errhigh = errfd == -1 ? -1 : fcntl(errfd, F_DUPFD, 100);
    for (int i = 0; i < 4; ++i) {
        if (high[i] == -1)
            close(targets[i]);
        else
            dup2(high[i], targets[i]);
    }
    if (errhigh != -1)
        dup2(errhigh, 2);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != 6 && fd != 7)
            close(fd);
}

} // namespace launch

#endif
