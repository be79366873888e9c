#include "relay/sendall.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "relay/signals.h"

rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len, idleclock& c)
{
    if (len == 0)
        return RC_OK;
    // An output that refused O_NONBLOCK, or one farvik leaves as it is (2),
    // waits inside write(), where the ending signals must get through.
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    const char* p = static_cast<const char*>(buf);
    while (len != 0) {
        const ssize_t n = blocking ? blockingwrite(fd, p, len) : write(fd, p, len);
        if (n == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                endifsignalled();
                return RC_WRITE;
            }
            const waited w = waitone(fd, true, c);
            if (w == waited::timedout)
                return RC_TIMEOUT;
            if (w == waited::failed)
                return RC_WRITE;
            continue;
        }
        p += n;
        len -= static_cast<std::uint64_t>(n);
        moved(c);
    }
    return RC_OK;
}
