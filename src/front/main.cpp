#include <unistd.h>

#include "front/options.h"
#include "front/result.h"
#include "relay/nonblock.h"
#include "relay/relay.h"
#include "relay/trace.h"

int main(int argc, char** argv)
{
    const rcode initcode = options(argc, argv);
    if (initcode != RC_OK) {
        const rcode status = errreport("init", initcode);
        restoremodes();
        return static_cast<int>(status);
    }

    const rcode doitcode = relay(argc - optind, argv + optind);
    if (doitcode != RC_OK)
        errreport("doit", doitcode);

    const rcode closecode = finish();
    if (closecode != RC_OK)
        errreport("close", closecode);

    // The descriptors go back to the launcher as they came; trace lines still
    // held go out before, while descriptor 1 is as the relay left it.
    flushout();
    restoremodes();
    return static_cast<int>(doitcode != RC_OK ? doitcode : closecode);
}
