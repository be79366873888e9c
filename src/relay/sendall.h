#ifndef FARVIK_RELAY_SENDALL_H
#define FARVIK_RELAY_SENDALL_H

#include <cstdint>

#include "front/result.h"
#include "relay/wait.h"

// Writes all `len` bytes at `buf` to `fd`, going on after short writes; when
// `fd` is non-blocking and full, waits for room under the idle clock `c`.
// Returns 0, 4 at the first failed write or wait (errno left as that call
// set it) or 11 when the idle limit ran out. A length of 0 makes no write.
// A write that raised an ending signal (a broken pipe) ends farvik by it.
rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len, idleclock& c);

#endif
