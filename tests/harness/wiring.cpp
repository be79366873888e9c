/*
 * Makes the channels that join a test to its child, ends them in several ways and inspects their
 * state. channel() picks the maker for a wire kind, and a failed setup call there stops the
 * program through die(). endinput() ends the writing direction, closeend() gives up the whole
 * descriptor, and reset() prepares an abrupt close before calling closeend(). Closing sets every
 * traffic end with that number to -1, so that a number the system hands out again is not used or
 * closed by mistake.
 */
#include "harness/wiring.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <ostream>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "harness/child.h"
#include "harness/internal.h"

namespace harness {

using internal::clock;
using internal::die;

namespace {

void setbufs(int fd, int size)
{
    if (size <= 0)
        return;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == -1)
        die("setsockopt");
}

// Buffers are set before connect and on the listener (accept inherits them)
// so that the window is negotiated with them.
void tcppair(int sv[2], int bufsize, bool v6 = false)
{
    const int family = v6 ? AF_INET6 : AF_INET;
    const int lst = socket(family, SOCK_STREAM, 0);
    if (lst == -1)
        die("socket");
    setbufs(lst, bufsize);
    sockaddr_storage a{};
    if (v6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    socklen_t len = size;
    // The address was zeroed, so the port is 0 and bind picks a free one; getsockname writes the
    // chosen port back into a for the connect below.
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), size) == -1 || listen(lst, 1) == -1 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) == -1)
        die("listen");
    sv[0] = socket(family, SOCK_STREAM, 0);
    if (sv[0] == -1)
        die("socket");
    setbufs(sv[0], bufsize);
    // One thread can connect before it accepts, because the kernel completes the handshake for a
    // listening socket and queues the connection.
    if (connect(sv[0], reinterpret_cast<sockaddr*>(&a), size) == -1)
        die("connect");
    sv[1] = accept(lst, nullptr, nullptr);
    if (sv[1] == -1)
        die("accept");
    close(lst);
}

void ptypair(int& master, int& slave)
{
    master = posix_openpt(O_RDWR | O_NOCTTY);
    // The slave cannot be opened until the master has been granted and unlocked.
    if (master == -1 || grantpt(master) == -1 || unlockpt(master) == -1)
        die("posix_openpt");
    const char* name = ptsname(master);
    if (name == nullptr)
        die("ptsname");
    // O_NOCTTY keeps the pty from becoming the test program's controlling terminal.
    slave = open(name, O_RDWR | O_NOCTTY);
    if (slave == -1)
        die("open pty slave");
    // Raw: bytes pass unchanged (no CR added before LF, no echo).
    termios t{};
    if (tcgetattr(slave, &t) == -1)
        die("tcgetattr");
    cfmakeraw(&t);
    if (tcsetattr(slave, TCSANOW, &t) == -1)
        die("tcsetattr");
}

// A closed end may be the shared twin of another: both go.
void forget(child& c, int old)
{
    for (int* p : {&c.to0, &c.from1, &c.to6, &c.from7})
        if (*p == old)
            *p = -1;
}

} // namespace

namespace internal {

void channel(wire w, bool childreads, int bufsize, int& mine, int& theirs)
{
    int sv[2];
    switch (w) {
    case wire::pipe:
        if (pipe(sv) == -1)
            die("pipe");
        // sv[0] is the reading end of a pipe and sv[1] the writing end, so a child that reads gets
        // sv[0].
        mine = childreads ? sv[1] : sv[0];
        theirs = childreads ? sv[0] : sv[1];
        break;
    case wire::socketpair:
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == -1)
            die("socketpair");
        setbufs(sv[0], bufsize);
        setbufs(sv[1], bufsize);
        mine = sv[0];
        theirs = sv[1];
        break;
    case wire::tcp:
    case wire::tcp6:
        tcppair(sv, bufsize, w == wire::tcp6);
        mine = sv[0];
        theirs = sv[1];
        break;
    case wire::pty:
        ptypair(mine, theirs);
        break;
    case wire::shared:
    case wire::closed:
        mine = theirs = -1;
        break;
    }
    // Without close-on-exec a child would inherit our ends too. Holding the writing end of its own
    // input pipe, it would never see that input end.
    for (const int fd : {mine, theirs})
        if (fd != -1)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool issocket(int fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

} // namespace internal

const char* name(wire w)
{
    switch (w) {
    case wire::pipe: return "pipe";
    case wire::socketpair: return "socketpair";
    case wire::tcp: return "tcp";
    case wire::tcp6: return "tcp6";
    case wire::pty: return "pty";
    case wire::shared: return "shared";
    case wire::closed: return "closed";
    }
    return "?";
}

void PrintTo(wire w, std::ostream* os) { *os << name(w); }

void endinput(child& c, int& fd)
{
    if (fd == -1)
        return;
    // A socket may also carry an output back to us, so only its writing half is shut and fd stays
    // open. Anything else has to be closed for the child to see the end.
    if (internal::issocket(fd)) {
        shutdown(fd, SHUT_WR);
        return;
    }
    closeend(c, fd);
}

void reset(child& c, int& fd)
{
    if (fd == -1)
        return;
    // Lingering for 0 seconds makes close drop unsent data on a TCP socket and send a reset
    // instead of an orderly end. On a pipe the call fails, which is ignored, and a plain close
    // follows.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeend(c, fd);
}

void closeend(child& c, int& fd)
{
    if (fd == -1)
        return;
    // fd may refer to a member that forget() sets to -1, so the number is saved first.
    const int old = fd;
    close(old);
    forget(c, old);
    fd = -1;
}

// On TCP the count is of bytes not yet acknowledged, and the peer's kernel can acknowledge them
// before its program reads them.
int unread(int fd)
{
    // A pipe counts its unread bytes on either end; an AF_UNIX socket
    // charges what it sent to the sender until the reader has taken it.
    const unsigned long request = internal::issocket(fd) ? TIOCOUTQ : FIONREAD;
    int pending = 0;
    if (ioctl(fd, request, &pending) == -1)
        return -1;
    return pending;
}

bool drained(int fd, int deadline_ms)
{
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    for (;;) {
        const int pending = unread(fd);
        if (pending == -1)
            return false;
        if (pending == 0)
            return true;
        // Checked after the count, so even a deadline of 0 gets one look.
        if (clock::now() >= end)
            return false;
        usleep(1000);
    }
}

bool nonblocking(int fd)
{
    // The flag belongs to the open file, not to the descriptor, so a copy kept by the parent shows
    // what the child has set.
    const int fl = fcntl(fd, F_GETFL);
    return fl != -1 && (fl & O_NONBLOCK) != 0;
}

} // namespace harness
