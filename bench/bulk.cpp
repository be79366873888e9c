// farvik-bench: the bulk wirings, bytes one way at the machine's limit. One
// driver thread writes 1 MiB at a time and another reads 1 MiB at a time, so
// that the relay and not the driver sets the pace; the other direction's
// input ends at once, and nothing may come out of its output.
//
// tcp2pipe: 6/7 one loopback TCP connection the driver feeds, 0 and 1 pipes;
// the bytes go from 6 to 1. tcp2tcp: 0/1 one TCP connection the driver
// feeds, 6/7 another it drains; from 0 to 7. pipe2tcp: 0 a pipe the driver
// feeds, 6/7 a TCP connection it drains, 1 a pipe; from 0 to 7.
//
// Every read is compared with the pattern at its head and its tail, which
// catches a byte lost, doubled or out of place anywhere before it without a
// pass of the driver's own over every byte (-K makes one).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

// The driver's ends of one bulk wiring. An end that is a pipe is ended by
// closing it, a socket by shutting it down for writing.
struct bulkends {
    int src;     // the bytes go in here
    bool srcpipe;
    int sink;    // and come out here
    int idle;    // the input of the other direction, ended at once
    bool idlepipe;
    int idleout; // the output of the other direction, read after the run
    int relayfds[4];
};

struct flow {
    int fd;
    int pat;
    std::uint64_t bytes;
    bool fullcheck;
    bool ok;
    double done; // seconds from the start until the last byte arrived
};

constexpr std::size_t probe = 256;

void endwrite(int fd, bool ispipe)
{
    if (ispipe)
        close(fd);
    else
        shutdown(fd, SHUT_WR);
}

bool makebulk(wiringkind kind, bulkends& e)
{
    int in[2] = {-1, -1};  // a pipe on the relay's 0
    int out[2] = {-1, -1}; // a pipe on its 1
    int a[2] = {-1, -1};   // a TCP connection on its 6 and 7, or 0 and 1
    int b[2] = {-1, -1};   // a TCP connection on its 6 and 7 (tcp2tcp)
    bool ok = tcppair(a);
    if (!ok)
        a[0] = a[1] = -1;
    switch (kind) {
    case tcp2pipe:
        ok = ok && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0;
        e = {a[0], false, out[0], in[1], true, a[0], {in[0], out[1], a[1], a[1]}};
        break;
    case tcp2tcp:
        ok = ok && tcppair(b);
        e = {a[0], false, b[0], b[0], false, a[0], {a[1], a[1], b[1], b[1]}};
        break;
    default:
        ok = ok && pipe2(in, O_CLOEXEC) == 0 && pipe2(out, O_CLOEXEC) == 0;
        e = {in[1], true, a[0], a[0], false, out[0], {in[0], out[1], a[1], a[1]}};
        break;
    }
    if (!ok)
        for (int fd : {in[0], in[1], out[0], out[1], a[0], a[1], b[0], b[1]})
            if (fd != -1)
                close(fd);
    return ok;
}

// The driver's ends left open once the relay has run.
void closebulk(const bulkends& e)
{
    close(e.sink);
    if (!e.srcpipe)
        close(e.src);
    if (e.idleout != e.src && e.idleout != e.sink)
        close(e.idleout);
}

// Whether the other direction's output gave nothing but its end; read once
// the relay is gone.
bool quiet(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n <= 0)
        return true;
    std::fprintf(stderr, "farvik-bench: bytes came out of the direction that carried none\n");
    return false;
}

void feedbulk(flow& f, bool ispipe)
{
    pinto(drivercpus[0]);
    f.ok = true;
    for (std::uint64_t off = 0; off < f.bytes;) {
        const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(bigchunk, f.bytes - off));
        const ssize_t n = write(f.fd, pattern[f.pat] + off % period, len);
        if (n <= 0) {
            std::fprintf(stderr, "farvik-bench: bulk: write at %llu: %s\n", static_cast<unsigned long long>(off),
                         std::strerror(errno));
            f.ok = false;
            break;
        }
        off += static_cast<std::uint64_t>(n);
    }
    endwrite(f.fd, ispipe);
    --working;
}

