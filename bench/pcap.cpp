// farvik-bench: the pcap wiring, what -w costs. farvik with -b 65536 relays
// the capture bytes (-C) each way at once over socket pairs (the everyday
// pump, every byte checked), once with -w on a file of a memory file system
// and once without; the dd yardstick writes as many bytes as that pcap file
// holds to a file there with bs=64k. Each is timed from its start until it
// was reaped, and the file is removed after every run. Target: the time with
// -w at most 1.3 times the time without plus dd's.
//
// Whether farvik takes -w is found out first by a short run whose messages
// are discarded; if it does not, the run with -w is reported as not
// available and the other two still run.

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

constexpr double limit = 1.3;

// The dd yardstick, timed as a relay is: dd writes `count` blocks of 64 KiB.
pumpresult dd(const relayspec& r, const char* path, std::uint64_t count)
{
    pumpresult out{};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1)
        return out;
    static char of[600];
    static char cnt[40];
    std::snprintf(of, sizeof of, "of=%s", path);
    std::snprintf(cnt, sizeof cnt, "count=%llu", static_cast<unsigned long long>(count));
    const char* argv[] = {r.argv[0], "if=/dev/zero", of, "bs=64k", cnt, "status=none", nullptr};
    const int fds[4] = {null, null, null, null};
    const double t0 = now();
    const pid_t pid = startrelay(argv, fds);
    close(null);
    childresult res{};
    out.ok = pid != -1 && waitrelay(res) && relayexited(r, res);
    out.secs = now() - t0;
    const double bytes = static_cast<double>(count) * 65536;
    out.mbs = bytes / out.secs / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (bytes / gib);
    out.rsskib = static_cast<double>(res.ru.ru_maxrss);
    return out;
}

} // namespace

const char* pcappath(const config& cfg)
{
    static char path[512];
    std::snprintf(path, sizeof path, "%s/farvik-bench-pcap.%ld", cfg.capturedir, static_cast<long>(getpid()));
    return path;
}

void runpcap(const config& cfg, const relayspec* relays, int w, int round, tally& t)
{
    const char* path = pcappath(cfg);
    if (round == 0) {
        alarm(60);
        t.pcapoff = probecapture(cfg, "-w", path);
        alarm(0);
    }
    const std::uint64_t shown = 2 * cfg.capturebytes;
    // Until a run with -w has said how large its file is: the bytes, and a
    // record of 56 bytes for each full segment.
    if (t.pcapbytes == 0)
        t.pcapbytes = shown + shown / 65495 * 56;
    const unsigned hang = 120 + static_cast<unsigned>(shown / 10000000);
    for (int k = 0; k < npcaprelays; ++k) {
        const int i = (round + k) % npcaprelays;
        if (i == pcappedidx && t.pcapoff != nullptr)
            continue;
        unlink(path);
        alarm(hang);
        pumpresult pr = i == ddidx ? dd(relays[i], path, (t.pcapbytes + 65535) / 65536)
                                   : pump(relays[i], socketpairs, cfg.capturebytes);
        alarm(0);
        if (i == pcappedidx && pr.ok) {
            struct stat st{};
            pr.ok = stat(path, &st) == 0 && st.st_size > 0;
            if (pr.ok)
                t.pcapbytes = static_cast<std::uint64_t>(st.st_size);
            else
                std::fprintf(stderr, "farvik-bench: pcap: no pcap file in %s\n", path);
        }
        unlink(path);
        if (!pr.ok) {
            std::fprintf(stderr, "farvik-bench: %s, %s: run failed\n", wirings[w].label, relays[i].label);
            failed = true;
        }
        t.cells[w][i].pumps.push_back(pr);
        t.cells[w][i].rtts.push_back(rttresult{true, 0, 0, 0});
    }
}

void printpcap(const config& cfg, const relayspec* relays, const tally& t)
{
    const int w = groupwiring(cfg, pcapping);
    if (w == -1)
        return;
    std::printf("\npcap wiring: farvik over socket pairs, %llu MiB each way at once, with -w on a file in %s and "
                "without; dd bs=64k writing as many bytes as the pcap file there; medians over the rounds\n",
                static_cast<unsigned long long>(cfg.capturebytes / mib), cfg.capturedir);
    std::printf("%-23s  %8s  %9s  %7s\n", "relay", "seconds", "CPU s/GiB", "RSS KiB");
    for (int i = 0; i < npcaprelays; ++i) {
        const cell& ce = t.cells[w][i];
        const int fails = failures(ce);
        std::printf("%-23s  ", relays[i].label);
        if (i == pcappedidx && t.pcapoff != nullptr) {
            std::printf("not available: %s\n", t.pcapoff);
            continue;
        }
        if (fails == t.rounds) {
            std::printf("failed in every round (see the messages above)\n");
            continue;
        }
        std::printf("%8.3f  %9.3f  %7.0f", figure(ce, &pumpresult::secs), figure(ce, &pumpresult::cpupergib),
                    figure(ce, &pumpresult::rsskib));
        if (fails != 0)
            std::printf("  failed in %d of %d rounds", fails, t.rounds);
        std::printf("\n");
    }
    std::printf("pcap file: %.4f bytes per byte relayed\n",
                static_cast<double>(t.pcapbytes) / static_cast<double>(2 * cfg.capturebytes));
}

void pcaptarget(const config& cfg, const tally& t)
{
    const int w = groupwiring(cfg, pcapping);
    if (w == -1)
        return;
    std::printf(" the pcap file (-w), against the run without it plus dd writing as much:\n");
    if (t.pcapoff != nullptr) {
        const double allowed = limit * (figure(t.cells[w][unpcappedidx], &pumpresult::secs) +
                                        figure(t.cells[w][ddidx], &pumpresult::secs));
        std::printf("  not available: %s; not measured (it would be allowed %.3f s)\n", t.pcapoff, allowed);
        return;
    }
    const double r = yardstickratio(t, w, pcappedidx, unpcappedidx, ddidx);
    if (r < 0)
        std::printf("  no round in which all three finished: MISSED\n");
    else
        std::printf("  time with -w %.3f x (time without + dd's) (<= %g) %s\n", r, limit, metnot(r <= limit));
}

} // namespace bench
