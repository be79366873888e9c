#ifndef FARVIK_RELAY_XFER_H
#define FARVIK_RELAY_XFER_H

#include <cstddef>

#include "base/result.h"
#include "relay/direction.h"

// A spliced pass takes up to this much (or one piece): its bytes never cross
// farvik's memory, so such a share takes no longer than a copied pass's,
// and the wait between passes is then most of what a pass costs.
inline constexpr std::size_t splicepassbytes = 1048576;

// One pass over a direction that is not ended, the same for both ways of
// moving a piece: first gives what waits; then, unless draining, takes
// pieces of at most `d.piece` bytes from `d.in` and gives each to `d.out`,
// until the input has nothing more for now (ok), the pass has taken its
// bound (ok), the input ends (6), a take fails (3) or a give fails (4), each
// failure with its errno. A give that would block, or takes only part of a
// piece, ends the pass with ok and the direction waiting. The end of the
// input is taken only once nothing waits. On 6 the caller ends the
// direction; a draining direction with nothing left gives 6 too. A pass
// ends with the push of what the TCP output holds back.
result xfer(direction& d);

#endif
