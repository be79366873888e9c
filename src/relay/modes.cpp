#include "relay/modes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

enum class change { nonblock, nodelay, keepalive };

// The keep-alive settings of a TCP socket, in the order they are set;
// those a system lacks stay out of it.
enum class keepkind { on, idle, interval, count };

struct keepopt {
    int level;
    int name;
    keepkind kind;
};

constexpr keepopt keepopts[] = {
    {SOL_SOCKET, SO_KEEPALIVE, keepkind::on},
#ifdef TCP_KEEPIDLE
    {IPPROTO_TCP, TCP_KEEPIDLE, keepkind::idle},
#endif
#ifdef TCP_KEEPINTVL
    {IPPROTO_TCP, TCP_KEEPINTVL, keepkind::interval},
#endif
#ifdef TCP_KEEPCNT
    {IPPROTO_TCP, TCP_KEEPCNT, keepkind::count},
#endif
};

// What -K sets: probes after `seconds` of quiet, a third of that apart
// (rounded up), three of them.
int keepvalue(keepkind kind, std::uint32_t seconds)
{
    const auto idle = static_cast<int>(seconds);
    switch (kind) {
    case keepkind::on: return 1;
    case keepkind::idle: return idle;
    case keepkind::interval: return (idle + 2) / 3;
    case keepkind::count: return 3;
    }
    return 1;
}
constexpr int nkeepopts = sizeof keepopts / sizeof keepopts[0];

struct changed {
    std::int32_t fd;  // -1 once given back
    change what;
    int old[nkeepopts];  // keepalive: the values found, as keepopts lists them
};

// Each of the four descriptors at most once per kind of change.
constexpr int maxchanges = 12;
changed changes[maxchanges];
int nchanges = 0;

bool known(std::int32_t fd, change what)
{
    for (int i = 0; i < nchanges; ++i)
        if (changes[i].fd == fd && changes[i].what == what)
            return true;
    return false;
}

void remember(std::int32_t fd, change what, const int* old = nullptr)
{
    if (known(fd, what) || nchanges >= maxchanges)
        return;
    changed& c = changes[nchanges++];
    c = {fd, what, {}};
    for (int i = 0; old != nullptr && i < nkeepopts; ++i)
        c.old[i] = old[i];
}

// Sets the keep-alive settings of `fd` to `values`, the last first: the
// probes are timed as wanted before keep-alive goes on, or, given back,
// after it went off.
void setkeepopts(std::int32_t fd, const int* values)
{
    for (int i = nkeepopts - 1; i >= 0; --i)
        setsockopt(fd, keepopts[i].level, keepopts[i].name, &values[i], sizeof values[i]);
}

void giveback(const changed& c)
{
    if (c.what == change::nonblock) {
        const int flags = fcntl(c.fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) != 0)
            fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    } else if (c.what == change::nodelay) {
        const int off = 0;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
    } else {
        setkeepopts(c.fd, c.old);
    }
}

} // namespace

rcode setnonblock(std::int32_t fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return RC_GETFL;
    if ((flags & O_NONBLOCK) != 0)
        return RC_OK;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return RC_SETFL;
    remember(fd, change::nonblock);
    return RC_OK;
}

void renonblock(std::int32_t fd, bool terminal)
{
    if (terminal)
        setnonblock(fd);
}

bool setnodelay(std::int32_t fd)
{
    int on = 0;
    socklen_t len = sizeof on;
    // Only TCP knows the option: a pipe, a file or a UNIX socket refuses it.
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == -1)
        return false;
    if (on != 0)
        return true;
    on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
        remember(fd, change::nodelay);
    return true;
}

// A descriptor and a number of seconds: the types tell them apart.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void setkeepalive(std::int32_t fd, std::uint32_t seconds)
{
    // Only TCP knows TCP_NODELAY: a pipe, a file or a UNIX socket refuses it.
    int probe = 0;
    socklen_t len = sizeof probe;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &probe, &len) == -1)
        return;
    int old[nkeepopts];
    for (int i = 0; i < nkeepopts; ++i) {
        len = sizeof old[i];
        if (getsockopt(fd, keepopts[i].level, keepopts[i].name, &old[i], &len) == -1)
            return;
    }
    int want[nkeepopts];
    for (int i = 0; i < nkeepopts; ++i)
        want[i] = keepvalue(keepopts[i].kind, seconds);
    remember(fd, change::keepalive, old);
    setkeepopts(fd, want);
}

void restorefd(std::int32_t fd)
{
    for (int i = nchanges - 1; i >= 0; --i) {
        if (changes[i].fd == fd) {
            giveback(changes[i]);
            changes[i].fd = -1;
        }
    }
}

void restoreall()
{
    for (int i = nchanges - 1; i >= 0; --i)
        if (changes[i].fd != -1)
            giveback(changes[i]);
    nchanges = 0;
}
