// farvik-bench: the spawner, which starts every relay and reaps it.
//
// wait4 reports as a child's peak RSS the larger of its own and that of the
// process it was forked from, as it stood at the exec. The relays are
// therefore started by a small process forked before the driver grew its
// buffers and threads, so that the figure is the relay's.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "placefds.h"

namespace bench {

namespace {

int spawnctl = -1;

constexpr std::size_t argbytes = 4096;

// Room for the four descriptors that travel with each request.
struct fdmessage {
    alignas(cmsghdr) char buf[CMSG_SPACE(4 * sizeof(int))];
};

msghdr fdmsg(iovec& iov, fdmessage& control)
{
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof control.buf;
    return msg;
}

bool sendrequest(const char* const* argv, const int fds[4])
{
    char args[argbytes];
    std::size_t len = 0;
    for (const char* const* a = argv; *a != nullptr; ++a) {
        const std::size_t n = std::strlen(*a) + 1;
        if (len + n + 1 > sizeof args)
            return false;
        std::memcpy(args + len, *a, n);
        len += n;
    }
    args[len++] = '\0';

    iovec iov{args, len};
    fdmessage control;
    msghdr msg = fdmsg(iov, control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(4 * sizeof(int));
    std::memcpy(CMSG_DATA(cm), fds, 4 * sizeof(int));
    return sendmsg(spawnctl, &msg, 0) == static_cast<ssize_t>(len);
}

[[noreturn]] void startchild(char* args, const int fds[4])
{
    launch::placefds(fds, -1);

    char* argv[maxargs + 1];
    int argc = 0;
    for (char* a = args; *a != '\0' && argc < maxargs; a += std::strlen(a) + 1)
        argv[argc++] = a;
    argv[argc] = nullptr;
    std::signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv);
    std::fprintf(stderr, "farvik-bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

[[noreturn]] void spawnerloop(int ctl)
{
    for (;;) {
        char args[argbytes];
        iovec iov{args, sizeof args};
        fdmessage control;
        msghdr msg = fdmsg(iov, control);
        const ssize_t n = recvmsg(ctl, &msg, 0);
        if (n <= 0)
            _exit(0);
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS)
            _exit(1);
        int fds[4];
        std::memcpy(fds, CMSG_DATA(cm), sizeof fds);

        childresult res{};
        res.pid = fork();
        if (res.pid == 0)
            startchild(args, fds);
        // Copies left here would keep the relay's inputs from ever ending.
        for (int fd : fds)
            close(fd);
        if (send(ctl, &res, sizeof res, 0) != sizeof res)
            _exit(1);
        if (res.pid > 0 && wait4(res.pid, &res.status, 0, &res.ru) == -1)
            res.pid = -1;
        if (send(ctl, &res, sizeof res, 0) != sizeof res)
            _exit(1);
    }
}

} // namespace

void startspawner()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == -1) {
        std::perror("farvik-bench: socketpair");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid == -1) {
        std::perror("farvik-bench: fork");
        std::exit(1);
    }
    if (pid == 0) {
        close(sv[0]);
        pinto(relaycpu);
        spawnerloop(sv[1]);
    }
    close(sv[1]);
    spawnctl = sv[0];
}

// Starts argv with fds as its 0, 1, 6, 7; the driver's copies are closed.
// Returns the relay's process id, or -1.
pid_t startrelay(const char* const* argv, const int fds[4])
{
    const bool sent = sendrequest(argv, fds);
    for (int i = 0; i < 4; ++i)
        if (std::find(fds, fds + i, fds[i]) == fds + i)
            close(fds[i]);
    childresult res{};
    return sent && recv(spawnctl, &res, sizeof res, 0) == sizeof res && res.pid > 0 ? res.pid : -1;
}

bool waitrelay(childresult& res)
{
    return recv(spawnctl, &res, sizeof res, 0) == sizeof res && res.pid > 0;
}

// Whether a reaped relay exited with status 0; says on stderr how it did not.
bool relayexited(const relayspec& r, const childresult& res)
{
    if (WIFEXITED(res.status) && WEXITSTATUS(res.status) == 0)
        return true;
    if (WIFEXITED(res.status))
        std::fprintf(stderr, "farvik-bench: %s exited with status %d\n", r.label, WEXITSTATUS(res.status));
    else
        std::fprintf(stderr, "farvik-bench: %s killed by signal %d\n", r.label, WTERMSIG(res.status));
    return false;
}

} // namespace bench
