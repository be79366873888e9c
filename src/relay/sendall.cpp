#include "relay/sendall.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "relay/signals.h"

rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len, idleclock& c)
{
    if (len == 0)
        return RC_OK;
    // An output that refused O_NONBLOCK, or one farvik leaves as it is (2),
    // would wait inside write(), beyond the idle limit's reach. So it is
    // waited for here, and then given no more than a pipe takes without
    // waiting once it has room; the ending signals get through all the same.
    const int flags = fcntl(fd, F_GETFL);
    const bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    const char* p = static_cast<const char*>(buf);
    while (len != 0) {
        ssize_t n = 0;
        if (blocking) {
            const waited w = waitone(fd, true, c);
            if (w == waited::timedout)
                return RC_TIMEOUT;
            if (w == waited::failed)
                return RC_WRITE;
            n = blockingwrite(fd, p, len < PIPE_BUF ? len : PIPE_BUF);
        } else {
            n = write(fd, p, len);
        }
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
