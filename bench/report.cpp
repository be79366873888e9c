// farvik-bench: the report. A header on the machine and the run, the table
// of medians over the rounds, and the targets farvik is held to.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/utsname.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

const char* metnot(bool met) { return met ? "met" : "MISSED"; }

} // namespace

void header(int argc, char** argv, const config& cfg)
{
    std::printf("command:");
    for (int i = 0; i < argc; ++i)
        std::printf(" %s", argv[i]);
    std::printf("\n");

    utsname u{};
    uname(&u);
    char model[256] = "";
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "model name", 10) == 0) {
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
    if (relaycpu >= 0)
        std::printf("pinned: relay on CPU %d, driver on CPUs %d to %d\n", relaycpu, drivercpus[0], drivercpus[3]);
    else
        std::printf("not pinned to CPUs (%s)\n", cfg.pin ? "fewer than 6" : "-u");
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average at the start: %.2f %.2f %.2f (the figures need a quiet machine)\n", load[0], load[1],
                    load[2]);
    std::printf("%llu bytes each way, %d rounds, %d round trips per ping-pong, %d start-ups; "
                "medians over the rounds, ratios (x min) to the minimal relay in the same round\n\n",
                static_cast<unsigned long long>(cfg.bytes), cfg.rounds, cfg.trips, cfg.starts);
}

void printtable(const config& cfg, const relayspec* relays, int nrelays, const tally& t)
{
    std::printf("%-11s  %-11s  %8s  %9s  %8s  %6s  %9s  %6s  %7s  %7s  %7s\n", "wiring", "relay", "up MB/s",
                "down MB/s", "MB/s", "x min", "CPU s/GiB", "x min", "RSS KiB", "rtt us", "p99 us");
    for (int w = 0; w < nwirings; ++w)
        for (int i = 0; i < nrelays && chosen(cfg, w); ++i) {
            const cell& ce = t.cells[w][i];
            char down[16] = "-";
            char rtt[16] = "-";
            char p99[16] = "-";
            if (wirings[w].kind != oneway) {
                std::snprintf(down, sizeof down, "%.1f", median(ce.down));
                std::snprintf(rtt, sizeof rtt, "%.1f", median(ce.rttmed));
                std::snprintf(p99, sizeof p99, "%.1f", median(ce.rttp99));
            }
            std::printf("%-11s  %-11s  %8.1f  %9s  %8.1f  %6.3f  %9.3f  %6.3f  %7.0f  %7s  %7s\n", wirings[w].label,
                        relays[i].label, median(ce.up), down, median(ce.mbs), median(ce.mbsratio), median(ce.cpu),
                        median(ce.cpuratio), median(ce.rss), rtt, p99);
        }
}

void printtargets(const config& cfg, const tally& t)
{
    std::printf("\ntargets:\n");
    for (int w = 0; w < nwirings; ++w) {
        if (!chosen(cfg, w))
            continue;
        const double tr = median(t.cells[w][farvikidx].mbsratio);
        const double cr = median(t.cells[w][farvikidx].cpuratio);
        std::printf("  %-11s  throughput %.3f x minimal (>= 0.95) %s;  CPU/GiB %.3f x minimal (<= 1.05) %s", wirings[w].label,
                    tr, metnot(tr >= 0.95), cr, metnot(cr <= 1.05));
        if (!t.vssocat[w].empty()) {
            const double sr = median(t.vssocat[w]);
            std::printf(";  %.2f x socat -b512 (>= 3) %s", sr, metnot(sr >= 3));
        }
        std::printf("\n");
    }
    const long floor = rssfloor();
    std::printf("  peak RSS of farvik, largest of all its runs: %ld KiB (<= 1536) %s;  /bin/true started alike: %ld KiB\n",
                t.farvikrss, metnot(t.farvikrss <= 1536), floor);

    char extra[512];
    if (extralibs(cfg.farvik, extra, sizeof extra))
        std::printf("  run-time libraries besides libc and the loader (ldd): %s %s\n", extra[0] != '\0' ? extra : "none",
                    metnot(extra[0] == '\0'));
    else
        std::printf("  run-time libraries: ldd could not run, not checked\n");

    double fus = 0;
    double tus = 0;
    if (startup(cfg, fus, tus))
        std::printf("  start-up: farvik -V %.0f us, /bin/true %.0f us, %.3f x (<= 1.2) %s\n", fus, tus, fus / tus,
                    metnot(fus / tus <= 1.2));
    else {
        std::printf("  start-up: a run failed\n");
        failed = true;
    }
    if (cfg.socat == nullptr)
        std::printf("  (socat not run: -X given, or not found)\n");
}

} // namespace bench
