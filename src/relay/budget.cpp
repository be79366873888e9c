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
        return 0;
    if (bucketfill(d.cap, monotonicns()) != 0)
        return 0;
    const std::size_t want = d.state == phase::waiting ? d.waiting : d.piece;
    return bucketwhen(d.cap, want);
}
