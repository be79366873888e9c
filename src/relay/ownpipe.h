#ifndef FARVIK_RELAY_OWNPIPE_H
#define FARVIK_RELAY_OWNPIPE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// A pipe of farvik's own that bytes are spliced through, never through
// farvik's memory: in from an input, on to an output. It knows nothing of
// directions; the pass decides what goes in and when. splice(2) is Linux's
// own (ownpipe_linux.cpp). FreeBSD has no call that moves a stream's bytes
// between two arbitrary descriptors inside the kernel (sendfile reads files
// only), so elsewhere no pipe opens (ownpipe_none.cpp) and every direction
// reads and writes.
struct ownpipe {
    std::int32_t rd;  // -1 without a pipe
    std::int32_t wr;
};

inline constexpr ownpipe nopipe{-1, -1};

// Opens a non-blocking pipe on descriptors of farvik's own (ownfd.h), sized
// to `piece` where the kernel allows (past pipe-max-size or the user's
// pipe-user-pages-soft it keeps what it has, and splices then take less at
// a time). False, with `p` left without a pipe, when there is none.
bool openpipe(ownpipe& p, std::size_t piece);

// Opens a second pipe beside `p`, as openpipe does, that can take all that
// `p` can hold: a tap, that a piece in `p` is teed into and read back from,
// so that farvik sees the bytes it splices on. False, with `tap` left
// without a pipe, when there is none or it would hold less than `p` (tee
// always starts at a pipe's head: a piece teed in part could never be
// teed whole).
bool opentap(ownpipe& tap, const ownpipe& p);

// Closes both ends, if open; what the pipe held is lost.
void closepipe(ownpipe& p);

// Splices at most `len` bytes from `in` into the pipe without waiting.
// Returns what splice returns.
ssize_t splicein(std::int32_t in, const ownpipe& p, std::size_t len);

// Splices at most `len` bytes from the pipe to `out` without waiting, with
// SPLICE_F_MORE when `more`. Returns what splice returns.
ssize_t spliceout(const ownpipe& p, std::int32_t out, std::size_t len, bool more);

// Duplicates at most `len` bytes from the head of `from` into `to` without
// taking them from `from` and without waiting. Returns what tee returns.
ssize_t teeto(const ownpipe& from, const ownpipe& to, std::size_t len);

// True when a failed splice's errno means the kernel will not splice that
// input or output at all (/dev/null, a file open for appending).
bool refused(int err);

#endif
