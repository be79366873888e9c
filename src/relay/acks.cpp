#include "relay/acks.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <unistd.h>

#include "relay/trace.h"

namespace {

// The looks at the kernel come 1 ms apart at first, then ever further, up
// to 50 ms: a peer that takes its bytes at once costs next to nothing, one
// that takes seconds a look now and then.
constexpr std::int64_t firstlook = 1000000;
constexpr std::int64_t lastlook = 50000000;

// A TCP output whose socket is also an input that may still get bytes.
struct held {
    output* out;
    std::int32_t in;       // -1 once nothing is held, or the input has ended
    std::int64_t queued;   // what the kernel held at the last look; -1: not looked
};

// The outputs to wait for; returns their count.
int holding(direction (&dirs)[2], held (&h)[2])
{
    int count = 0;
    for (direction& d : dirs) {
        if (!d.out.tcp)
            continue;
        const direction* e = std::find_if(std::begin(dirs), std::end(dirs), [&d](const direction& x) {
            return !x.inended && samefile(x.in, d.out.fd);
        });
        if (e != std::end(dirs))
            h[count++] = {&d.out, e->in, -1};
    }
    return count;
}

// Looks at what the kernel holds for each output still waited for: one
// that holds nothing is waited for no more, and a smaller hold is a move.
// Returns the outputs still waited for, one bit each, with their inputs
// in `s`.
std::uint32_t lookagain(held* h, int count, waitset& s, idleclock& c)
{
    std::uint32_t waiting = 0;
    for (int i = 0; i < count; ++i) {
        if (h[i].in == -1)
            continue;
        const std::int64_t q = unacked(*h[i].out);
        if (h[i].queued != -1 && q < h[i].queued)
            moved(c);
        h[i].queued = q;
        if (q <= 0) {
            // Nothing to lose now: a reset at farvik's exit drops no byte.
            h[i].in = -1;
            continue;
        }
        waiting |= std::uint32_t{1} << h[i].out->fd;
        wantread(s, h[i].in);
    }
    return waiting;
}

// Reads what has arrived on `in`, up to a pass's worth, and drops it.
// Sets `ended` at the input's end.
result dropinput(std::int32_t in, bool& ended)
{
    char buf[16384];
    std::size_t taken = 0;
    while (taken < passbytes) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            ended = true;
            return ok;
        }
        if (full(errno))
            return ok;
        return fail(RC_READ);
    }
    return ok;
}

// Drops what arrived on the ready inputs of `s`. An input that has ended
// is waited for no more: its peer sends nothing more, and closing its
// socket resets nothing.
result dropready(held* h, int count, const waitset& s)
{
    for (int i = 0; i < count; ++i) {
        if (h[i].in == -1 || !canread(s, h[i].in))
            continue;
        const std::int32_t in = h[i].in;
        bool ended = false;
        const result d = dropinput(in, ended);
        if (!succeeded(d))
            return d;
        for (int k = 0; k < count && ended; ++k)
            if (h[k].in != -1 && samefile(h[k].in, in))
                h[k].in = -1;
    }
    return ok;
}

} // namespace

result awaitacks(direction (&dirs)[2], idleclock& c)
{
    held h[2] = {};
    const int count = holding(dirs, h);
    std::int64_t look = firstlook;
    for (;;) {
        waitset s;
        clearset(s);
        const std::uint32_t waiting = lookagain(h, count, s, c);
        if (waiting == 0)
            return ok;
        if (traceheld()) {
            const result t = traceflush();
            if (!succeeded(t))
                return t;
        }
        wakeat(s, monotonicns() + look);
        look = std::min(2 * look, lastlook);
        int n = 0;
        const result r = waitfor(s, c, n, RC_SELECT);
        if (r.code == RC_TIMEOUT)
            return ackstimedout(waiting);
        if (!succeeded(r))
            return r;
        if (const result d = dropready(h, count, s); !succeeded(d))
            return d;
    }
}
