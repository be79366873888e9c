/*
 * Loops over single writes until the buffer is out; a full descriptor sends the loop into a wait
 * under the idle limit, then the remaining bytes are tried again.
 */
#include "relay/sendall.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "relay/signals.h"

ssize_t writesome(std::int32_t fd, const void* buf, std::size_t len, bool blocking)
{
    if (!blocking)
        return write(fd, buf, len);
    if (!writablenow(fd)) {
        errno = EAGAIN;
        return -1;
    }
    return blockingwrite(fd, buf, len < PIPE_BUF ? len : PIPE_BUF);
}

rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len, idleclock& c)
{
    if (len == 0)
        return RC_OK;
    const int flags = fcntl(fd, F_GETFL);
    // A failed fcntl counts as non-blocking, so the write itself meets the bad descriptor and
    // reports its error.
    const bool blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    const char* p = static_cast<const char*>(buf);
    while (len != 0) {
        const ssize_t n = writesome(fd, p, len, blocking);
        if (n == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                endifsignalled();
                return RC_WRITE;
            }
            const rcode code = waitone(fd, true, c, RC_WRITE);
            if (code != RC_OK)
                return code;
            continue;
        }
        p += n;
        len -= static_cast<std::uint64_t>(n);
        // Only progress restarts the clock; retries after EAGAIN use up the same limit.
        moved(c);
    }
    return RC_OK;
}
