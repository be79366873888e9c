// farvik-bench: the capture wiring, what -d costs. farvik with -b 65536
// relays the capture bytes each way at once over socket pairs (the everyday
// pump, every byte checked), once with -d on a file of a memory file system
// and once without; the formatter yardstick writes the hexdump -C lines of
// as many bytes as both directions carry to a file there. Each is timed
// from its start until it was reaped, and the file is removed after every
// run. Target: the time with -d at most 1.25 times the time without plus
// the formatter's.
//
// Whether farvik takes -d is found out first by a short run whose messages
// are discarded. If it does not (it ends with its usage, status 2, or
// writes no capture), the run with -d is reported as not available; the
// other two still run, so that the report gives the time it is allowed.

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench.h"
#include "placefds.h"

namespace bench {

const char* probecapture(const config& cfg, const char* opt, const char* path)
{
    // One text per option, kept for the report.
    static char why[2][96];
    char* text = why[opt[1] == 'd' ? 0 : 1];
    const char* what = opt[1] == 'd' ? "capture" : "pcap file";
    unlink(path);
    int p[2];
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1 || pipe2(p, O_CLOEXEC) == -1)
        return "the probe run could not be wired";
    const char bytes[] = "probe\n";
    const bool sent = write(p[1], bytes, sizeof bytes - 1) == sizeof bytes - 1;
    close(p[1]);
    const int fds[4] = {p[0], null, null, null};
    const char* argv[] = {cfg.farvik, "-qq", opt, path, nullptr};
    const pid_t pid = sent ? fork() : -1;
    if (pid == 0) {
        launch::placefds(fds, null);
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(p[0]);
    close(null);
    int status = 0;
    if (pid == -1 || waitpid(pid, &status, 0) == -1)
        return "the probe run could not be started";
    struct stat st{};
    const bool wrote = stat(path, &st) == 0 && st.st_size > 0;
    unlink(path);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
        std::snprintf(text, sizeof why[0], "farvik rejects %s (usage, status 2)", opt);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 12)
        std::snprintf(text, sizeof why[0], "farvik cannot open the %s (status 12)", what);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::snprintf(text, sizeof why[0], "farvik with %s did not end with status 0", opt);
    else if (!wrote)
        std::snprintf(text, sizeof why[0], "farvik takes %s but wrote no %s", opt, what);
    else
        return nullptr;
    return text;
}

namespace {

constexpr double limit = 1.25;

// The formatter yardstick, timed as a relay is.
pumpresult format(const relayspec& r, std::uint64_t shown)
{
    pumpresult out{};
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null == -1)
        return out;
    const int fds[4] = {null, null, null, null};
    const double t0 = now();
    const pid_t pid = startrelay(r.argv, fds);
    childresult res{};
    out.ok = pid != -1 && waitrelay(res) && relayexited(r, res);
    out.secs = now() - t0;
    out.mbs = static_cast<double>(shown) / out.secs / 1e6;
    out.cpupergib = cpuseconds(res.ru) / (static_cast<double>(shown) / gib);
    out.rsskib = static_cast<double>(res.ru.ru_maxrss);
    return out;
}

// The capture's size per byte shown, or 0 with a message.
double capturesize(const char* path, std::uint64_t shown)
{
    struct stat st{};
    if (stat(path, &st) == 0 && st.st_size > 0)
        return static_cast<double>(st.st_size) / static_cast<double>(shown);
    std::fprintf(stderr, "farvik-bench: capture: no capture in %s\n", path);
    return 0;
}

} // namespace

double yardstickratio(const tally& t, int w, int with, int without, int yardstick)
{
    const cell* c = t.cells[w];
    std::vector<double> v;
    for (std::size_t i = 0; i < c[with].pumps.size(); ++i) {
        const pumpresult& a = c[with].pumps[i];
        const pumpresult& b = c[without].pumps[i];
        const pumpresult& y = c[yardstick].pumps[i];
        if (a.ok && b.ok && y.ok)
            v.push_back(a.secs / (b.secs + y.secs));
    }
    return v.empty() ? -1 : median(v);
}

int groupwiring(const config& cfg, wiringgroup g)
{
    for (int w = 0; w < nwirings; ++w)
        if (chosen(cfg, w) && wirings[w].group == g)
            return w;
    return -1;
}

const char* capturepath(const config& cfg)
{
    static char path[512];
    std::snprintf(path, sizeof path, "%s/farvik-bench-capture.%ld", cfg.capturedir, static_cast<long>(getpid()));
    return path;
}

void runcapture(const config& cfg, const relayspec* relays, int w, int round, tally& t)
{
    const char* path = capturepath(cfg);
    if (round == 0) {
        alarm(60);
        t.captureoff = probecapture(cfg, "-d", path);
        alarm(0);
    }
    const std::uint64_t shown = 2 * cfg.capturebytes;
    const unsigned hang = 120 + static_cast<unsigned>(shown / 10000000);
    for (int k = 0; k < ncapturerelays; ++k) {
        const int i = (round + k) % ncapturerelays;
        if (i == capturedidx && t.captureoff != nullptr)
            continue;
        unlink(path);
        alarm(hang);
        pumpresult pr = i == formatteridx ? format(relays[i], shown) : pump(relays[i], socketpairs, cfg.capturebytes);
        alarm(0);
        if (i == capturedidx && pr.ok) {
            const double size = capturesize(path, shown);
            pr.ok = size > 0;
            t.capturesize.push_back(size);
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

void printcapture(const config& cfg, const relayspec* relays, const tally& t)
{
    const int w = groupwiring(cfg, capturing);
    if (w == -1)
        return;
    std::printf("\ncapture wiring: farvik over socket pairs, %llu MiB each way at once, with -d on a file in %s and "
                "without; the formatter yardstick writing the lines of %llu MiB there; medians over the rounds\n",
                static_cast<unsigned long long>(cfg.capturebytes / mib), cfg.capturedir,
                static_cast<unsigned long long>(2 * cfg.capturebytes / mib));
    std::printf("%-23s  %8s  %9s  %7s\n", "relay", "seconds", "CPU s/GiB", "RSS KiB");
    for (int i = 0; i < ncapturerelays; ++i) {
        const cell& ce = t.cells[w][i];
        const int fails = failures(ce);
        std::printf("%-23s  ", relays[i].label);
        if (i == capturedidx && t.captureoff != nullptr) {
            std::printf("not available: %s\n", t.captureoff);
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
    std::vector<double> sizes;
    for (double s : t.capturesize)
        if (s > 0)
            sizes.push_back(s);
    if (!sizes.empty())
        std::printf("capture: %.2f bytes per byte shown\n", median(sizes));
}

void capturetarget(const config& cfg, const tally& t)
{
    const int w = groupwiring(cfg, capturing);
    if (w == -1)
        return;
    std::printf(" the capture (-d), against the run without it plus the formatter yardstick:\n");
    if (t.captureoff != nullptr) {
        const double allowed = limit * (figure(t.cells[w][uncapturedidx], &pumpresult::secs) +
                                        figure(t.cells[w][formatteridx], &pumpresult::secs));
        std::printf("  not available: %s; not measured (it would be allowed %.3f s)\n", t.captureoff, allowed);
        return;
    }
    const double r = yardstickratio(t, w, capturedidx, uncapturedidx, formatteridx);
    if (r < 0)
        std::printf("  no round in which all three finished: MISSED\n");
    else
        std::printf("  time with -d %.3f x (time without + formatter's) (<= %g) %s\n", r, limit, metnot(r <= limit));
}

} // namespace bench
