// farvik-bench: pumps bytes through farvik and through the relays it is
// measured against, side by side in one run, and prints its tables.
//
// Each relay runs as a child with descriptors 0, 1, 6 and 7 wired the way a
// launcher would wire them. For every wiring and relay it reports the
// throughput of each direction (every byte is checked), the relay's CPU time
// per GiB moved and its peak resident memory (both from wait4), and the
// round-trip time of one byte through the relay and back. The relays take
// turns within every round, so drift in the machine's load hits all of them
// alike; the table shows the median over the rounds and, per round, the
// ratio to the minimal relay, of which it again shows the median. After the
// rounds, a second table gives the time a client waits for an answer that a
// server writes in two parts. The bulk wirings (bulk.cpp) and the capture
// wiring (capture.cpp) take their turns in the same rounds, each with relays
// of its own, and have tables of their own.

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "bench.h"

namespace bench {

bool failed = false;

namespace {

void onalarm(int)
{
    const char msg[] = "farvik-bench: a run hung; giving up\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(1);
}

// One everyday wiring in one round: every relay in turn.
void runwiring(const config& cfg, const relayspec* relays, int w, tally& t)
{
    const unsigned hang = 120 + static_cast<unsigned>(cfg.bytes / 1000000);
    pumpresult pr[maxrelays];
    rttresult rr[maxrelays];
    for (int i = 0; i < nrelays; ++i) {
        if (!present(relays[i]))
            continue;
        alarm(hang);
        pr[i] = pump(relays[i], wirings[w].kind, cfg.bytes);
        rr[i] = wirings[w].kind != oneway ? pingpong(relays[i], wirings[w].kind, cfg.trips) : rttresult{true, 0, 0, 0};
        alarm(0);
        if (!pr[i].ok || !rr[i].ok) {
            std::fprintf(stderr, "farvik-bench: %s, %s: run failed\n", wirings[w].label, relays[i].label);
            failed = true;
        }
    }
    for (int i = 0; i < nrelays; ++i) {
        if (!present(relays[i]))
            continue;
        t.cells[w][i].pumps.push_back(pr[i]);
        t.cells[w][i].rtts.push_back(rr[i]);
    }
}

// The two-write answers, once for each relay that is timed at them.
void runanswers(const config& cfg, const relayspec* relays, tally& t)
{
    for (int i = 0; i < nrelays && cfg.requests > 0; ++i)
        if (answering(i) && present(relays[i])) {
            alarm(60 + 3 * static_cast<unsigned>(cfg.requests));
            t.answers[i] = answers(relays[i], cfg.requests);
            alarm(0);
            if (!t.answers[i].ok) {
                std::fprintf(stderr, "farvik-bench: answers, %s: run failed\n", relays[i].label);
                failed = true;
            }
        }
}

// The whole run: arguments, the rounds, the report.
int run(int argc, char** argv)
{
    config cfg;
    if (!parseargs(argc, argv, cfg))
        return usage();
    if (cfg.pin)
        choosecpus();
    // Before anything grows the driver: see the spawner.
    startspawner();
    pinto(drivercpus[0]);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGALRM, onalarm);
    if (cfg.socat == nullptr && !cfg.nosocat)
        cfg.socat = findsocat();

