#include "front/ending.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "base/settings.h"
#include "relay/capture.h"
#include "relay/pcap.h"
#include "relay/modes.h"
#include "relay/output.h"
#include "relay/signals.h"
#include "relay/trace.h"
#include "relay/wait.h"

result say(int fd, const char* text, std::size_t len)
{
    output o = linesoutput(fd);
    idleclock c = startclock(settings.idlems);
    const result r = sendall(o, text, len, c);
    takeback(SIGPIPE);
    takeback(SIGXFSZ);
    return r;
}

namespace {

bool onstderr(int fd)
{
    if (fd < 0)
        return false;
    struct stat a{};
    struct stat b{};
    return fd == 2 || (fstat(fd, &a) == 0 && fstat(2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

// "farvik: N bytes 0>7, M bytes 6>1, S.SSS s, status C" (or ", signal
// NUM"), whatever -q says.
void summary(const relaycounts& n, std::int64_t startns, const char* how, int value)
{
    if (!settings.summary)
        return;
    const std::int64_t ms = (monotonicns() - startns) / 1000000;
    char line[160];
    const int len = std::snprintf(line, sizeof line, "farvik: %llu bytes 0>7, %llu bytes 6>1, %lld.%03lld s, %s %d\n",
                                  static_cast<unsigned long long>(n.to7), static_cast<unsigned long long>(n.to1),
                                  static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), how, value);
    if (len > 0)
        say(2, line, static_cast<std::size_t>(len));
}

[[noreturn]] void dieby(int sig, const relaycounts& n, std::int64_t startns)
{
    tracerescue();
    restoreall();
    summary(n, startns, "signal", sig);
    diebysignal(sig);
}

} // namespace

int endrun(const char* phase, const result& r, const relaycounts& n, std::int64_t startns)
{
    int sig = r.code == RC_SIGNAL ? r.sig : endingsignal();
    if (sig != 0)
        dieby(sig, n, startns);
    const result tr = tracefinal();
    if (tr.code == RC_SIGNAL)
        dieby(tr.sig, n, startns);
    if ((sig = endingsignal()) != 0)
        dieby(sig, n, startns);

    // Every report is written once the descriptors have their modes back:
    // standard error may share its open file with one of them.
    restoreall();
    const int status = static_cast<int>(clampcode(r.code));
    if (succeeded(r)) {
        summary(n, startns, "status", status);
        return status;
    }
    // A trace line cut on this file must not run into the report.
    result sr = ok;
    if (onstderr(tracecutfd()) || capturestopcut() || pcapstopcut())
        sr = say(2, "\n", 1);
    char line[640];
    const std::size_t len = reportline(line, sizeof line, phase, r, settings.idlems);
    if (sr.code != RC_SIGNAL)
        sr = say(2, line, len);
    if (sr.code == RC_SIGNAL)
        diebysignal(sr.sig);
    summary(n, startns, "status", status);
    return status;
}
