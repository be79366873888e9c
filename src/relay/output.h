#ifndef FARVIK_RELAY_OUTPUT_H
#define FARVIK_RELAY_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#include "base/result.h"
#include "relay/ownpipe.h"
#include "relay/wait.h"

// A descriptor farvik writes to, as it was found when the run began: every
// write of farvik's, relayed pieces, greetings, trace lines, the report
// line, goes through writesome (or splicesome) on one of these.
struct output {
    std::int32_t fd;
    bool blocking;   // O_NONBLOCK is not set (refused, or never asked for)
    bool sock;       // a socket: written with send, never waiting inside it
    bool tcp;        // a TCP socket: pieces may be held back to fill segments
    bool corked;     // bytes sent with "more to come" may wait in the kernel
    bool terminal;   // a job-control shell may make it blocking again
    bool reread;     // a terminal for farvik's own lines: its mode, which
                     // farvik never sets, is read again before each write
};

// The output record of `fd` as it stands now (after farvik set its modes).
output examine(std::int32_t fd);

// The record of a descriptor that only carries farvik's own lines (2, or 1
// for trace lines): its mode is never touched, whatever it is.
output linesoutput(std::int32_t fd);

// One write that does not wait inside the kernel, whatever the mode: a
// socket is written with MSG_DONTWAIT (it takes what fits); a terminal is
// made non-blocking again first (one for farvik's own lines has its mode
// read again instead); another descriptor that stays blocking is
// written only once it has room, and then with no more than PIPE_BUF (which
// a pipe with room takes at once), with the ending signals let through in
// case it waits all the same. `more`: on TCP, more bytes follow at once
// (the kernel may hold these to fill a segment). Returns the bytes written,
// or -1 with the call's error: EAGAIN when nothing could be written now.
struct onewrite {
    ssize_t n;  // bytes written, or -1
    int err;    // n == -1: why (the call's errno)
};
onewrite writesome(output& o, const void* buf, std::size_t len, bool more);

// writesome of the `cnt` buffers of `iov` in their order, as one gathering
// write under the same rules (sendmsg, writev); a descriptor that stays
// blocking gets at most PIPE_BUF of the first buffer. For one buffer it is
// writesome itself.
onewrite writesomev(output& o, const iovec* iov, int cnt, bool more);

// writesome's counterpart for bytes held in a pipe of farvik's own: one
// splice of at most `len` bytes from `from` to the output, which never waits
// (only an output that took O_NONBLOCK is spliced to), `more` as there.
// Returns as writesome does.
onewrite splicesome(output& o, const ownpipe& from, std::size_t len, bool more);

// Writes all `len` bytes at `buf`, going on after short writes; when the
// output is full, waits for room under the idle clock `c`. Returns ok, 4 at
// the first failed write (with its errno), the wait's failure (4 for a
// failed wait, 11, an ending signal). A length of 0 makes no write. `sent`,
// when given, counts the bytes written, also on failure.
result sendall(output& o, const void* buf, std::size_t len, idleclock& c, std::uint64_t* sent = nullptr);

// sendall for bytes of farvik's own (its lines, its captures): a SIGPIPE or
// SIGXFSZ that one of its writes raised (it failed with EPIPE or EFBIG, and
// that signal was not pending just before it) is taken back, so that it
// does not end the run; one sent from outside is left to end it.
result sendown(output& o, const void* buf, std::size_t len, idleclock& c, std::uint64_t* sent = nullptr);

// sendown of the `cnt` buffers of `iov` in their order, through writesomev;
// the entries are moved on over what was written (they say what is left).
result sendownv(output& o, iovec* iov, int cnt, idleclock& c, std::uint64_t* sent = nullptr);

// Sends what the kernel holds back on a corked TCP output.
void push(output& o);

// The bytes the kernel still holds for the TCP output `o`, sent or not, that
// its peer has not acknowledged (a shutdown's end among them); 0 where the
// system cannot tell.
std::int64_t unacked(const output& o);

// True when `a` and `b` are one file or socket: what ends one ends the other.
bool samefile(std::int32_t a, std::int32_t b);

// True when a failed write's errno only means "full for now".
bool full(int err);

#endif
