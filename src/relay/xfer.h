#ifndef FARVIK_RELAY_XFER_H
#define FARVIK_RELAY_XFER_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "base/result.h"
#include "relay/bucket.h"
#include "relay/output.h"
#include "relay/wait.h"

// Where a direction stands. It reads its input while nothing of it waits;
// a piece that its output could not take whole waits in its buffer, and the
// direction waits for room on the output; once its input has ended and
// nothing waits, it has ended, for good. A draining direction reads no
// more (with -e, the other input has ended): it writes what waits and ends.
enum class phase { reading, waiting, ended };

// A pass reads at most this much (or one piece, when pieces are larger)
// before it lets the other direction have its turn: an input that never runs
// dry (a file, a device, a fast producer) must not starve it.
inline constexpr std::size_t passbytes = 65536;

// One direction of the relay: bytes read from `in` are written to `out`.
struct direction {
    std::int32_t in;
    output out;
    phase state;
    bool draining;        // reads no more; ends once nothing waits
    bool interm;          // the input is a terminal
    bool crlf;            // -C: LF becomes CR LF; buf holds 2 * piece
    bool lastcr;          // the last byte read was a CR
    bool splicing;        // its bytes move by splice through a pipe of its own (splice.h)
    std::int32_t piperd;  // that pipe's ends, -1 without one; while it
    std::int32_t pipewr;  // splices, what waits is held there, not in buf
    idleclock* clock;     // every byte or end moved is noted here; null: nowhere
    char* buf;            // room for one piece
    std::size_t piece;    // the largest piece read at once
    std::size_t off;      // the waiting bytes are buf[off, off + waiting)
    std::size_t waiting;  // 0 unless state is waiting
    std::uint64_t sent;   // bytes written to `out`
    bucket cap;           // the budget under a rate cap (budget.h); rate 0: none
};

// How a pass over `d` ends after its last read (or splice from the input)
// returned `n`, with `readr` the failure of that call when n is -1: its
// trace line, and ok (cut short, or nothing more for now), 6 (the input
// ended) or the read's failure. For the pass of xfer and that of splice.
result passend(direction& d, ssize_t n, const result& readr);

// Notes on the direction's clock that a byte or an end moved, at once: a
// trace line may wait for room within the pass, under the same clock.
void moving(direction& d);

// A direction in its first state, reading, with nothing waiting. With
// `crlf`, `buf` has room for two pieces: a piece read grows to at most
// twice its size, and waits whole.
direction newdirection(std::int32_t in, const output& out, char* buf, std::size_t piece, bool crlf = false);

// One transfer pass over a direction that is not ended. First writes what
// waits of the last piece; then, unless draining, reads `d.in` in pieces of
// at most `d.piece` bytes, writing each to `d.out`, until a read would block
// (ok), the pass has read passbytes (ok), the input ends (6), a read fails
// (3) or a write fails (4), each failure with its errno. A write that would
// block, or takes only part of a piece, ends the pass with ok and the
// direction waiting. The end of the input is read only once nothing waits.
// On 6 the caller ends the direction; a draining direction with nothing
// left gives 6 too.
result xfer(direction& d);

#endif
