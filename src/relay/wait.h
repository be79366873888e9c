#ifndef FARVIK_RELAY_WAIT_H
#define FARVIK_RELAY_WAIT_H

#include <cstdint>
#include <sys/select.h>

#include "front/result.h"

// The one place where farvik waits for its descriptors: the relay loop, a
// swallow string not yet arrived, a greeting or trace lines waiting for
// room. Every wait runs under the idle limit of -t, and lets the ending
// signals through (see signals.h).

// The idle clock: how long nothing may move (0: for ever), and since when
// nothing has.
struct idleclock {
    std::int64_t limitns;
    std::int64_t since;   // monotonic ns; read only under a limit
};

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

// Waits until a descriptor of `s` is ready (0: `s` then holds the ready ones
// and `n` their count), the idle limit runs out (11, with the wait noted for
// the report), or the wait fails (`failed`, the code the caller reports a
// failed wait with; errno as the call left it). A guarded signal that
// arrives meanwhile ends farvik here.
rcode waitfor(waitset& s, idleclock& c, int& n, rcode failed);

// The same for one descriptor, to read or to write.
rcode waitone(int fd, bool forwrite, idleclock& c, rcode failed);

// True when `fd` can take bytes now; does not wait.
bool writablenow(int fd);

#endif
