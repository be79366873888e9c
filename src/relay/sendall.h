#ifndef FARVIK_RELAY_SENDALL_H
#define FARVIK_RELAY_SENDALL_H

#include <cstdint>

#include "front/result.h"

// Writes all `len` bytes at `buf` to `fd`, going on after short writes. When
// `fd` is non-blocking and full, waits until it can take more. Returns 0, or
// 4 at the first failed write or wait (errno left as that call set it). A
// length of 0 makes no write.
rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len);

#endif
