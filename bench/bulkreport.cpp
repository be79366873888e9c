// farvik-bench: the bulk wirings' table and targets. farvik with -b 65536
// and with -b 1048576 is held to the splice yardstick where a socket feeds
// it (tcp2pipe, tcp2tcp): at least 0.9 times its throughput, at most 1.15
// times its CPU per GiB; and, in pipe2tcp, to the earlier farvik when one
// is given: no worse than 0.95 times.

#include <cstdio>

#include "bench.h"

namespace bench {

namespace {

// Paired by position with earlierbulk: bulktargets compares entry k of one with entry k of the
// other, so both must list the piece sizes in the same order.
constexpr int farvikbulk[] = {bulk64idx, bulk1midx};
constexpr int earlierbulk[] = {earlier64idx, earlier1midx};

// The median over the rounds of the ratio to the yardstick, or "-".
void ratiocol(const tally& t, int w, int i, const relayspec* relays, double pumpresult::*field)
{
    // A missing yardstick is given the same -1 that ratio() returns when no round was finished by
    // both relays, so one test below covers both cases and the column keeps its width.
    const double r = present(relays[spliceidx]) ? ratio(t.cells[w][i], t.cells[w][spliceidx], field) : -1;
    if (r < 0)
        std::printf("  %8s", "-");
    else
        std::printf("  %8.3f", r);
}

// Builds the start of the row here, lets compare() add the figures and leave the line open, then
// ends it. A row too long for the buffer is cut short by snprintf, not overrun.
void targetline(const tally& t, int w, const relayspec* relays, int mine, int theirs, const char* name,
                double faster, double leaner)
{
    char row[48];
    std::snprintf(row, sizeof row, "%-8s  %-21s", wirings[w].label, relays[mine].label);
    compare(t, w, relays, mine, theirs, row, name, faster, leaner);
    std::printf("\n");
}

} // namespace

void printbulk(const config& cfg, const relayspec* relays, const tally& t)
{
    if (!ingroup(cfg, bulk))
        return;
    std::printf("\nbulk wirings, one way, %llu MiB per run, the driver writing and reading 1 MiB at a time (%s); "
                "medians over the rounds, ratios (x splice) to the splice yardstick in the same round\n",
                static_cast<unsigned long long>(cfg.bulkbytes / mib),
                cfg.fullcheck ? "every byte checked" : "each read checked at its head and tail");
    std::printf("%-8s  %-22s  %6s  %8s  %9s  %8s  %7s\n", "wiring", "relay", "GB/s", "x splice", "CPU s/GiB",
                "x splice", "RSS KiB");
    // The wiring is tested in the inner loop's condition, so one that is not chosen or not bulk
    // prints no rows at all. The index i picks both the relay and its cell, so relays must follow
    // bulkindex.
    for (int w = 0; w < nwirings; ++w)
        for (int i = 0; i < nbulkrelays && chosen(cfg, w) && wirings[w].group == bulk; ++i) {
            if (!present(relays[i]))
                continue;
            const cell& ce = t.cells[w][i];
            const int fails = failures(ce);
            std::printf("%-8s  %-22s  ", wirings[w].label, relays[i].label);
            // With no finished round there is nothing to take a median of, so the row ends here.
            if (fails == t.rounds) {
                std::printf("failed in every round (see the messages above)\n");
                continue;
            }
            // bulkpump counts in units of 1e6 bytes per second, so 2500 prints as 2.50 GB/s; the
            // CPU column is per binary GiB.
            std::printf("%6.2f", figure(ce, &pumpresult::mbs) / 1000);
            ratiocol(t, w, i, relays, &pumpresult::mbs);
            std::printf("  %9.3f", figure(ce, &pumpresult::cpupergib));
            ratiocol(t, w, i, relays, &pumpresult::cpupergib);
            std::printf("  %7.0f", figure(ce, &pumpresult::rsskib));
            // The medians to the left then cover the finished rounds only, for example 3 when 2 of
            // 5 failed.
            if (fails != 0)
                std::printf("  failed in %d of %d rounds", fails, t.rounds);
            std::printf("\n");
        }
}

void bulktargets(const config& cfg, const relayspec* relays, const tally& t)
{
    if (!ingroup(cfg, bulk))
        return;
    // The bulk group may be chosen with pipe2tcp alone, which has no splice target; the heading is
    // then left out.
    bool fed = false;
    for (int w = 0; w < nwirings; ++w)
        fed = fed || (chosen(cfg, w) && (wirings[w].kind == tcp2pipe || wirings[w].kind == tcp2tcp));
    if (fed) {
        std::printf(" farvik where a socket feeds it, against the splice yardstick:\n");
        if (!present(relays[spliceidx]))
            std::printf("  the splice yardstick is not built here (Linux only): not measured\n");
        for (int w = 0; w < nwirings && present(relays[spliceidx]); ++w)
            if (chosen(cfg, w) && (wirings[w].kind == tcp2pipe || wirings[w].kind == tcp2tcp))
                for (int mine : farvikbulk)
                    targetline(t, w, relays, mine, spliceidx, "splice", 0.9, 1.15);
    }
    for (int w = 0; w < nwirings; ++w) {
        if (!chosen(cfg, w) || wirings[w].kind != pipe2tcp)
            continue;
        std::printf(" farvik in pipe2tcp, no worse than the earlier farvik:\n");
        // This one test stands for both earlier entries, so they have to be filled in together.
        if (!present(relays[earlier64idx])) {
            std::printf("  no earlier farvik given (-F): not measured\n");
            continue;
        }
        // If the earlier farvik moves 4000 MB/s at 0.200 CPU s/GiB, this one needs at least 3800
        // MB/s at no more than 0.210.
        for (int k = 0; k < 2; ++k)
            targetline(t, w, relays, farvikbulk[k], earlierbulk[k], "earlier", 0.95, 1.05);
    }
}

} // namespace bench
