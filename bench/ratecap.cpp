// farvik-bench: the rate wiring, what -l costs. Bytes go one way, pipe 0 ->
// TCP 7, as in pipe2tcp (bulk.cpp). First at each piece size without a cap
// and with one above what the link does, taking turns within each round:
// the cap's bookkeeping (a look at the clock per write) must cost next to
// nothing. Then two runs capped far below the link, at 512 KiB/s, which
// spend nearly all their time waiting for budget: their CPU per second of
// the run shows that the wait sleeps (a busy loop would take a whole CPU).

#include <cstdio>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

constexpr int freeidx[] = {free64idx, free1midx};
constexpr int cappedidx[] = {capped64idx, capped1midx};
constexpr int waitingidxs[] = {waitingidx, waiting64idx};

// The CPU a waiting run used per second of its run, in per cent.
double cpushare(const pumpresult& p)
{
    const double cpu = p.cpupergib * static_cast<double>(waitingbytes) / gib;
    return p.secs > 0 ? 100 * cpu / p.secs : 0;
}

// The waiting runs' figures of all rounds: per cent of a CPU, and how far
// the rate kept to the cap (bytes per second over the cap).
std::vector<double> shares(const cell& c)
{
    std::vector<double> v;
    for (const pumpresult& p : c.pumps)
        if (p.ok)
            v.push_back(cpushare(p));
    return v;
}

std::vector<double> kept(const cell& c, double rate)
{
    std::vector<double> v;
    for (const pumpresult& p : c.pumps)
        if (p.ok)
            v.push_back(p.mbs * 1e6 / rate);
    return v;
}

constexpr double waitingbps = 512.0 * 1024;
// A waiting run may use this much of a CPU.
constexpr double maxshare = 2.0;

} // namespace

void runratecap(const config& cfg, const relayspec* relays, int w, int round, tally& t)
{
    const unsigned hang = 120 + static_cast<unsigned>(cfg.bulkbytes / 100000000);
    for (int k = 0; k < nraterelays; ++k) {
        // The first four take turns; the waiting ones come after them.
        const int i = k < 4 ? (round + k) % 4 : k;
        const bool waiting = i == waitingidx || i == waiting64idx;
        alarm(hang);
        const pumpresult pr = bulkpump(relays[i], pipe2tcp, waiting ? waitingbytes : cfg.bulkbytes, cfg.fullcheck);
        alarm(0);
        if (!pr.ok) {
            std::fprintf(stderr, "farvik-bench: %s, %s: run failed\n", wirings[w].label, relays[i].label);
            failed = true;
        }
        t.cells[w][i].pumps.push_back(pr);
        t.cells[w][i].rtts.push_back(rttresult{true, 0, 0, 0});
    }
}

void printratecap(const config& cfg, const relayspec* relays, const tally& t)
{
    if (!ingroup(cfg, capping))
        return;
    for (int w = 0; w < nwirings; ++w) {
        if (!chosen(cfg, w) || wirings[w].group != capping)
            continue;
        std::printf("\nrate cap, pipe 0 -> TCP 7, %llu MiB per run uncapped and capped at 8 GiB/s; medians over the "
                    "rounds, ratios (x free) to the same piece size without a cap in the same round\n",
                    static_cast<unsigned long long>(cfg.bulkbytes / mib));
        std::printf("%-30s  %6s  %8s  %9s  %8s\n", "relay", "GB/s", "x free", "CPU s/GiB", "x free");
        for (int k = 0; k < 2; ++k)
            for (const int i : {freeidx[k], cappedidx[k]}) {
                const cell& ce = t.cells[w][i];
                std::printf("%-30s  ", relays[i].label);
                if (failures(ce) == t.rounds) {
                    std::printf("failed in every round (see the messages above)\n");
                    continue;
                }
                const double tr = i == cappedidx[k] ? ratio(ce, t.cells[w][freeidx[k]], &pumpresult::mbs) : 1;
                const double cr = i == cappedidx[k] ? ratio(ce, t.cells[w][freeidx[k]], &pumpresult::cpupergib) : 1;
                std::printf("%6.2f  %8.3f  %9.3f  %8.3f\n", figure(ce, &pumpresult::mbs) / 1000, tr,
                            figure(ce, &pumpresult::cpupergib), cr);
            }
        std::printf("\nrate cap far below the link: %llu KiB at %s/s each run, nearly all of it waiting for budget\n",
                    static_cast<unsigned long long>(waitingbytes / 1024), waitingrate);
        std::printf("%-30s  %8s  %8s  %10s\n", "relay", "run s", "CPU ms", "% of a CPU");
        for (const int i : waitingidxs) {
            const cell& ce = t.cells[w][i];
            std::printf("%-30s  ", relays[i].label);
            if (failures(ce) == t.rounds) {
                std::printf("failed in every round (see the messages above)\n");
                continue;
            }
            std::printf("%8.2f  %8.1f  %10.2f  (rate %.3f x the cap)\n", figure(ce, &pumpresult::secs),
                        figure(ce, &pumpresult::cpupergib) * static_cast<double>(waitingbytes) / gib * 1000,
                        median(shares(ce)), median(kept(ce, waitingbps)));
        }
    }
}

void ratecaptargets(const config& cfg, const relayspec* relays, const tally& t)
{
    if (!ingroup(cfg, capping))
        return;
    for (int w = 0; w < nwirings; ++w) {
        if (!chosen(cfg, w) || wirings[w].group != capping)
            continue;
        std::printf(" the rate cap above what the link does, against no cap:\n");
        for (int k = 0; k < 2; ++k) {
            char row[48];
            std::snprintf(row, sizeof row, "%-30s", relays[cappedidx[k]].label);
            compare(t, w, relays, cappedidx[k], freeidx[k], row, "free", 0.95, 1.05);
            std::printf("\n");
        }
        std::printf(" a capped direction waiting for budget, CPU while it waits:\n");
        for (const int i : waitingidxs) {
            const cell& ce = t.cells[w][i];
            if (failures(ce) == t.rounds) {
                std::printf("  %-30s  failed in every round: MISSED\n", relays[i].label);
                continue;
            }
            const double share = median(shares(ce));
            const double rate = median(kept(ce, waitingbps));
            std::printf("  %-30s  %.2f %% of a CPU (<= %g) %s;  rate %.3f x the cap (0.95 to 1.10) %s\n",
                        relays[i].label, share, maxshare, metnot(share <= maxshare), rate,
                        metnot(rate >= 0.95 && rate <= 1.10));
        }
    }
}

} // namespace bench
