#include "relay/wait.h"

#include <cerrno>
#include <ctime>

#include "relay/signals.h"

namespace {

constexpr std::int64_t nsperms = 1000000;
constexpr std::int64_t nspers = 1000000000;

std::int64_t now() { return monotonicns(); }

std::uint32_t bits(const fd_set& set, int nfds)
{
    std::uint32_t out = 0;
    for (int fd = 0; fd < nfds && fd < 32; ++fd)
        if (FD_ISSET(fd, &set))
            out |= std::uint32_t{1} << fd;
    return out;
}

int selectfds(waitset& s, const timespec* limit)
{
    return pselect(s.nfds, &s.rd, &s.wr, nullptr, limit, waitmask());
}

// A look that does not wait lets no signal in: the mask is not needed.
int looknow(waitset& s)
{
    const timespec zero{};
    return pselect(s.nfds, &s.rd, &s.wr, nullptr, &zero, nullptr);
}

// How long a wait may sleep now: until the idle limit runs out or the time
// to wake by comes, whichever is first; -1: for ever.
struct bound {
    std::int64_t rest;
    bool idleout;   // the idle limit has run out
    bool wakedue;   // the time to wake by has come
};

bound boundof(const idleclock& c, std::int64_t wakeby)
{
    bound b{-1, false, false};
    const std::int64_t t = now();
    if (c.limitns != 0) {
        b.rest = c.since + c.limitns - t;
        b.idleout = b.rest <= 0;
    }
    if (wakeby != nowake) {
        const std::int64_t towake = wakeby - t;
        b.wakedue = towake <= 0;
        if (b.rest == -1 || towake < b.rest)
            b.rest = towake;
    }
    return b;
}

// Woken with nothing ready.
result emptied(waitset& s)
{
    FD_ZERO(&s.rd);
    FD_ZERO(&s.wr);
    return ok;
}

} // namespace

std::int64_t monotonicns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nspers + ts.tv_nsec;
}

idleclock startclock(std::uint32_t ms)
{
    idleclock c{static_cast<std::int64_t>(ms) * nsperms, 0, false};
    moved(c);
    return c;
}

idleclock deadline(std::uint32_t ms)
{
    idleclock c = startclock(ms);
    c.fixed = true;
    return c;
}

void moved(idleclock& c)
{
    if (c.limitns != 0 && !c.fixed)
        c.since = now();
}

void clearset(waitset& s)
{
    FD_ZERO(&s.rd);
    FD_ZERO(&s.wr);
    s.nfds = 0;
    s.wakeby = nowake;
}

void wakeat(waitset& s, std::int64_t ns) { s.wakeby = ns; }

void wantread(waitset& s, int fd)
{
    FD_SET(fd, &s.rd);
    if (fd >= s.nfds)
        s.nfds = fd + 1;
}

void wantwrite(waitset& s, int fd)
{
    FD_SET(fd, &s.wr);
    if (fd >= s.nfds)
        s.nfds = fd + 1;
}

bool canread(const waitset& s, int fd) { return FD_ISSET(fd, &s.rd); }
bool canwrite(const waitset& s, int fd) { return FD_ISSET(fd, &s.wr); }

result waitfor(waitset& s, idleclock& c, int& n, rcode failed)
{
    const waitset asked = s;
    for (;;) {
        // Caught outside a wait (while a blocking write let it in): a wait
        // that began now might sleep for ever.
        if (const int sig = caughtsignal(); sig != 0)
            return endedby(sig);
        const bound b = boundof(c, s.wakeby);
        if (b.idleout || b.wakedue) {
            // Due before the wait began; what is ready now need not wait
            // all the same.
            n = looknow(s);
            if (n > 0)
                return ok;
            if (b.idleout)
                return timedout(bits(asked.rd, asked.nfds), bits(asked.wr, asked.nfds));
            n = 0;
            return emptied(s);
        }
        timespec left{};
        left.tv_sec = static_cast<time_t>(b.rest / nspers);
        left.tv_nsec = static_cast<long>(b.rest % nspers);
        n = selectfds(s, b.rest == -1 ? nullptr : &left);
        // Taken at once: the look for a signal makes calls of its own.
        const result r = n == -1 ? fail(failed) : ok;
        if (const int sig = endingsignal(); sig != 0)
            return endedby(sig);
        if (n > 0)
            return ok;
        if (n == -1) {
            // Woken by the CONT after a stop: the clock may have run out
            // meanwhile.
            if (r.err == EINTR && continued()) {
                s = asked;
                continue;
            }
            return r;
        }
        // Woken at the limit or the time to wake by, or a hair before: look
        // at the clock again.
        s = asked;
        const bound after = boundof(c, s.wakeby);
        if (after.idleout)
            return timedout(bits(asked.rd, asked.nfds), bits(asked.wr, asked.nfds));
        if (after.wakedue)
            return emptied(s);
    }
}

result waitone(int fd, bool forwrite, idleclock& c, rcode failed)
{
    waitset s;
    clearset(s);
    if (forwrite)
        wantwrite(s, fd);
    else
        wantread(s, fd);
    int n = 0;
    return waitfor(s, c, n, failed);
}

bool readynow(const waitset& s)
{
    waitset copy = s;
    return looknow(copy) > 0;
}

bool roomnow(int fd)
{
    waitset s;
    clearset(s);
    wantwrite(s, fd);
    // A descriptor select refuses (not open, say) is left to the write,
    // which fails on it with its own error.
    return looknow(s) != 0;
}
