#include <cstdint>
#include <unistd.h>

#include "front/ending.h"
#include "front/options.h"
#include "base/result.h"
#include "relay/relay.h"
#include "relay/wait.h"

// Every failure and every ending signal comes back here as a result, and a
// run ends one way: endrun.
int main(int argc, char** argv)
{
    const std::int64_t startns = monotonicns();
    relaycounts n{0, 0};
    refusal why;
    switch (parseoptions(argc, argv, settings, &why)) {
    case request::usage:
        if (why.opt != 0)
            refused(why);
        usage();
        return 2;
    case request::versionusage: showversion(); usage(); return 2;
    case request::version: {
        const result r = showversion();
        if (succeeded(r))
            return 0;
        // A version request is no run: -r has nothing to sum up.
        settings.summary = false;
        return endrun("init", r, n, startns);
    }
    case request::relay: break;
    }
    const result init = initrun();
    if (!succeeded(init))
        return endrun("init", init, n, startns);
    const result r = relay(argc - optind, argv + optind, n);
    return endrun("doit", r, n, startns);
}
