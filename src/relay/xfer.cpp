#include "relay/xfer.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "relay/sendall.h"

rcode xfer(std::int32_t in, std::int32_t out, bool trace)
{
    if (trace)
        std::printf("xfer, in = %d, out = %d\n", in, out);

    char buf[512];
    ssize_t n = 0;
    while ((n = read(in, buf, sizeof buf)) > 0) {
        if (trace)
            std::printf("xfer: read %d\n", static_cast<int>(n));
        const rcode code = sendall(out, buf, static_cast<std::uint64_t>(n));
        if (code != RC_OK)
            return code;
    }

    // The trace line may flush stdout and change errno; decide on the read's
    // own error and leave it for the report.
    const int readerr = errno;
    if (trace)
        std::printf("xfer: out of the loop, n = %d\n", static_cast<int>(n));
    if (n == 0)
        return RC_EOF;
    errno = readerr;
    if (readerr == EAGAIN || readerr == EWOULDBLOCK)
        return RC_OK;
    return RC_READ;
}
