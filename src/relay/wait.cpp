#include "relay/wait.h"

#include <algorithm>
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

} // namespace

std::int64_t monotonicns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nspers + ts.tv_nsec;
}

idleclock startclock(std::uint32_t ms)
{
    idleclock c{static_cast<std::int64_t>(ms) * nsperms, 0};
    moved(c);
    return c;
}

void moved(idleclock& c)
{
    if (c.limitns != 0)
        c.since = now();
}

void clearset(waitset& s)
{
    FD_ZERO(&s.rd);
    FD_ZERO(&s.wr);
    s.nfds = 0;
}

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

result waitfor(waitset& s, idleclock& c, int& n, rcode failed) { return waitfor(s, c, n, failed, 0); }

// A result code and a time on the clock: the names tell them apart.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
result waitfor(waitset& s, idleclock& c, int& n, rcode failed, std::int64_t wakeby)
{
    const waitset asked = s;
    for (;;) {
        // Caught outside a wait (while a blocking write let it in): a wait
        // that began now might sleep for ever.
        if (const int sig = caughtsignal(); sig != 0)
            return endedby(sig);
        timespec left{};
        timespec* limit = nullptr;
        if (wakeby != 0) {
            const std::int64_t rest = std::max<std::int64_t>(wakeby - now(), 0);
            left.tv_sec = static_cast<time_t>(rest / nspers);
            left.tv_nsec = static_cast<long>(rest % nspers);
            limit = &left;
        } else if (c.limitns != 0) {
            const std::int64_t rest = c.since + c.limitns - now();
            if (rest <= 0) {
                // Out of time before the wait began; what is ready now
                // need not wait all the same.
                n = looknow(s);
                if (n > 0)
                    return ok;
                return timedout(bits(asked.rd, asked.nfds), bits(asked.wr, asked.nfds));
            }
            left.tv_sec = static_cast<time_t>(rest / nspers);
            left.tv_nsec = static_cast<long>(rest % nspers);
            limit = &left;
        }
        n = selectfds(s, limit);
        const int err = errno;
        if (const int sig = endingsignal(); sig != 0)
            return endedby(sig);
        // A wait for a budget was moving all along, however it ended.
        if (wakeby != 0 && n >= 0)
            moved(c);
        if (n > 0)
            return ok;
        if (n == -1) {
            // Woken by the CONT after a stop: the clock may have run out
            // meanwhile.
            if (err == EINTR && continued()) {
                s = asked;
                continue;
            }
            return failwith(failed, err);
        }
        if (wakeby != 0) {
            clearset(s);
            return ok;
        }
        // Woken at the limit, or a hair before it: look at the clock again.
        s = asked;
        if (limit != nullptr && c.since + c.limitns - now() <= 0)
            return timedout(bits(asked.rd, asked.nfds), bits(asked.wr, asked.nfds));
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
