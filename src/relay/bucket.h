#ifndef FARVIK_RELAY_BUCKET_H
#define FARVIK_RELAY_BUCKET_H

#include <cstdint>

// A token bucket: the budget of a direction whose rate is capped (-L, -l).
// It fills at `rate` bytes per second and holds at most a tenth of a
// second's worth (at least one byte), so that in any stretch of t seconds
// at most rate * t + depth bytes are taken, and a quiet stretch banks no
// more than that. Pure: the time is passed in, as monotonic ns, and never
// goes back. Exact in whole bytes: the fractions of a byte that a fill
// leaves are carried to the next.
struct bucket {
    std::uint64_t rate;    // bytes per second; 0: no cap, and no bucket
    std::uint64_t depth;   // the most it holds
    std::uint64_t tokens;  // what it holds, as of `last`
    std::uint64_t frac;    // and billionths of a byte beyond that
    std::int64_t last;     // monotonic ns of the last fill
};

// A full bucket for `rate` bytes per second (1 to 1024g), as of `now`; a
// rate of 0 makes the empty record of an uncapped direction.
bucket newbucket(std::uint64_t rate, std::int64_t now);

// Fills the bucket up to `now` and returns what it holds.
std::uint64_t bucketfill(bucket& b, std::int64_t now);

// Takes `n` bytes, at most what the last fill left in it.
void buckettake(bucket& b, std::uint64_t n);

// The time (monotonic ns) at which the bucket will hold `want` bytes, or
// its depth if that is less; the time of the last fill when it holds that
// much already. Never before the exact time, so that a wait until then
// finds the bytes there.
std::int64_t bucketwhen(const bucket& b, std::uint64_t want);

#endif
