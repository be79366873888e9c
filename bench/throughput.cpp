// farvik-bench: throughput. Both directions are pumped at once, each by a
// feeding and a checking thread of the driver; every byte that arrives is
// compared with the pattern it was sent from.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

constexpr std::size_t chunk = std::size_t{64} * 1024;
// Not a power of two, so that a piece delivered at the wrong offset does not
// happen to match the pattern.
constexpr std::size_t period = 65521;

unsigned char pattern[2][period + chunk];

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
}

// Says where the first wrong bytes of a read came from, if from a pattern.
void misplaced(const stream& s, const unsigned char* buf, std::size_t len, std::uint64_t got)
{
    std::size_t i = 0;
    const unsigned char* want = pattern[s.pat] + got % period;
    while (i < len && buf[i] == want[i])
        ++i;
    std::fprintf(stderr, "farvik-bench: %s: wrong bytes at %llu (read of %zu at %llu)", s.name,
                 static_cast<unsigned long long>(got + i), len, static_cast<unsigned long long>(got));
    constexpr std::size_t probe = 32;
    if (i + probe <= len)
        for (int p = 0; p < 2; ++p)
            for (std::size_t o = 0; o < period; ++o)
                if (std::memcmp(buf + i, pattern[p] + o, probe) == 0) {
                    std::fprintf(stderr, "; they are the %s pattern's at %zu mod %zu, expected %llu mod %zu",
                                 p == s.pat ? "right" : "other", o, period,
                                 static_cast<unsigned long long>((got + i) % period), period);
                    p = 2;
                    break;
                }
    std::fprintf(stderr, "\n");
}

void check(stream& s, double t0)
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
            misplaced(s, buf, len, got);
            s.rok = false;
        }
        got += len;
        if (got == s.bytes)
            s.done = now() - t0;
    }
    if (s.rok && got != s.bytes) {
        std::fprintf(stderr, "farvik-bench: %s: %llu of %llu bytes arrived\n", s.name,
                     static_cast<unsigned long long>(got), static_cast<unsigned long long>(s.bytes));
        s.rok = false;
    }
}

double cpuseconds(const rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

} // namespace

void fillpatterns()
{
    std::uint32_t x = 2463534242u;
    for (auto& pat : pattern) {
        for (std::size_t i = 0; i < period; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            pat[i] = static_cast<unsigned char>(x >> 24);
        }
        // A read of up to one chunk at any offset below the period can then be
        // compared in one piece. The chunk is longer than the period, so the
        // copy overlaps itself and must go byte by byte.
        for (std::size_t i = period; i < period + chunk; ++i)
            pat[i] = pat[i - period];
    }
}

pumpresult pump(const relayspec& r, wiringkind kind, std::uint64_t bytes)
{
    pumpresult out{};
    ends e{};
    if (!launch(r, kind, e))
        return out;

    stream up{e.upw, e.upr, 0, bytes, "0 to 7", drivercpus[0], drivercpus[1], false, false, 0};
    stream down{e.downw, e.downr, 1, kind == oneway ? 0 : bytes, "6 to 1", drivercpus[2], drivercpus[3], false, false, 0};
    const double t0 = now();
    std::thread threads[4] = {
        std::thread(feed, std::cref(e), std::ref(up)),
        std::thread(check, std::ref(up), t0),
        std::thread(feed, std::cref(e), std::ref(down)),
        std::thread(check, std::ref(down), t0),
    };
    for (std::thread& t : threads)
        t.join();

    childresult res{};
    const bool reaped = waitrelay(res);
    closeends(e);
    out.ok = reaped && up.wok && up.rok && down.wok && down.rok && relayexited(r, res);
    const double moved = static_cast<double>(up.bytes + down.bytes);
    out.upmbs = static_cast<double>(up.bytes) / up.done / 1e6;
    out.downmbs = down.bytes != 0 ? static_cast<double>(down.bytes) / down.done / 1e6 : 0;
    out.mbs = moved / std::max(up.done, down.done) / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (moved / gib);
    out.rsskib = res.ru.ru_maxrss;
    return out;
}

} // namespace bench
