// farvik-bench: the targets farvik is held to, each said met or MISSED.
//
// With its default 512-byte pieces farvik is held to the minimal relay of
// the same design; with -b 65536 to socat with its default buffer. Both are
// held to a peak RSS and to the time of a two-write answer, and farvik as a
// whole to its libraries and start-up.

#include <cstdio>

#include "bench.h"

namespace bench {

namespace {

const char* metnot(bool met) { return met ? "met" : "MISSED"; }

// One comparison of farvik's relay `mine` with `theirs` in one wiring: its
// throughput at least `faster` times theirs, its CPU per GiB at most `leaner`
// times theirs. A relay of theirs that never finished sets no figure to
// reach; one of farvik's that never finished misses. Leaves the line open.
void compare(const tally& t, int w, const relayspec* relays, int mine, int theirs, const char* name, double faster,
             double leaner)
{
    const cell& a = t.cells[w][mine];
    const cell& b = t.cells[w][theirs];
    std::printf("  %-11s  ", wirings[w].label);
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
        if (chosen(cfg, w))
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

} // namespace

void printtargets(const config& cfg, const relayspec* relays, int nrelays, const tally& t)
{
    std::printf("\ntargets:\n");
    std::printf(" %s against the minimal relay%s:\n", relays[farvikidx].label,
                nrelays > socat512idx ? " (and socat -b512)" : "");
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w)) {
            compare(t, w, relays, farvikidx, minidx, "minimal", 0.95, 1.05);
            if (nrelays > socat512idx)
                vssocat512(t, w);
            std::printf("\n");
        }
    if (nrelays > socatidx) {
        std::printf(" %s against socat with its default buffer:\n", relays[farvikbigidx].label);
        for (int w = 0; w < nwirings; ++w)
            if (chosen(cfg, w)) {
                compare(t, w, relays, farvikbigidx, socatidx, "socat", 1, 1);
                std::printf("\n");
            }
    }
    if (cfg.requests > 0) {
        std::printf(" two-write answers over loopback TCP:\n");
        answerline(t, relays, farvikidx, 5);
        answerline(t, relays, farvikbigidx, 5);
        answerline(t, relays, minidx, 5);
    }
    std::printf(" memory, libraries, start-up:\n");
    rssline(cfg, t, relays, farvikidx, 1536);
    rssline(cfg, t, relays, farvikbigidx, 2048);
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
