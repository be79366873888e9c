#include "relay/modes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

enum class change { nonblock, nodelay };

struct changed {
    std::int32_t fd;  // -1 once given back
    change what;
};

// Each of the four descriptors at most once per kind of change.
constexpr int maxchanges = 8;
changed changes[maxchanges];
int nchanges = 0;

bool known(std::int32_t fd, change what)
{
    for (int i = 0; i < nchanges; ++i)
        if (changes[i].fd == fd && changes[i].what == what)
            return true;
    return false;
}

void remember(std::int32_t fd, change what)
{
    if (!known(fd, what) && nchanges < maxchanges)
        changes[nchanges++] = {fd, what};
}

void giveback(const changed& c)
{
    if (c.what == change::nonblock) {
        const int flags = fcntl(c.fd, F_GETFL);
        if (flags != -1 && (flags & O_NONBLOCK) != 0)
            fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
    } else {
        const int off = 0;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off);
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
