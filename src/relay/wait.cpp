#include "relay/wait.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "relay/signals.h"

namespace {

constexpr std::int64_t nsperms = 1000000;
constexpr std::int64_t nspers = 1000000000;

std::int64_t now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * nspers + ts.tv_nsec;
}

// "to read 0 and 6", "to write 7", "to read 6 and write 1".
int listfds(char* out, std::size_t size, const fd_set& set, int nfds, const char* verb)
{
    int fds[16];
    int count = 0;
    for (int fd = 0; fd < nfds && count < 16; ++fd)
        if (FD_ISSET(fd, &set))
            fds[count++] = fd;
    if (count == 0)
        return 0;
    int len = std::snprintf(out, size, "%s %d", verb, fds[0]);
    for (int i = 1; i < count && len > 0 && static_cast<std::size_t>(len) < size; ++i)
        len += std::snprintf(out + len, size - static_cast<std::size_t>(len), "%s%d",
                             i + 1 == count ? " and " : ", ", fds[i]);
    return len;
}

void notewait(const waitset& s, const idleclock& c)
{
    const std::int64_t ms = c.limitns / nsperms;
    char seconds[32];
    if (ms % 1000 == 0) {
        std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(ms / 1000));
    } else {
        int len = std::snprintf(seconds, sizeof seconds, "%lld.%03lld", static_cast<long long>(ms / 1000),
                                static_cast<long long>(ms % 1000));
        while (len > 0 && seconds[len - 1] == '0')
            seconds[--len] = '\0';
    }
    char reading[64] = "";
    char writing[64] = "";
    listfds(reading, sizeof reading, s.rd, s.nfds, "read");
    listfds(writing, sizeof writing, s.wr, s.nfds, "write");
    char detail[192];
    std::snprintf(detail, sizeof detail, "nothing moved for %s s, waiting to %s%s%s", seconds, reading,
                  reading[0] != '\0' && writing[0] != '\0' ? " and to " : "", writing);
    notetimeout(detail);
}

int selectfds(waitset& s, const timespec* limit)
{
    return pselect(s.nfds, &s.rd, &s.wr, nullptr, limit, waitmask());
}

} // namespace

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

rcode waitfor(waitset& s, idleclock& c, int& n, rcode failed)
{
    // pselect lets a pending signal in only when it has to sleep: a relay
    // that always finds a descriptor ready would never see one. So once in
    // a while the signals are looked for; a few dozen passes are quick.
    static unsigned calls = 0;
    if (++calls % 32 == 0)
        endifsignalled();
    const waitset asked = s;
    for (bool first = true;; first = false) {
        timespec left{};
        timespec* limit = nullptr;
        if (c.limitns != 0) {
            const std::int64_t rest = c.since + c.limitns - now();
            if (rest <= 0) {
                // Out of time before the wait began, but what is ready now
                // need not wait: the trace lines written after a timeout.
                const timespec zero{};
                n = first ? selectfds(s, &zero) : 0;
                if (n > 0)
                    return RC_OK;
                notewait(asked, c);
                return RC_TIMEOUT;
            }
            left.tv_sec = static_cast<time_t>(rest / nspers);
            left.tv_nsec = static_cast<long>(rest % nspers);
            limit = &left;
        }
        n = selectfds(s, limit);
        endifcaught();
        if (n > 0)
            return RC_OK;
        if (n == -1) {
            if (errno == EINTR)
                endifsignalled();
            return failed;
        }
        // Woken at the limit, or a hair before it: look at the clock again.
        s = asked;
    }
}

rcode waitone(int fd, bool forwrite, idleclock& c, rcode failed)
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

bool writablenow(int fd)
{
    waitset s;
    clearset(s);
    wantwrite(s, fd);
    const timespec now{};
    return selectfds(s, &now) > 0;
}
