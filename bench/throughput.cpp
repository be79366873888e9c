// farvik-bench: throughput. Both directions are pumped at once, each by a
// feeding and a checking thread of the driver; every byte that arrives is
// compared with the pattern it was sent from. In the echo wiring one thread
// feeds 6, a third sends whatever comes out of 1 back into 0, and the bytes
// are checked as they come out of 7. A relay that moves nothing for a while
// is stopped, and its run fails.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

#include "bench.h"

namespace bench {

std::atomic<std::uint64_t> arrived{0};
std::atomic<int> working{0};

namespace {

// How long a relay may move nothing before it is taken as stuck.
constexpr int stallsecs = 5;

struct stream {
    int wfd;
    int rfd;
    int pat;
    std::uint64_t bytes;
    const char* name;
    int feedcpu;
    int checkcpu;
    bool wok;
    bool rok;
    double done; // seconds from the start until the last byte arrived
};

void feed(const ends& e, stream& s)
{
    pinto(s.feedcpu);
    std::uint64_t off = 0;
    s.wok = true;
    while (off < s.bytes) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, s.bytes - off));
        const ssize_t n = write(s.wfd, pattern[s.pat] + off % period, len);
        if (n <= 0) {
            std::fprintf(stderr, "farvik-bench: %s: write at %llu: %s\n", s.name,
                         static_cast<unsigned long long>(off), std::strerror(errno));
            s.wok = false;
            break;
        }
        off += static_cast<std::uint64_t>(n);
    }
    endwriting(e, s.wfd);
    --working;
}

void checkall(stream& s, double t0)
{
    pinto(s.checkcpu);
    unsigned char buf[chunk];
    std::uint64_t got = 0;
    s.rok = true;
    s.done = now() - t0;
    for (;;) {
        const ssize_t n = read(s.rfd, buf, sizeof buf);
        if (n == -1) {
            std::fprintf(stderr, "farvik-bench: %s: read at %llu: %s\n", s.name,
                         static_cast<unsigned long long>(got), std::strerror(errno));
            s.rok = false;
            return;
        }
        if (n == 0)
            break;
        const auto len = static_cast<std::size_t>(n);
        // On a fault, keep draining so that the relay can finish and be reaped.
        if (s.rok && (got + len > s.bytes || std::memcmp(buf, pattern[s.pat] + got % period, len) != 0)) {
            misplaced(s.pat, s.name, buf, len, got);
            s.rok = false;
        }
        got += len;
        arrived += len;
        if (got == s.bytes)
            s.done = now() - t0;
    }
    if (s.rok && got != s.bytes) {
        std::fprintf(stderr, "farvik-bench: %s: %llu of %llu bytes arrived\n", s.name,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(s.bytes));
        s.rok = false;
    }
}

void check(stream& s, double t0)
{
    checkall(s, t0);
    --working;
}

// The echo on 0 and 1: sends what comes out of the relay's 1 (down.rfd) back
// into its 0 (up.wfd); only counts, 7 is checked. It ends 0 once all the
// bytes have come back through it, and then reads 1 to its end: socat does
// not pass the end of 6 on to a socket on 1 until it exits, so an echo that
// waited for that end would never finish with socat.
void echoback(const ends& e, stream& down, const stream& up, double t0)
{
    pinto(down.checkcpu);
    unsigned char buf[chunk];
    std::uint64_t got = 0;
    bool ended = false;
    down.rok = true;
    down.done = now() - t0;
    ssize_t n = 0;
    while ((n = read(down.rfd, buf, sizeof buf)) > 0) {
        arrived += static_cast<std::uint64_t>(n);
        got += static_cast<std::uint64_t>(n);
        for (ssize_t off = 0, w = 0; down.rok && !ended && off < n; off += w)
            if ((w = write(up.wfd, buf + off, static_cast<std::size_t>(n - off))) <= 0) {
                std::fprintf(stderr, "farvik-bench: echo: write at %llu: %s\n", static_cast<unsigned long long>(got),
                             std::strerror(errno));
                down.rok = false;
            }
        if (got >= down.bytes && !ended) {
            down.done = now() - t0;
            endwriting(e, up.wfd);
            ended = true;
        }
    }
    if (n == -1 || got != down.bytes) {
        std::fprintf(stderr, "farvik-bench: %s: %llu of %llu bytes arrived%s%s\n", down.name,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(down.bytes),
                     n == -1 ? ": " : "", n == -1 ? std::strerror(errno) : "");
        down.rok = false;
    }
    if (!ended)
        endwriting(e, up.wfd);
    --working;
}

} // namespace

// Waits for the driver's threads to finish; stops the relay if no byte
// arrives anywhere for stallsecs, so that its inputs and outputs end.
void watch(const relayspec& r, pid_t pid)
{
    std::uint64_t last = arrived;
    auto since = std::chrono::steady_clock::now();
    while (working > 0) {
        // The run's time is taken once this returns: a coarser step would
        // round the capture and pcap wirings' seconds up to its multiples.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto t = std::chrono::steady_clock::now();
        if (arrived != last) {
            last = arrived;
            since = t;
        } else if (t - since > std::chrono::seconds(stallsecs)) {
            std::fprintf(stderr, "farvik-bench: %s: no byte moved for %d s; stopping it\n", r.label, stallsecs);
            kill(pid, SIGKILL);
            return;
        }
    }
}

double cpuseconds(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

pumpresult pump(const relayspec& r, wiringkind kind, std::uint64_t bytes)
{
    pumpresult out{};
    ends e{};
    if (!launch(r, kind, e))
        return out;

    const bool echoed = kind == echo;
    stream up{e.upw, e.upr, echoed ? 1 : 0, bytes, echoed ? "6 to 1, echoed, 0 to 7" : "0 to 7", drivercpus[0],
              drivercpus[1], echoed, false, 0};
    stream down{e.downw, e.downr, 1, kind == oneway ? 0 : bytes, "6 to 1", drivercpus[2], drivercpus[3], false, false, 0};
    arrived = 0;
    working = echoed ? 3 : 4;
    const double t0 = now();
    std::thread threads[4];
    if (echoed)
        threads[0] = std::thread(echoback, std::cref(e), std::ref(down), std::cref(up), t0);
    else
        threads[0] = std::thread(feed, std::cref(e), std::ref(up));
    threads[1] = std::thread(check, std::ref(up), t0);
    threads[2] = std::thread(feed, std::cref(e), std::ref(down));
    if (!echoed)
        threads[3] = std::thread(check, std::ref(down), t0);
    watch(r, e.pid);
    for (std::thread& t : threads)
        if (t.joinable())
            t.join();

    childresult res{};
    const bool reaped = waitrelay(res);
    out.secs = now() - t0;
    closeends(e);
    const bool exited = reaped && relayexited(r, res);
    out.ok = exited && up.wok && up.rok && down.wok && down.rok;
    const double moved = static_cast<double>(up.bytes + down.bytes);
    out.upmbs = static_cast<double>(up.bytes) / up.done / 1e6;
    out.downmbs = down.bytes != 0 ? static_cast<double>(down.bytes) / down.done / 1e6 : 0;
    out.mbs = moved / std::max(up.done, down.done) / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (moved / gib);
    out.rsskib = static_cast<double>(res.ru.ru_maxrss);
    return out;
}

} // namespace bench
