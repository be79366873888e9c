#include "relay/bucket.h"

#include <algorithm>

namespace {

constexpr std::uint64_t nspers = 1000000000;

} // namespace

bucket newbucket(std::uint64_t rate, std::int64_t now)
{
    if (rate == 0)
        return {0, 0, 0, 0, now};
    const std::uint64_t depth = std::max<std::uint64_t>(rate / 10, 1);
    return {rate, depth, depth, 0, now};
}

std::uint64_t bucketfill(bucket& b, std::int64_t now)
{
    if (now <= b.last || b.tokens >= b.depth) {
        b.last = std::max(b.last, now);
        return b.tokens;
    }
    const auto dt = static_cast<std::uint64_t>(now - b.last);
    b.last = now;
    // A second fills any bucket, the deepest holding a tenth of one; below
    // it the products stay within 64 bits: rate = whole * 1e9 + part, with
    // part * dt < 1e18.
    if (dt >= nspers) {
        b.tokens = b.depth;
        b.frac = 0;
        return b.tokens;
    }
    const std::uint64_t whole = b.rate / nspers;
    const std::uint64_t part = b.rate % nspers;
    const std::uint64_t partns = part * dt + b.frac;
    const std::uint64_t gained = whole * dt + partns / nspers;
    b.frac = partns % nspers;
    b.tokens += gained;
    if (b.tokens >= b.depth) {
        b.tokens = b.depth;
        b.frac = 0;
    }
    return b.tokens;
}

void buckettake(bucket& b, std::uint64_t n) { b.tokens -= std::min(n, b.tokens); }

std::int64_t bucketwhen(const bucket& b, std::uint64_t want)
{
    const std::uint64_t target = std::min(want, b.depth);
    if (b.tokens >= target)
        return b.last;
    // The wait is ceil((need * 1e9 - frac) / rate) ns, at most a second.
    // need * 1e9 may leave 64 bits (need <= rate / 10 <= 2^40 / 10), so the
    // division goes one decimal digit at a time: rem < rate keeps rem * 10
    // below 2^44.
    const std::uint64_t need = target - b.tokens;
    std::uint64_t quot = need / b.rate;
    std::uint64_t rem = need % b.rate;
    for (int digit = 0; digit < 9; ++digit) {
        rem *= 10;
        quot = quot * 10 + rem / b.rate;
        rem %= b.rate;
    }
    // quot * rate + rem - frac, with the remainder kept in [0, rate); it
    // stays above 0, since need >= 1 and frac < 1e9.
    if (rem < b.frac) {
        const std::uint64_t borrow = (b.frac - rem + b.rate - 1) / b.rate;
        quot -= borrow;
        rem += borrow * b.rate;
    }
    rem -= b.frac;
    const std::uint64_t ns = quot + (rem != 0 ? 1 : 0);
    return b.last + static_cast<std::int64_t>(ns);
}
