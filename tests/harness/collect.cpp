/*
 * Runs a started child from one poll loop that writes its inputs and reads its outputs in turn,
 * then waits for it. An input is a feeder and an output a drainer; each drops out once its data is
 * gone or its channel has ended, and the loop stops when none is left or the deadline passes. A
 * pause is a time point stored in the entry, so a resting channel does not hold up the others.
 * run() starts the child itself, while finish() skips the loop because the test has driven the
 * ends by hand.
 */
#include "harness/collect.h"

#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <unistd.h>
#include <vector>

#include "harness/internal.h"
#include "harness/io.h"

namespace harness {

using internal::clock;
using internal::msleft;

namespace {

// One input the engine feeds.
struct feeder {
    // Points at the child's own member, so that when endinput() closes the end, the -1 lands there
    // too.
    int* fd;
    const std::string* data;
    std::size_t off = 0;
    clock::time_point next{};  // resting until then
    bool on = false;
};

// One output (or stderr) the engine drains.
struct drainer {
    int fd;
    std::string* into;
    bool slow = false;
    bool done = false;
    int reads = 0;
    clock::time_point next{};
};

} // namespace

// slowerr stays false, so stderr is still read as it comes.
traffic uneven(unsigned seed, std::size_t maxpiece, int maxpause_us, std::size_t maxread, int readpause_us)
{
    traffic t;
    t.seed = seed;
    t.maxpiece = maxpiece;
    t.randompieces = true;
    t.maxpause_us = maxpause_us;
    t.slow1 = t.slow7 = true;
    t.maxread = maxread;
    t.pauseevery = 1;
    t.pause_us = readpause_us;
    return t;
}

result collect(child& c, const std::string& in0, const std::string& in6, const traffic& t,
               const progressfn& progress, int deadline_ms)
{
    result r;
    // Feed and drain at once so that large inputs cannot deadlock against
    // full outputs.
    const auto end = clock::now() + std::chrono::milliseconds(deadline_ms);
    // A seed fixes the sequence of numbers, not the schedule: which channel draws the next number
    // depends on what poll finds ready.
    std::mt19937 gen(t.seed);
    auto upto = [&gen](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(gen); };
    feeder feeds[2] = {{&c.to0, &in0}, {&c.to6, &in6}};
    for (feeder& f : feeds) {
        if (*f.fd == -1)
            continue;
        if (f.data->empty()) {
            endinput(c, *f.fd);
            continue;
        }
        // POLLOUT promises some room, not room for the whole piece. A blocking write could stall
        // here while the child stalls on an output nobody reads.
        fcntl(*f.fd, F_SETFL, fcntl(*f.fd, F_GETFL) | O_NONBLOCK);
        f.on = true;
    }
    // A twin of 1 on 7 (one socket) is read once, as 1.
    drainer drains[3] = {{c.from1, &r.out1, t.slow1}, {c.from7, &r.out7, t.slow7}, {c.err, &r.err, t.slowerr}};
    for (drainer& d : drains)
        d.done = d.fd == -1;
    // All bytes of a shared socket go to out1 and out7 stays empty; two drainers would split the
    // stream between them.
    if (c.from7 == c.from1)
        drains[1].done = true;
    // At least 1, since the random sizes below use maxread - 1 and maxpiece - 1, and 0 - 1 would
    // wrap to the largest size_t.
    const std::size_t maxread = std::max<std::size_t>(t.maxread, 1);
    std::vector<char> buf(std::max<std::size_t>(maxread, 65536));
    const std::size_t maxpiece = std::max<std::size_t>(t.maxpiece, 1);

    auto busy = [&] {
        for (const feeder& f : feeds)
            if (f.on)
                return true;
        for (const drainer& d : drains)
            if (!d.done)
                return true;
        return false;
    };
    while (busy() && clock::now() < end) {
        pollfd p[5];
        feeder* pf[5] = {};
        drainer* pd[5] = {};
        nfds_t np = 0;
        const auto now = clock::now();
        int wait_ms = std::min(msleft(end), 1000);
        auto restuntil = [&](clock::time_point next) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            // The cast rounds down, so 1 is added: with 0.3 ms left, a wait of 0 would spin, and 1
            // ms outlasts the rest.
            wait_ms = std::min(wait_ms, static_cast<int>(ms) + 1);
        };
        for (feeder& f : feeds) {
            if (!f.on)
                continue;
            if (f.next > now) {
                restuntil(f.next);
                continue;
            }
            pf[np] = &f;
            p[np++] = {*f.fd, POLLOUT, 0};
        }
        for (drainer& d : drains) {
            if (d.done)
                continue;
            if (d.next > now) {
                restuntil(d.next);
                continue;
            }
            pd[np] = &d;
            p[np++] = {d.fd, POLLIN, 0};
        }
        // When every open channel is resting, np is 0 and poll is just a sleep.
        if (poll(p, np, wait_ms) <= 0)
            continue;
        for (nfds_t i = 0; i < np; ++i) {
            if (p[i].revents == 0)
                continue;
            if (feeder* f = pf[i]) {
                const std::size_t left = f->data->size() - f->off;
                // With maxpiece 4, upto(3) gives 0..3 and so a piece of 1..4 bytes, cut to what is
                // left.
                const std::size_t want = std::min(t.randompieces ? 1 + upto(maxpiece - 1) : maxpiece, left);
                const ssize_t n = write(*f->fd, f->data->data() + f->off, want);
                if (n > 0) {
                    f->off += static_cast<std::size_t>(n);
                    if (t.maxpause_us > 0)
                        f->next = clock::now() +
                                  std::chrono::microseconds(upto(static_cast<std::size_t>(t.maxpause_us)));
                } else if (n == -1 && errno != EAGAIN && errno != EINTR) {
                    // The child is gone or has shut its side: nothing more fits.
                    r.writeerr = errno;
                    // Counting the rest as written retires the feeder by the normal path, so
                    // complete can be true although writeerr is set.
                    f->off = f->data->size();
                }
                if (f->off == f->data->size()) {
                    f->on = false;
                    endinput(c, *f->fd);
                }
                continue;
            }
            drainer& d = *pd[i];
            const std::size_t want = d.slow ? 1 + upto(maxread - 1) : buf.size();
            const ssize_t n = read(d.fd, buf.data(), want);
            if (n == -1 && (errno == EAGAIN || errno == EINTR))
                continue;
            // A read error such as a reset counts as the end of the output, like EOF.
            if (n <= 0) {
                d.done = true;
                continue;
            }
            d.into->append(buf.data(), static_cast<std::size_t>(n));
            // With pauseevery 3 the rest follows reads 3, 6, 9; a value of 0 means no rests and
            // also keeps the modulo from dividing by zero.
            if (d.slow && t.pauseevery > 0 && ++d.reads % t.pauseevery == 0)
                d.next = clock::now() + std::chrono::microseconds(t.pause_us);
            if (progress && d.into != &r.err)
                progress(r);
        }
    }
    r.complete = !busy();
    // The extra 100 ms lets a child that closed its outputs just before the deadline still exit by
    // itself.
    r.st = wait(c, msleft(end) + 100);
    return r;
}

result collect(child& c, const std::string& in0, const std::string& in6, int deadline_ms)
{
    return collect(c, in0, in6, traffic{}, {}, deadline_ms);
}

result finish(child& c, int deadline_ms)
{
    result r;
    // Nobody reads stderr during this wait, so the report has to fit in its channel.
    r.st = wait(c, deadline_ms);
    r.err = readall(c.err);
    return r;
}

result run(const setup& s, const std::string& in0, const std::string& in6, int deadline_ms)
{
    child c = start(s);
    return collect(c, in0, in6, deadline_ms);
}

} // namespace harness