    // Once one direction has ended, socat ends the other as soon as that one
    // has been quiet for -t seconds (half a second by default); the one-way
    // wiring ends a direction at once, and a loaded machine can stall the
    // other that long.
    const relayspec relays[nrelays] = {
        {"farvik -qq", {cfg.farvik, "-qq", nullptr}},
        {"minimal", {cfg.minrelay, nullptr}},
        {"farvik -qq -b 65536", {cfg.farvik, "-qq", "-b", "65536", nullptr}},
        {"farvik -qq -b 8192", {cfg.farvik, "-qq", "-b", "8192", nullptr}},
        {"socat -b512", {cfg.socat, "-b512", "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
        {"socat", {cfg.socat, "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
        {"socat -b 65536", {cfg.socat, "-b65536", "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
        {"earlier -qq -b 65536", {cfg.earlier, "-qq", "-b", "65536", nullptr}},
    };
    const relayspec bulkrelays[nbulkrelays] = {
        {"farvik -qq -b 65536", {cfg.farvik, "-qq", "-b", "65536", nullptr}},
        {"farvik -qq -b 1048576", {cfg.farvik, "-qq", "-b", "1048576", nullptr}},
        {"splice yardstick", {cfg.splicerelay, nullptr}},
        {"socat", {cfg.socat, "-t3600", "STDIO", "FD:6!!FD:7", nullptr}},
        {"earlier -qq -b 65536", {cfg.earlier, "-qq", "-b", "65536", nullptr}},
        {"earlier -qq -b 1048576", {cfg.earlier, "-qq", "-b", "1048576", nullptr}},
    };
    // The formatter writes the lines of both directions' bytes.
    const char* capturefile = capturepath(cfg);
    static char shown[32];
    std::snprintf(shown, sizeof shown, "%llu", static_cast<unsigned long long>(2 * cfg.capturebytes));
    const relayspec capturerelays[ncapturerelays] = {
        {"farvik -qq -b 65536 -d", {cfg.farvik, "-qq", "-b", "65536", "-d", capturefile, nullptr}},
        {"farvik -qq -b 65536", {cfg.farvik, "-qq", "-b", "65536", nullptr}},
        {"formatter yardstick", {cfg.hexfmt, shown, capturefile, nullptr}},
    };
    const relayspec pcaprelays[npcaprelays] = {
        {"farvik -qq -b 65536 -w", {cfg.farvik, "-qq", "-b", "65536", "-w", pcappath(cfg), nullptr}},
        {"farvik -qq -b 65536", {cfg.farvik, "-qq", "-b", "65536", nullptr}},
        {"dd bs=64k", {"/bin/dd", nullptr}},
    };

    // The cap above what loopback TCP does here (about 1 GB/s), so that it
    // costs what its bookkeeping costs; then far below it.
    const relayspec raterelays[nraterelays] = {
        {"farvik -qq -b 65536", {cfg.farvik, "-qq", "-b", "65536", nullptr}},
        {"farvik -qq -b 65536 -l 8g", {cfg.farvik, "-qq", "-b", "65536", "-l", "8g", nullptr}},
        {"farvik -qq -b 1048576", {cfg.farvik, "-qq", "-b", "1048576", nullptr}},
        {"farvik -qq -b 1048576 -l 8g", {cfg.farvik, "-qq", "-b", "1048576", "-l", "8g", nullptr}},
        {"farvik -qq -l 512k", {cfg.farvik, "-qq", "-l", waitingrate, nullptr}},
        {"farvik -qq -b 65536 -l 512k", {cfg.farvik, "-qq", "-b", "65536", "-l", waitingrate, nullptr}},
    };

    const double t0 = now();
    header(argc, argv, cfg);
    std::fflush(stdout);
    fillpatterns();

    static tally t;
    t.rounds = cfg.rounds;
    for (int round = 0; round < cfg.rounds; ++round)
        for (int w = 0; w < nwirings; ++w) {
            if (!chosen(cfg, w))
                continue;
            switch (wirings[w].group) {
            case everyday: runwiring(cfg, relays, w, t); break;
            case bulk: runbulk(cfg, bulkrelays, w, round, t); break;
            case capturing: runcapture(cfg, capturerelays, w, round, t); break;
            case capping: runratecap(cfg, raterelays, w, round, t); break;
            case pcapping: runpcap(cfg, pcaprelays, w, round, t); break;
            }
        }
    if (ingroup(cfg, everyday))
        runanswers(cfg, relays, t);
    printtable(cfg, relays, t);
    printanswers(cfg, relays, t);
    printbulk(cfg, bulkrelays, t);
    printcapture(cfg, capturerelays, t);
    printratecap(cfg, raterelays, t);
    printpcap(cfg, pcaprelays, t);
    printtargets(cfg, relays, bulkrelays, t);
    ratecaptargets(cfg, raterelays, t);
    footer(now() - t0);
    return failed ? 1 : 0;
}

} // namespace

} // namespace bench

int main(int argc, char** argv) { return bench::run(argc, argv); }