// Whether the read of len bytes at `got` matches the pattern: whole, or at
// its head and tail.
bool matches(const flow& f, const unsigned char* buf, std::size_t len, std::uint64_t got)
{
    const unsigned char* want = pattern[f.pat] + got % period;
    if (f.fullcheck || len <= 2 * probe)
        return std::memcmp(buf, want, len) == 0;
    return std::memcmp(buf, want, probe) == 0 && std::memcmp(buf + len - probe, want + len - probe, probe) == 0;
}

void drainbulk(flow& f, double t0)
{
    pinto(drivercpus[1]);
    static unsigned char buf[bigchunk];
    std::uint64_t got = 0;
    f.ok = true;
    f.done = now() - t0;
    for (;;) {
        const ssize_t n = read(f.fd, buf, sizeof buf);
        if (n == -1) {
            std::fprintf(stderr, "farvik-bench: bulk: read at %llu: %s\n", static_cast<unsigned long long>(got),
                         std::strerror(errno));
            f.ok = false;
            break;
        }
        if (n == 0)
            break;
        const auto len = static_cast<std::size_t>(n);
        // On a fault, keep draining so that the relay can finish and be reaped.
        if (f.ok && (got + len > f.bytes || !matches(f, buf, len, got))) {
            misplaced(f.pat, "bulk", buf, len, got);
            f.ok = false;
        }
        got += len;
        arrived += len;
        if (got == f.bytes)
            f.done = now() - t0;
    }
    if (f.ok && got != f.bytes) {
        std::fprintf(stderr, "farvik-bench: bulk: %llu of %llu bytes arrived\n", static_cast<unsigned long long>(got),
                     static_cast<unsigned long long>(f.bytes));
        f.ok = false;
    }
    --working;
}

} // namespace

pumpresult bulkpump(const relayspec& r, wiringkind kind, std::uint64_t bytes, bool fullcheck)
{
    pumpresult out{};
    bulkends e{};
    if (!makebulk(kind, e)) {
        std::perror("farvik-bench: bulk wiring");
        return out;
    }
    const pid_t pid = startrelay(r.argv, e.relayfds);
    if (pid == -1) {
        std::fprintf(stderr, "farvik-bench: cannot start %s\n", r.label);
        if (e.srcpipe)
            close(e.src);
        if (e.idlepipe)
            close(e.idle);
        closebulk(e);
        return out;
    }
    endwrite(e.idle, e.idlepipe);

    const int pat = kind == tcp2pipe ? 1 : 0;
    flow src{e.src, pat, bytes, fullcheck, false, 0};
    flow sink{e.sink, pat, bytes, fullcheck, false, 0};
    arrived = 0;
    working = 2;
    const double t0 = now();
    std::thread feeder(feedbulk, std::ref(src), e.srcpipe);
    std::thread drainer(drainbulk, std::ref(sink), t0);
    watch(r, pid);
    feeder.join();
    drainer.join();

    childresult res{};
    const bool reaped = waitrelay(res);
    out.secs = now() - t0;
    const bool exited = reaped && relayexited(r, res);
    const bool nothingelse = quiet(e.idleout);
    closebulk(e);
    out.ok = exited && src.ok && sink.ok && nothingelse;
    out.upmbs = out.mbs = static_cast<double>(bytes) / sink.done / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (static_cast<double>(bytes) / gib);
    out.rsskib = static_cast<double>(res.ru.ru_maxrss);
    return out;
}

void runbulk(const config& cfg, const relayspec* relays, int w, int round, tally& t)
{
    const unsigned hang = 120 + static_cast<unsigned>(cfg.bulkbytes / 100000000);
    for (int k = 0; k < nbulkrelays; ++k) {
        const int i = (round + k) % nbulkrelays;
        if (!present(relays[i]))
            continue;
        alarm(hang);
        const pumpresult pr = bulkpump(relays[i], wirings[w].kind, cfg.bulkbytes, cfg.fullcheck);
        alarm(0);
        if (!pr.ok) {
            std::fprintf(stderr, "farvik-bench: %s, %s: run failed\n", wirings[w].label, relays[i].label);
            failed = true;
        }
        t.cells[w][i].pumps.push_back(pr);
        t.cells[w][i].rtts.push_back(rttresult{true, 0, 0, 0});
    }
}

} // namespace bench
