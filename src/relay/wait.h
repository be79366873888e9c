#ifndef FARVIK_RELAY_WAIT_H
#define FARVIK_RELAY_WAIT_H

#include <cstdint>
#include <sys/select.h>

#include "base/result.h"

// The one place where farvik waits for its descriptors: the relay loop, a
// swallow string not yet arrived, a greeting or one of farvik's own lines
// waiting for room. Every wait runs under the idle limit of -t and lets the
// ending signals through (see signals.h).

// The idle clock: how long nothing may move (0: for ever), and since when
// nothing has, on the monotonic clock, which goes on while farvik is stopped.
struct idleclock {
    std::int64_t limitns;
    std::int64_t since;   // monotonic ns; read only under a limit
};

// The monotonic clock, in ns.
std::int64_t monotonicns();

// A clock for a limit of `ms` milliseconds (0: none), starting now.
idleclock startclock(std::uint32_t ms);

// Something moved: a byte read or written, an input's end seen.
void moved(idleclock& c);

// The descriptors a wait is for.
struct waitset {
    fd_set rd;
    fd_set wr;
    int nfds;
};

void clearset(waitset& s);
void wantread(waitset& s, int fd);
void wantwrite(waitset& s, int fd);
bool canread(const waitset& s, int fd);
bool canwrite(const waitset& s, int fd);

// Waits until a descriptor of `s` is ready: ok, `s` then holds the ready
// ones and `n` their count. Else the failure as a result: the idle limit ran
// out (11, with the descriptors of the wait), the wait failed (`failed`, the
// code the caller reports a failed wait with, and its errno), or an ending
// signal was caught or is pending (RC_SIGNAL; looked for after every wait,
// since a wait that finds descriptors ready does not let signals in).
result waitfor(waitset& s, idleclock& c, int& n, rcode failed);

// The same, woken at `wakeby` (monotonic ns) at the latest when that is not
// 0: a direction waits for its budget under a rate cap (budget.h). Such a
// wait counts as moving, since farvik holds bytes that are on their way:
// the idle limit does not run out in it, and the clock is noted as moved
// when it wakes. Woken at that time with nothing ready: ok, with `n` 0.
result waitfor(waitset& s, idleclock& c, int& n, rcode failed, std::int64_t wakeby);

// The same for one descriptor, to read or to write.
result waitone(int fd, bool forwrite, idleclock& c, rcode failed);

// True when a descriptor of `s` is ready now; does not wait or change `s`.
bool readynow(const waitset& s);

// True when `fd` can take bytes now, or select refuses it; does not wait.
bool roomnow(int fd);

#endif
