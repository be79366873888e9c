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
// A deadline is a clock that nothing puts off.
struct idleclock {
    std::int64_t limitns;
    std::int64_t since;   // monotonic ns; read only under a limit
    bool fixed;           // a deadline: `since` stays where it started
};

// The monotonic clock, in ns.
std::int64_t monotonicns();

// A clock for a limit of `ms` milliseconds (0: none), starting now.
idleclock startclock(std::uint32_t ms);

// A clock that runs out `ms` milliseconds from now (0: never), whatever
// moves meanwhile.
idleclock deadline(std::uint32_t ms);

// Something moved: a byte read or written, an input's end seen.
void moved(idleclock& c);

// No time to wake by: a wait ends only at a ready descriptor, the idle
// limit or a signal.
inline constexpr std::int64_t nowake = 0;

// The descriptors a wait is for, and the time it wakes by at the latest.
struct waitset {
    fd_set rd;
    fd_set wr;
    int nfds;
    std::int64_t wakeby;  // on the monotonic clock, in ns; nowake: none
};

// No descriptor, and no time to wake by.
void clearset(waitset& s);

// The wait wakes by `ns` (monotonic) at the latest, for a caller that must
// look at something no descriptor tells of.
void wakeat(waitset& s, std::int64_t ns);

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
// When `s` has a time to wake by, the wait returns by then at the latest:
// ok, with `n` 0 and no descriptor left in `s`, when nothing was ready (a
// time already past looks without waiting, and a descriptor select refuses
// is then left to its read or write). The idle clock is not changed by it:
// the limit runs out as it would without it, and when both come at once the
// limit wins.
result waitfor(waitset& s, idleclock& c, int& n, rcode failed);

// The same for one descriptor, to read or to write.
result waitone(int fd, bool forwrite, idleclock& c, rcode failed);

// True when a descriptor of `s` is ready now; does not wait or change `s`.
bool readynow(const waitset& s);

// True when `fd` can take bytes now, or select refuses it; does not wait.
bool roomnow(int fd);

#endif
