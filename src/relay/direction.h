#ifndef FARVIK_RELAY_DIRECTION_H
#define FARVIK_RELAY_DIRECTION_H

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "relay/bucket.h"
#include "relay/output.h"
#include "relay/ownpipe.h"
#include "relay/wait.h"

// Where a direction stands (docs/design.md draws it):
//   reading   nothing waits; its input is watched
//   waiting   a piece its output could not take whole waits (in its buffer,
//             or in its pipe); its output is watched, its input left alone
//   draining  as waiting, but it reads no more (with -e, the other input
//             has ended): once nothing waits, the run is over
//   ended     for good: its input ended and nothing waits, or the run is over
enum class phase { reading, waiting, draining, ended };

// How a direction takes a piece from its input and gives it to its output:
// read into its buffer and written from there, or spliced through a pipe of
// its own, never through farvik's memory (then what waits is in the pipe).
// A direction splices from the start or never, and stops at most once. A
// splicing direction whose bytes are recorded (-w) has a tap beside its
// pipe: each piece is teed into it and read back into the buffer, so that
// the buffer holds what waits in the pipe, as it does when copying.
enum class way { copy, splice };

// One direction of the relay: bytes taken from `in` are given to `out`.
struct direction {
    std::int32_t in;
    output out;
    phase state;          // changed by setstate alone
    way how;              // changed by chooseway, stopsplicing and releaseway alone
    bool interm;          // the input is a terminal
    bool crlf;            // -C: LF becomes CR LF; buf holds 2 * piece
    bool lastcr;          // the last byte read was a CR
    bool inended;         // its input has reached its end (an -e end of the
                          // run ends a direction whose input has not)
    ownpipe pipe;         // splicing: the pipe its pieces go through
    ownpipe tap;          // splicing a recorded direction: its tap (ownpipe.h)
    idleclock* clock;     // every byte or end moved is noted here; null: nowhere
    char* buf;            // room for one piece
    std::size_t piece;    // the largest piece taken at once
    std::size_t off;      // copying, the waiting bytes are buf[off, off + waiting)
    std::size_t waiting;  // 0 unless waiting or draining
    std::uint64_t sent;   // bytes given to `out`
    bucket cap;           // its budget under a rate cap (budget.h); rate 0: none
};

// A direction in its first state, reading, with nothing waiting, copying.
// With `crlf`, `buf` has room for two pieces: a piece read grows to at most
// twice its size, and waits whole.
direction newdirection(std::int32_t in, const output& out, char* buf, std::size_t piece, bool crlf = false);

// The one place a direction's state changes. A trace of the changes would
// go here; the trace lines of today tell only of moved bytes and waits.
void setstate(direction& d, phase s);

// The state after a give: waiting while bytes wait, else reading; a
// draining direction stays draining, an ended one ended.
void aftergive(direction& d);

// True when the direction's output is watched (waiting or draining).
bool givesnext(const direction& d);

// Decides, once its descriptors are prepared, whether `d` splices: only
// with pieces of splicefrom or more, no terminal on either end (a
// terminal's line discipline wants its bytes written), an output that took
// O_NONBLOCK (a splice to a blocking socket would wait inside the call),
// and `looksatbytes` false (farvik changes this direction's bytes, or
// records them with each write, which must then pass through its memory);
// and only once its pipe opened, and with `tapped` (farvik reads its bytes
// but changes none) its tap too. Otherwise it copies.
void chooseway(direction& d, bool looksatbytes, bool tapped);

// True when what waits is in buf[off, off + waiting) as well: copying, or
// splicing with a tap.
bool inbuffer(const direction& d);

// A pass takes at most this much (or one piece, when pieces are larger)
// before it lets the other direction have its turn: an input that never runs
// dry (a file, a device, a fast producer) must not starve it.
inline constexpr std::size_t passbytes = 65536;

// The smallest piece size that splices. Below it a piece is cheaper to
// copy than to move: read and write cost no more calls than two splices.
inline constexpr std::size_t splicefrom = 8192;

// The kernel has refused to splice this direction's input or output, or to
// tee a piece whole: it copies from now on, and what its pipe held is read
// back into its buffer as what waits; its tap is closed. Returns ok, or 4
// when the pipe cannot be read (what it held is then lost).
result stopsplicing(direction& d);

// Closes the direction's pipe and tap, if it has them, when the run is
// over; what they held is lost, as a waiting piece is.
void releaseway(direction& d);

// Notes on the direction's clock that a byte or an end moved, at once: a
// trace line may wait for room within the pass, under the same clock.
void moving(direction& d);

// The directions not ended yet; the run goes on while there is one.
std::int32_t unended(const direction (&dirs)[2]);
bool running(const direction (&dirs)[2]);

#endif
