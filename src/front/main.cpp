#include <unistd.h>

#include "front/ending.h"
#include "front/options.h"
#include "front/result.h"
#include "relay/relay.h"

// Every failure and every ending signal comes back here as a result, and a
// run ends one way: endrun.
int main(int argc, char** argv)
{
    switch (parseoptions(argc, argv, settings)) {
    case request::usage: usage(); return 2;
    case request::versionusage: showversion(); usage(); return 2;
    case request::version: {
        const result r = showversion();
        return succeeded(r) ? 0 : endrun("init", r);
    }
    case request::relay: break;
    }
    const result init = initrun();
    if (!succeeded(init))
        return endrun("init", init);
    return endrun("doit", relay(argc - optind, argv + optind));
}
