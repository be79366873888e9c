// farvik-bench: the two-write answer time. A web server with TCP_NODELAY on
// answers each request in two writes 1 ms apart, a 200-byte head and then a
// 3000-byte body; the relay sits between it and a client, with a loopback
// TCP connection on each side (0/1 to the client, 6/7 to the server). The
// client, the driver's main thread, sends a 64-byte request, waits for the
// whole answer and sends the next. A relay that writes the body to a socket
// that keeps Nagle holds it until the client acknowledges the head, which a
// client delaying its acknowledgements does some 40 ms later.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

constexpr std::size_t requestbytes = 64;
constexpr std::size_t headbytes = 200;
constexpr std::size_t bodybytes = 3000;
constexpr std::size_t answerbytes = headbytes + bodybytes;
// Far beyond any delayed acknowledgement; keeps a relay that loses an answer
// from holding up the run.
constexpr double deadline = 2.0;

void nodelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool readfull(int fd, unsigned char* buf, std::size_t len)
{
    for (std::size_t off = 0; off < len;) {
        const ssize_t n = read(fd, buf + off, len - off);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool writefull(int fd, const unsigned char* buf, std::size_t len)
{
    for (std::size_t off = 0; off < len;) {
        const ssize_t n = write(fd, buf + off, len - off);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// The server: answers every whole, correct request until its input ends or
// the driver ends its output.
void serve(int fd)
{
    pinto(drivercpus[1]);
    unsigned char req[requestbytes];
    const timespec gap{0, 1000000};
    while (readfull(fd, req, sizeof req) && std::memcmp(req, pattern[0], sizeof req) == 0) {
        if (!writefull(fd, pattern[1], headbytes))
            break;
        nanosleep(&gap, nullptr);
        if (!writefull(fd, pattern[1] + headbytes, bodybytes))
            break;
    }
    close(fd);
}

// Reads into buf until len bytes have come, the input ends or `until` (on
// now()'s clock) has passed; returns how many came, and in `ended` whether
// the input ended.
std::size_t readby(int fd, unsigned char* buf, std::size_t len, double until, bool& ended)
{
    std::size_t got = 0;
    ended = false;
    while (got < len) {
        const double left = until - now();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r == -1 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) {
            ended = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// The client's requests; the times of those answered in full and in order.
bool ask(const relayspec& r, int fd, int requests, std::vector<double>& ms)
{
    unsigned char buf[answerbytes];
    for (int i = 0; i < requests; ++i) {
        const double t = now();
        bool ended = false;
        const std::size_t got =
            writefull(fd, pattern[0], requestbytes) ? readby(fd, buf, sizeof buf, t + deadline, ended) : 0;
        if (got != sizeof buf) {
            std::fprintf(stderr, "farvik-bench: answers, %s: request %d: %zu of %zu bytes of the answer %s\n", r.label,
                         i + 1, got, answerbytes, ended ? "before the end" : "within 2 s");
            return false;
        }
        if (std::memcmp(buf, pattern[1], sizeof buf) != 0) {
            std::fprintf(stderr, "farvik-bench: answers, %s: request %d: wrong bytes in the answer\n", r.label, i + 1);
            return false;
        }
        ms.push_back((now() - t) * 1e3);
    }
    return true;
}

} // namespace

answerresult answers(const relayspec& r, int requests)
{
    answerresult out{};
    int client[2]; // the client's end, the relay's 0 and 1
    int server[2]; // the relay's 6 and 7, the server's end
    if (!tcppair(client)) {
        std::perror("farvik-bench: answers: TCP connection");
        return out;
    }
    if (!tcppair(server)) {
        std::perror("farvik-bench: answers: TCP connection");
        close(client[0]);
        close(client[1]);
        return out;
    }
    // Only the relay's own sockets are to keep Nagle, if it leaves them so.
    nodelay(client[0]);
    nodelay(server[1]);
    const int fds[4] = {client[1], client[1], server[0], server[0]};
    const pid_t pid = startrelay(r.argv, fds);
    if (pid == -1) {
        std::fprintf(stderr, "farvik-bench: cannot start %s\n", r.label);
        close(client[0]);
        close(server[1]);
        return out;
    }
    std::thread srv(serve, server[1]);

    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(requests));
    bool ok = ask(r, client[0], requests, ms);
    // Both ends stop writing, as a server that closes after its last answer
    // does, so that the relay's inputs both end and it is to exit by itself:
    // socat passes the end of 0 on to a socket on 7 only when it exits.
    if (ok) {
        shutdown(client[0], SHUT_WR);
        shutdown(server[1], SHUT_WR);
        unsigned char c = 0;
        bool ended = false;
        ok = readby(client[0], &c, 1, now() + deadline, ended) == 0 && ended;
        if (!ok)
            std::fprintf(stderr, "farvik-bench: answers, %s: the client's connection did not end within 2 s\n",
                         r.label);
    }
    if (!ok)
        kill(pid, SIGKILL);
    srv.join();
    childresult res{};
    const bool reaped = waitrelay(res);
    close(client[0]);
    out.ok = ok && reaped && relayexited(r, res);
    out.answered = static_cast<int>(ms.size());
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        out.medms = median(ms);
        out.p99ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return out;
}

void printanswers(const config& cfg, const relayspec* relays, const tally& t)
{
    if (cfg.requests == 0 || !ingroup(cfg, everyday))
        return;
    std::printf("\ntwo-write answers over loopback TCP (a server without Nagle writes 200 bytes, then 3000 bytes "
                "1 ms later; %d requests of 64 bytes per relay):\n",
                cfg.requests);
    std::printf("  %-19s  %9s  %9s\n", "relay", "median ms", "p99 ms");
    for (int i = 0; i < nrelays; ++i) {
        if (!answering(i) || !present(relays[i]))
            continue;
        const answerresult& a = t.answers[i];
        std::printf("  %-19s  ", relays[i].label);
        if (a.answered == 0)
            std::printf("failed (see the messages above)\n");
        else if (!a.ok)
            std::printf("%9.3f  %9.3f  failed after %d answers\n", a.medms, a.p99ms, a.answered);
        else
            std::printf("%9.3f  %9.3f\n", a.medms, a.p99ms);
    }
}

} // namespace bench
