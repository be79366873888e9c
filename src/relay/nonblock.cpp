#include "relay/nonblock.h"

#include <csignal>
#include <fcntl.h>
#include <initializer_list>

namespace {

// The descriptors whose mode farvik changed, in the order of the changes.
// A signal handler reads this, so an entry is complete before it counts.
constexpr int maxchanges = 8;
volatile std::sig_atomic_t changed[maxchanges];
volatile std::sig_atomic_t nchanged = 0;

void takeback(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void onsignal(int sig)
{
    restoremodes();
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    // The launcher must see the process killed by this signal, as it would
    // without the handler.
    raise(sig);
}

} // namespace

rcode setnonblock(std::int32_t fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return RC_GETFL;
    if ((flags & O_NONBLOCK) != 0)
        return RC_OK;
    // A descriptor is remembered once, however often its mode is set again.
    bool known = false;
    for (int i = 0; i < nchanged; ++i)
        known = known || changed[i] == fd;
    // Counted before the change: a signal in between then takes back a flag
    // that was never added, which does no harm.
    const int slot = nchanged;
    const bool counted = !known && slot < maxchanges;
    if (counted) {
        changed[slot] = fd;
        nchanged = slot + 1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
        if (counted)
            nchanged = slot;
        return RC_SETFL;
    }
    return RC_OK;
}

void restoremode(std::int32_t fd)
{
    for (int i = nchanged - 1; i >= 0; --i) {
        if (changed[i] == fd) {
            takeback(fd);
            changed[i] = -1;
            return;
        }
    }
}

void restoremodes()
{
    for (int i = nchanged - 1; i >= 0; --i) {
        if (changed[i] != -1)
            takeback(changed[i]);
    }
    nchanged = 0;
}

void guardmodes()
{
    for (const int sig : {SIGHUP, SIGINT, SIGPIPE, SIGTERM}) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == -1 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa{};
        sa.sa_handler = onsignal;
        sigfillset(&sa.sa_mask);
        sigaction(sig, &sa, nullptr);
    }
}
