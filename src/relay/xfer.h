#ifndef FARVIK_RELAY_XFER_H
#define FARVIK_RELAY_XFER_H

#include <cstddef>
#include <cstdint>

#include "front/result.h"
#include "relay/trace.h"

// One direction of the relay. A piece that its output could not take whole
// waits in `buf` (bytes off..off+waiting) until the output has room; while
// it waits, the input is not read.
struct direction {
    std::int32_t in;
    std::int32_t out;
    bool open;            // the input has not ended
    bool terminal;        // the input or the output is a terminal
    char* buf;            // room for one piece
    std::size_t piece;    // the largest piece read at once
    std::size_t off;
    std::size_t waiting;  // bytes of the last piece not written yet; 0: none
};

// One transfer pass. First writes what waits of the last piece; then reads
// `d.in` in pieces of at most `d.piece` bytes, writing each to `d.out`, until
// a read would block (0), the input ends (6), a read fails (3) or a write
// fails (4). A write that would block, or takes only part of a piece, ends
// the pass with 0 and leaves the rest waiting. The end of the input is read
// only once nothing waits. On 3 and 4 errno is the failed call's.
rcode xfer(direction& d, tracer& t);

#endif
