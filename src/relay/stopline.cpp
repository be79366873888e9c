#include "relay/stopline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/settings.h"
#include "relay/output.h"

result stopline(const char* what, const result& why, bool& cut)
{
    char text[64];
    if (why.code == RC_TIMEOUT) {
        char limit[32];
        seconds(limit, sizeof limit, settings.idlems);
        std::snprintf(text, sizeof text, "no room for %s s", limit);
    }
    char line[256];
    const int len = std::snprintf(line, sizeof line, "farvik: %s stopped: %s\n", what,
                                  why.code == RC_TIMEOUT ? text : std::strerror(why.err));
    if (len <= 0)
        return ok;
    // A text cut to fit keeps its newline.
    const std::size_t n = std::min(static_cast<std::size_t>(len), sizeof line - 1);
    line[n - 1] = '\n';
    output errout = linesoutput(STDERR_FILENO);
    idleclock c = startclock(settings.idlems);
    std::uint64_t sent = 0;
    const result r = sendown(errout, line, n, c, &sent);
    if (!succeeded(r) && sent != 0)
        cut = true;
    // The line is the capture's own: only a signal is the run's concern.
    return r.code == RC_SIGNAL ? r : ok;
}
