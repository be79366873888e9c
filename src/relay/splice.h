#ifndef FARVIK_RELAY_SPLICE_H
#define FARVIK_RELAY_SPLICE_H

#include <cstddef>

#include "base/result.h"
#include "relay/xfer.h"

// Large pieces move by splice(2): from the input into a pipe of the
// direction's own, and from there to the output, never through farvik's
// memory. That pipe is the direction's waiting piece: a piece goes in only
// once the last one is out, so it holds at most one, and bytes left in it
// wait for room on the output as a piece in the buffer would. Everything
// seen from outside stays as with read and write: the same bytes, pieces,
// passes and trace lines. On systems without splice no direction splices.

// The smallest piece size that splices. Below it a piece is cheaper to
// copy than to move: read and write cost no more calls than two splices.
inline constexpr std::size_t splicefrom = 8192;

// Decides, once its descriptors are prepared, whether `d` splices: only
// with pieces of splicefrom or more, no terminal on either end (a
// terminal's line discipline wants its bytes written), an output that took
// O_NONBLOCK (a splice to a blocking socket would wait inside the call),
// and `looksatbytes` false (farvik changes or records this direction's
// bytes, which must then pass through its memory). Opens the pipe, sized
// to one piece where the kernel allows; without a pipe the direction reads
// and writes.
void choosesplice(direction& d, bool looksatbytes);

// xfer's pass for a direction that splices, with the same contract. When
// the kernel refuses to splice the input or the output (EINVAL, ENOSYS),
// the direction stops splicing for good, with no trace line of its own:
// what its pipe held becomes its waiting piece in its buffer, and the
// caller goes on with a pass that reads and writes. Returns ok then.
result splicepass(direction& d);

// Closes the direction's pipe, if it has one; what it held is lost, as a
// waiting piece is when the run ends.
void endsplice(direction& d);

#endif
