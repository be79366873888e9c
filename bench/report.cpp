// farvik-bench: the report. A header on the machine and the run, and the
// table of the everyday wirings' medians over the rounds; below it the bulk
// and capture tables (bulkreport.cpp, capture.cpp) and the targets
// (targets.cpp).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

// Prints what identifies a run (command, machine, pinning, load, sizes) and the everyday table,
// and holds the helpers that turn a cell's runs into figures, which the pcap and rate reports use
// too. A cell keeps its runs in the order of the rounds, so an index into pumps or rtts stands for
// a round. A failed run must therefore be stored as well: the helpers skip it by its ok flag, and
// leaving it out would pair later runs with the wrong rounds.
void header(int argc, char** argv, const config& cfg)
{
    std::printf("command:");
    for (int i = 0; i < argc; ++i)
        std::printf(" %s", argv[i]);
    std::printf("\n");

    utsname u{};
    uname(&u);
    char model[256] = "";
    // Without this file or a "model name" line in it, model stays empty and the machine line just
    // omits it.
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "model name", 10) == 0) {
                // The value follows a colon and a space, hence v + 2; fgets keeps the newline,
                // which is cut off below.
                const char* v = std::strchr(line, ':');
                if (v != nullptr)
                    std::snprintf(model, sizeof model, ", %s", v + 2);
                model[std::strcspn(model, "\n")] = '\0';
                break;
            }
        std::fclose(f);
    }
    std::printf("machine: %ld cores%s, %s %s %s\n", sysconf(_SC_NPROCESSORS_ONLN), model, u.sysname,
                u.release, u.machine);
    // A negative relaycpu means nothing was pinned; if cfg.pin is still set then, the reason given
    // is too few CPUs.
    if (relaycpu >= 0)
        std::printf("pinned: relay on CPU %d, driver on CPUs %d to %d\n", relaycpu, drivercpus[0], drivercpus[3]);
    else
        std::printf("not pinned to CPUs (%s)\n", cfg.pin ? "fewer than 6" : "-u");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the start: %.2f %.2f %.2f (the figures need a quiet machine)\n", load[0], load[1],
                    load[2]);
    std::printf("%d rounds; everyday wirings: %llu bytes each way, %d round trips per ping-pong, %d two-write "
                "answers; %d start-ups; bulk wirings: %llu bytes one way; capture: %llu bytes each way\n",
                cfg.rounds, static_cast<unsigned long long>(cfg.bytes), cfg.trips, cfg.requests, cfg.starts,
                static_cast<unsigned long long>(cfg.bulkbytes), static_cast<unsigned long long>(cfg.capturebytes));
}

// How long the whole run took, and the load it ended under.
void footer(double seconds)
{
    std::printf("\nduration: %.0f s", seconds);
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("; load average at the end: %.2f %.2f %.2f", load[0], load[1], load[2]);
    std::printf("\n");
}

void printtable(const config& cfg, const relayspec* relays, const tally& t)
{
    if (!ingroup(cfg, everyday))
        return;
    std::printf("\neveryday wirings: medians over the rounds, ratios (x min) to the minimal relay in the same round\n");
    std::printf("%-11s  %-19s  %8s  %9s  %8s  %6s  %9s  %6s  %7s  %7s  %7s\n", "wiring", "relay", "up MB/s",
                "down MB/s", "MB/s", "x min", "CPU s/GiB", "x min", "RSS KiB", "rtt us", "p99 us");
    // The inner condition also tests the wiring, so one not chosen or of another group prints no
    // row.
    for (int w = 0; w < nwirings; ++w)
        for (int i = 0; i < nrelays && chosen(cfg, w) && wirings[w].group == everyday; ++i) {
            if (!present(relays[i]))
                continue;
            const cell& ce = t.cells[w][i];
            const int fails = failures(ce);
            // Leaving here also keeps the medians below from being taken over no runs: past this
            // point at least one round has both its pump and its ping-pong good.
            if (fails == t.rounds) {
                std::printf("%-11s  %-19s  failed in every round (see the messages above)\n", wirings[w].label,
                            relays[i].label);
                continue;
            }
            // The minimal relay's own row shows 1.000 in both ratio columns. A ratio of -1.000
            // means that no round had a good pump from both relays.
            const cell& min = t.cells[w][minidx];
            std::vector<double> rtt;
            std::vector<double> p99;
            for (const rttresult& r : ce.rtts)
                if (r.ok) {
                    rtt.push_back(r.medus);
                    p99.push_back(r.p99us);
                }
            // These columns are text so that a one-way wiring can show a dash.
            char down[16] = "-";
            char rttcol[16] = "-";
            char p99col[16] = "-";
            if (wirings[w].kind != oneway) {
                std::snprintf(down, sizeof down, "%.1f", figure(ce, &pumpresult::downmbs));
                std::snprintf(rttcol, sizeof rttcol, "%.1f", median(rtt));
                std::snprintf(p99col, sizeof p99col, "%.1f", median(p99));
            }
            std::printf("%-11s  %-19s  %8.1f  %9s  %8.1f  %6.3f  %9.3f  %6.3f  %7.0f  %7s  %7s", wirings[w].label,
                        relays[i].label, figure(ce, &pumpresult::upmbs), down, figure(ce, &pumpresult::mbs),
                        ratio(ce, min, &pumpresult::mbs), figure(ce, &pumpresult::cpupergib),
                        ratio(ce, min, &pumpresult::cpupergib), figure(ce, &pumpresult::rsskib), rttcol, p99col);
            if (fails != 0)
                std::printf("  failed in %d of %d rounds", fails, t.rounds);
            std::printf("\n");
        }
}

// Median of one field over the good pumps; a round whose ping-pong alone failed still counts here.
double figure(const cell& c, double pumpresult::*field)
{
    std::vector<double> v;
    for (const pumpresult& p : c.pumps)
        if (p.ok)
            v.push_back(p.*field);
    return median(v);
}

// The median of the per-round ratios, not the ratio of the medians, so that a slow round weighs on
// both sides. With a = 100, 200, 300 and b = 100, 100, 300 the ratios are 1, 2, 1 and the result
// is 1, where the medians would give 200 / 100 = 2.
double ratio(const cell& a, const cell& b, double pumpresult::*field)
{
    std::vector<double> v;
    for (std::size_t i = 0; i < a.pumps.size() && i < b.pumps.size(); ++i)
        if (a.pumps[i].ok && b.pumps[i].ok)
            v.push_back(a.pumps[i].*field / b.pumps[i].*field);
    return v.empty() ? -1 : median(v);
}

// A round counts once even if both its parts failed. rtts must be at least as long as pumps, which
// is why the wirings without a ping-pong store an rttresult marked ok.
int failures(const cell& c)
{
    int n = 0;
    for (std::size_t i = 0; i < c.pumps.size(); ++i)
        if (!c.pumps[i].ok || !c.rtts[i].ok)
            ++n;
    return n;
}

// The largest value of any run, failed ones included, over the chosen everyday wirings; 0 if there
// were none.
long peakrss(const config& cfg, const tally& t, int relay)
{
    long rss = 0;
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w) && wirings[w].group == everyday) {
            for (const pumpresult& p : t.cells[w][relay].pumps)
                rss = std::max(rss, static_cast<long>(p.rsskib));
            for (const rttresult& r : t.cells[w][relay].rtts)
                rss = std::max(rss, r.rsskib);
        }
    return rss;
}

} // namespace bench
