#ifndef FARVIK_RELAY_BUDGET_H
#define FARVIK_RELAY_BUDGET_H

#include <cstddef>
#include <cstdint>

#include "relay/direction.h"

// A direction's budget under a rate cap (-L toward 1, -l toward 7), kept in
// its bucket (bucket.h, the record in direction.h); an uncapped direction
// has no limit. The pass asks before every give to the output how much it
// may give (givable, in xfer.cpp), and says after it what it gave; the loop
// asks when a direction without budget gets some back, watches neither its
// input nor its output until then, and wakes at that time at the latest.
// Only relayed bytes are counted.

// Starts the cap of `d` at `rate` bytes per second (0: none), with a full
// bucket, as the relay begins.
void budgetstart(direction& d, std::uint64_t rate);

// How many of the `len` bytes the pass has to give may go now: all of them
// without a cap, else at most what the bucket holds (0 when it is empty).
std::size_t budgetnow(direction& d, std::size_t len);

// The pass gave `n` bytes to the output.
void budgetspent(direction& d, std::size_t n);

// nowake while `d` may give bytes now (it has no cap, or has ended): its
// bucket holds half its depth, or passbytes if that is less. Else the
// monotonic ns at which it will, a time to wake by (wait.h): until then the
// direction is not watched, and a piece that waits waits for it (so a
// direction under its cap wakes about 20 times a second at most, or once
// per pass's worth).
std::int64_t budgetback(direction& d);

#endif
