#include "relay/budget.h"

#include <algorithm>

#include "relay/wait.h"

void budgetstart(direction& d, std::uint64_t rate)
{
    // An uncapped direction never looks at the clock for its budget.
    d.cap = newbucket(rate, rate != 0 ? monotonicns() : 0);
}

std::size_t budgetnow(direction& d, std::size_t len)
{
    if (d.cap.rate == 0)
        return len;
    const std::uint64_t holds = bucketfill(d.cap, monotonicns());
    return static_cast<std::size_t>(std::min<std::uint64_t>(len, holds));
}

void budgetspent(direction& d, std::size_t n)
{
    if (d.cap.rate != 0)
        buckettake(d.cap, n);
}

std::int64_t budgetback(direction& d)
{
    if (d.cap.rate == 0 || d.state == phase::ended)
        return nowake;
    // Half a bucket, or a pass's worth if that is less: a direction let go
    // on the few bytes that came in since its last write would wake for
    // each of them, write them in pieces of a few bytes and keep a processor
    // busy; half a bucket is there before a late wake could find it full
    // and lose what overflowed.
    const std::uint64_t want = std::max<std::uint64_t>(1, std::min<std::uint64_t>(d.cap.depth / 2, passbytes));
    if (bucketfill(d.cap, monotonicns()) >= want)
        return nowake;
    return bucketwhen(d.cap, want);
}
