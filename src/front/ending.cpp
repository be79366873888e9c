#include "front/ending.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>

#include "front/settings.h"
#include "relay/modes.h"
#include "relay/output.h"
#include "relay/signals.h"
#include "relay/trace.h"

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

[[noreturn]] void dieby(int sig)
{
    tracerescue();
    diebysignal(sig);
}

} // namespace

int endrun(const char* phase, const result& r)
{
    int sig = r.code == RC_SIGNAL ? r.sig : endingsignal();
    if (sig != 0)
        dieby(sig);
    const result tr = tracefinal();
    if (tr.code == RC_SIGNAL)
        dieby(tr.sig);
    if ((sig = endingsignal()) != 0)
        dieby(sig);

    // Every report is written once the descriptors have their modes back:
    // standard error may share its open file with one of them.
    restoreall();
    if (succeeded(r))
        return 0;
    // A trace line cut on this file must not run into the report.
    if (onstderr(tracecutfd()))
        say(2, "\n", 1);
    char line[640];
    const std::size_t len = reportline(line, sizeof line, phase, r, settings.idlems);
    const result sr = say(2, line, len);
    if (sr.code == RC_SIGNAL)
        diebysignal(sr.sig);
    return static_cast<int>(clampcode(r.code));
}
