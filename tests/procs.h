#ifndef FARVIK_TESTS_PROCS_H
#define FARVIK_TESTS_PROCS_H

// Other processes that a test needs beside farvik: a peer program on two of
// farvik's descriptors, and the CPU time a running process has used.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace procs {

// A program of ours on the far side of two of farvik's descriptors: its
// standard input is `in`, its standard output `out` (one socket twice, or
// two pipe ends). Killed and reaped when it goes out of scope.
struct peer {
    pid_t pid = -1;

    peer(const char* const* argv, int in, int out)
    {
        pid = fork();
        if (pid == 0) {
            dup2(in, 0);
            dup2(out, 1);
            execvp(argv[0], const_cast<char* const*>(argv));
            _exit(127);
        }
    }
    ~peer()
    {
        if (pid != -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // Waits for the peer to end by itself; its exit status, or -1.
    int wait()
    {
        int ws = 0;
        const pid_t r = waitpid(pid, &ws, 0);
        pid = -1;
        return r != -1 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
};

// CPU time (user and system) in ms that a running process has used, from
// /proc; -1 when it cannot be told.
inline long cpums(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return -1;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The fields after the command name, which may hold blanks itself.
    const char* p = std::strrchr(buf, ')');
    long utime = 0;
    long stime = 0;
    if (p == nullptr ||
        std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2)
        return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// CPU time in ms that a running process uses while we sleep `ms`; -1 when it
// cannot be told.
inline long cpuduring(pid_t pid, int ms)
{
    const long before = cpums(pid);
    usleep(static_cast<useconds_t>(ms) * 1000);
    const long after = cpums(pid);
    return before == -1 || after == -1 ? -1 : after - before;
}

// Waits until the process sleeps in pselect, as farvik does between passes,
// up to deadline_ms; false at the deadline. Read from /proc.
inline bool inwait(pid_t pid, int deadline_ms = 5000)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/syscall", static_cast<int>(pid));
    for (int waited = 0; waited < deadline_ms; ++waited) {
        FILE* f = std::fopen(path, "r");
        long nr = -1;
        if (f != nullptr) {
            if (std::fscanf(f, "%ld", &nr) != 1)
                nr = -1;
            std::fclose(f);
        }
        if (nr == SYS_pselect6)
            return true;
        usleep(1000);
    }
    return false;
}

} // namespace procs

#endif
