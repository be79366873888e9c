// farvik-bench: the wirings, the ways descriptors 0, 1, 6 and 7 reach a
// relay: made for one run, the relay started on them, their ends closed.
//
// socketpairs: one socket pair on 0 and 1, one on 6 and 7, as a launcher
// hands them over. pipes: four separate pipes. one-way: as socketpairs, but
// only 0 to 7 carries bytes (6 ends at once). echo: as socketpairs, with the
// driver's end of the 0/1 socket sending back whatever arrives on it, so all
// bytes go in at 6 and come back out of 7. tcp: as socketpairs, but each
// pair a loopback TCP connection. The bulk wirings are made in bulk.cpp.

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

const wiringspec wirings[] = {
    {socketpairs, everyday, "socketpairs"},
    {pipes, everyday, "pipes"},
    {oneway, everyday, "one-way"},
    {echo, everyday, "echo"},
    {tcp, everyday, "tcp"},
    {tcp2pipe, bulk, "tcp2pipe"},
    {tcp2tcp, bulk, "tcp2tcp"},
    {pipe2tcp, bulk, "pipe2tcp"},
    {capture, capturing, "capture"},
    {ratecap, capping, "rate"},
    {pcapw, pcapping, "pcap"},
};
static_assert(sizeof wirings / sizeof wirings[0] == nwirings);

namespace {

bool makepair(wiringkind kind, int sv[2])
{
    if (kind != tcp)
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
    if (!tcppair(sv))
        return false;
    // The driver's own small writes (the ping-pong's) are not to wait for
    // its peer's acknowledgements: only the relay's sockets keep Nagle.
    const int on = 1;
    setsockopt(sv[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
}

bool makewiring(wiringkind kind, ends& e)
{
    e.sock = kind != pipes;
    if (e.sock) {
        int a[2];
        int b[2];
        if (!makepair(kind, a))
            return false;
        if (!makepair(kind, b)) {
            close(a[0]);
            close(a[1]);
            return false;
        }
        e.upw = e.downr = a[0];
        e.downw = e.upr = b[0];
        const int fds[4] = {a[1], a[1], b[1], b[1]};
        std::memcpy(e.relayfds, fds, sizeof fds);
        return true;
    }
    int p[4][2];
    for (int i = 0; i < 4; ++i)
        if (pipe2(p[i], O_CLOEXEC) == -1)
            return false;
    e.upw = p[0][1];
    e.downr = p[1][0];
    e.downw = p[2][1];
    e.upr = p[3][0];
    const int fds[4] = {p[0][0], p[1][1], p[2][0], p[3][1]};
    std::memcpy(e.relayfds, fds, sizeof fds);
    return true;
}

// For a relay that never started: the writing ends are still open too.
void closeall(const ends& e)
{
    if (!e.sock) {
        close(e.upw);
        close(e.downw);
    }
    closeends(e);
}

} // namespace

bool tcppair(int sv[2])
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd == -1)
        return false;
    sv[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto sa = reinterpret_cast<sockaddr*>(&addr);
    // The connection completes within connect on loopback, so the one accept
    // gets it.
    const bool ok = sv[0] != -1 && bind(lfd, sa, sizeof addr) == 0 && listen(lfd, 1) == 0 &&
                    getsockname(lfd, sa, &len) == 0 && connect(sv[0], sa, sizeof addr) == 0 &&
                    (sv[1] = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) != -1;
    close(lfd);
    if (!ok && sv[0] != -1)
        close(sv[0]);
    return ok;
}

void endwriting(const ends& e, int fd)
{
    if (e.sock)
        shutdown(fd, SHUT_WR);
    else
        close(fd);
}

void closeends(const ends& e)
{
    close(e.upr);
    close(e.downr);
}

// Wires the ends for one run and starts the relay on them.
bool launch(const relayspec& r, wiringkind kind, ends& e)
{
    if (!makewiring(kind, e)) {
        std::perror("farvik-bench: wiring");
        return false;
    }
    e.pid = startrelay(r.argv, e.relayfds);
    if (e.pid == -1) {
        std::fprintf(stderr, "farvik-bench: cannot start %s\n", r.label);
        closeall(e);
        return false;
    }
    return true;
}

} // namespace bench
