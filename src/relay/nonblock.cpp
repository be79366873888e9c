#include "relay/nonblock.h"

#include <fcntl.h>

rcode setnonblock(std::int32_t fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return RC_GETFL;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1)
        return RC_SETFL;
    return RC_OK;
}
