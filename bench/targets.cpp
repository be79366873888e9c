// farvik-bench: the targets farvik is held to, each said met or MISSED.
//
// In the everyday wirings, with its default 512-byte pieces farvik is held to
// the minimal relay of the same design; with -b 65536 to socat with its
// default buffer, and to an earlier farvik when one is given. Both are held
// to a peak RSS and to the time of a two-write answer, and farvik as a whole
// to its libraries and start-up. The bulk and capture targets are in
// bulkreport.cpp and capture.cpp.

#include <cstdio>

#include "bench.h"

namespace bench {

const char* metnot(bool met) { return met ? "met" : "MISSED"; }

// A relay of theirs that never finished sets no figure to reach; one of
// farvik's that never finished misses.
void compare(const tally& t, int w, const relayspec* relays, int mine, int theirs, const char* row, const char* name,
             double faster, double leaner)
{
    const cell& a = t.cells[w][mine];
    const cell& b = t.cells[w][theirs];
    std::printf("  %s  ", row);
    if (failures(a) == t.rounds) {
        std::printf("%s failed in every round: MISSED", relays[mine].label);
        return;
    }
    if (failures(b) == t.rounds) {
        std::printf("%s did not finish in any round, %s did: met", relays[theirs].label, relays[mine].label);
        return;
    }
    const double tr = ratio(a, b, &pumpresult::mbs);
    const double cr = ratio(a, b, &pumpresult::cpupergib);
    if (tr < 0) {
        std::printf("no round in which both finished: not measured");
        return;
    }
    std::printf("throughput %.3f x %s (>= %g) %s;  CPU/GiB %.3f x %s (<= %g) %s", tr, name, faster,
                metnot(tr >= faster), cr, name, leaner, metnot(cr <= leaner));
    const int fa = failures(a);
    const int fb = failures(b);
    if (fa != 0 || fb != 0)
        std::printf("  (over the rounds both finished; %s failed in %d, %s in %d)", relays[mine].label, fa,
                    relays[theirs].label, fb);
}

namespace {

// farvik's throughput with 512-byte pieces against socat's with the same.
void vssocat512(const tally& t, int w)
{
    const double r = ratio(t.cells[w][farvikidx], t.cells[w][socat512idx], &pumpresult::mbs);
    if (r >= 0)
        std::printf(";  %.2f x socat -b512 (>= 3) %s", r, metnot(r >= 3));
}

void rssline(const config& cfg, const tally& t, const relayspec* relays, int relay, long limit)
{
    bool finished = false;
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w) && wirings[w].group == everyday)
            finished = finished || failures(t.cells[w][relay]) < t.rounds;
    if (!finished) {
        std::printf("  peak RSS of %s: failed in every run, not measured: MISSED\n", relays[relay].label);
        return;
    }
    const long rss = peakrss(cfg, t, relay);
    std::printf("  peak RSS of %s, largest of all its runs: %ld KiB (<= %ld) %s\n", relays[relay].label, rss, limit,
                metnot(rss <= limit));
}

// The median time of a two-write answer through `relay`. The minimal relay
// keeps Nagle, so that it shows what that costs; it is not held to the limit.
void answerline(const tally& t, const relayspec* relays, int relay, double limit)
{
    const answerresult& a = t.answers[relay];
    std::printf("  %-19s  ", relays[relay].label);
    if (a.answered == 0) {
        std::printf("failed, not measured%s\n", relay == minidx ? "" : ": MISSED");
        return;
    }
    const bool met = a.ok && a.medms <= limit;
    std::printf("median %.3f ms (<= %g) %s", a.medms, limit,
                relay == minidx ? (met ? "met" : "missed, as expected of a relay that keeps Nagle") : metnot(met));
    if (!a.ok)
        std::printf(" (failed after %d answers)", a.answered);
    std::printf("\n");
}

// The everyday wirings' comparisons of `mine` with `theirs`, one line each.
void everyline(const config& cfg, const tally& t, const relayspec* relays, int mine, int theirs, const char* name,
               double faster, double leaner)
{
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w) && wirings[w].group == everyday) {
            char row[16];
            std::snprintf(row, sizeof row, "%-11s", wirings[w].label);
            compare(t, w, relays, mine, theirs, row, name, faster, leaner);
            if (mine == farvikidx && theirs == minidx && present(relays[socat512idx]))
                vssocat512(t, w);
            std::printf("\n");
        }
}

} // namespace

void printtargets(const config& cfg, const relayspec* relays, const relayspec* bulkrelays, const tally& t)
{
    std::printf("\ntargets:\n");
    if (ingroup(cfg, everyday)) {
        std::printf(" %s against the minimal relay%s:\n", relays[farvikidx].label,
                    present(relays[socat512idx]) ? " (and socat -b512)" : "");
        everyline(cfg, t, relays, farvikidx, minidx, "minimal", 0.95, 1.05);
        if (present(relays[socatidx])) {
            std::printf(" %s against socat with its default buffer:\n", relays[farvikbigidx].label);
            everyline(cfg, t, relays, farvikbigidx, socatidx, "socat", 1, 1);
        }
        if (present(relays[earlieridx])) {
            std::printf(" %s no worse than the earlier farvik (%s):\n", relays[farvikbigidx].label, cfg.earlier);
            everyline(cfg, t, relays, farvikbigidx, earlieridx, "earlier", 0.95, 1.05);
        }
    }
    bulktargets(cfg, bulkrelays, t);
    capturetarget(cfg, t);
    pcaptarget(cfg, t);
    if (cfg.requests > 0 && ingroup(cfg, everyday)) {
        std::printf(" two-write answers over loopback TCP:\n");
        answerline(t, relays, farvikidx, 5);
        answerline(t, relays, farvikbigidx, 5);
        answerline(t, relays, minidx, 5);
    }
    std::printf(" memory, libraries, start-up:\n");
    if (ingroup(cfg, everyday)) {
        rssline(cfg, t, relays, farvikidx, 1536);
        rssline(cfg, t, relays, farvikbigidx, 2048);
    }
    std::printf("  /bin/true started alike: %ld KiB\n", rssfloor());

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
