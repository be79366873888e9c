#ifndef FARVIK_RELAY_SENDALL_H
#define FARVIK_RELAY_SENDALL_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "front/result.h"
#include "relay/wait.h"

// One write to `fd` that does not wait, whatever its mode. A descriptor
// that stays `blocking` (2, or one that refused O_NONBLOCK) would wait inside
// write(), beyond the idle limit's reach: it is written only once it has
// room, and then with no more than PIPE_BUF, which a pipe with room takes at
// once; else -1 with EAGAIN, as from a non-blocking one. The ending signals
// get through a write that waits all the same.
ssize_t writesome(std::int32_t fd, const void* buf, std::size_t len, bool blocking);

// Writes all `len` bytes at `buf` to `fd`, going on after short writes; when
// `fd` is full, waits for room under the idle clock `c`. Returns 0, 4 at the
// first failed write or wait (errno left as that call set it) or 11 when the
// idle limit ran out. A length of 0 makes no write. A write that raised an
// ending signal (a broken pipe) ends farvik by it.
rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len, idleclock& c);

#endif
