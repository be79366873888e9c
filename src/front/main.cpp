#include <unistd.h>

#include "front/options.h"
#include "front/result.h"
#include "relay/modes.h"
#include "relay/relay.h"

int main(int argc, char** argv)
{
    // Every report is written once the descriptors have their modes back:
    // standard error may share its open file with one of them.
    const rcode initcode = options(argc, argv);
    if (initcode != RC_OK) {
        restoreall();
        return static_cast<int>(errreport("init", initcode));
    }

    const rcode doitcode = relay(argc - optind, argv + optind);
    restoreall();
    if (doitcode != RC_OK)
        errreport("doit", doitcode);

    const rcode closecode = finish();
    if (closecode != RC_OK)
        errreport("close", closecode);
    return static_cast<int>(doitcode != RC_OK ? doitcode : closecode);
}
