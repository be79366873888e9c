#ifndef FARVIK_RELAY_XFER_H
#define FARVIK_RELAY_XFER_H

#include <cstdint>

#include "front/result.h"

// One transfer pass: reads `in` in pieces of at most 512 bytes and writes
// each piece whole to `out`, until a read would block (0), the input ends
// (6), a read fails (3) or a write fails (4). Prints its trace lines when
// `trace` is set. On 3 errno is the failed read's.
rcode xfer(std::int32_t in, std::int32_t out, bool trace);

#endif
