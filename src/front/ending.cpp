#include "front/ending.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "relay/capture.h"
#include "relay/modes.h"
#include "relay/output.h"
#include "relay/pcap.h"
#include "relay/signals.h"
#include "relay/trace.h"
#include "relay/wait.h"

namespace {

// One of farvik's own lines on `fd`, waiting for room under `c`.
result sayunder(int fd, const char* text, std::size_t len, idleclock& c)
{
    output o = linesoutput(fd);
    return sendown(o, text, len, c);
}

bool onstderr(int fd)
{
    if (fd < 0)
        return false;
    struct stat a{};
    struct stat b{};
    return fd == 2 || (fstat(fd, &a) == 0 && fstat(2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

// "farvik: N bytes 0>7, M bytes 6>1, S.SSS s, status C" (or ", signal
// NUM"), whatever -q says; ok without -r.
result summary(const relaycounts& n, std::int64_t startns, const char* how, int value, idleclock& c)
{
    if (!settings.summary)
        return ok;
    const std::int64_t ms = (monotonicns() - startns) / 1000000;
    char line[160];
    const int len = std::snprintf(line, sizeof line, "farvik: %llu bytes 0>7, %llu bytes 6>1, %lld.%03lld s, %s %d\n",
                                  static_cast<unsigned long long>(n.to7), static_cast<unsigned long long>(n.to1),
                                  static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000), how, value);
    if (len <= 0)
        return ok;
    return sayunder(2, line, static_cast<std::size_t>(len), c);
}

// The report line of a failed run on 2, after a newline that ends a line
// cut there; the signal that came while it waited for room, or 0.
int report(const char* phase, const result& r, idleclock& c)
{
    // A trace line cut on this file must not run into the report.
    result sr = ok;
    if (onstderr(tracecutfd()) || capturestopcut() || pcapstopcut())
        sr = sayunder(2, "\n", 1, c);
    char line[640];
    const std::size_t len = reportline(line, sizeof line, phase, r, settings.idlems);
    if (sr.code != RC_SIGNAL)
        sr = sayunder(2, line, len, c);
    return sr.code == RC_SIGNAL ? sr.sig : 0;
}

// Ends the process by `sig`, with its default action (a core where that
// makes one), as the launcher would have seen it without farvik's handler.
[[noreturn]] void die(int sig)
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // Still blocked: raised, it waits until the mask lets it through.
    raise(sig);
    // cppcheck-suppress unreachableCode
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    _exit(128 + sig);
}

} // namespace

result say(int fd, const char* text, std::size_t len)
{
    idleclock c = startclock(settings.idlems);
    return sayunder(fd, text, len, c);
}

int endrun(const char* phase, const result& r, const relaycounts& n, std::int64_t startns)
{
    // The last lines together wait at most one limit: each with a limit of
    // its own, a stalled 2 would hold farvik one limit per line.
    idleclock last = deadline(settings.idlems);
    int sig = r.code == RC_SIGNAL ? r.sig : endingsignal();
    if (sig == 0) {
        const result tr = tracefinal(last);
        sig = tr.code == RC_SIGNAL ? tr.sig : endingsignal();
    }
    // Going to die: no line may wait for room any more.
    if (sig != 0)
        tracerescue();

    // Every report is written once the descriptors have their modes back:
    // standard error may share its open file with one of them.
    restoreall();
    const int status = static_cast<int>(clampcode(r.code));
    if (sig == 0 && !succeeded(r))
        sig = report(phase, r, last);
    // The -r line, of a death too; a signal that comes while it waits for
    // room ends farvik by it, the line dropped.
    const result sr = sig != 0 ? summary(n, startns, "signal", sig, last) : summary(n, startns, "status", status, last);
    if (sig == 0 && sr.code == RC_SIGNAL)
        sig = sr.sig;
    if (sig != 0)
        die(sig);
    return status;
}
