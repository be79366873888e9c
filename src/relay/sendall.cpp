#include "relay/sendall.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace {

// An output can be non-blocking without farvik asking for it: it may share
// its open file with input 0 or 6 (one socket or terminal passed twice), or
// come so from the launcher. A full output then means "wait", not "fail".
bool waitwritable(int fd)
{
    pollfd p{};
    p.fd = fd;
    p.events = POLLOUT;
    return poll(&p, 1, -1) != -1;
}

} // namespace

rcode sendall(std::int32_t fd, const void* buf, std::uint64_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len != 0) {
        const ssize_t n = write(fd, p, len);
        if (n == -1) {
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitwritable(fd))
                continue;
            return RC_WRITE;
        }
        p += n;
        len -= static_cast<std::uint64_t>(n);
    }
    return RC_OK;
}
