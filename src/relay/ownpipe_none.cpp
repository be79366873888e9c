#include "relay/ownpipe.h"

#include <cerrno>

bool openpipe(ownpipe& p, std::size_t /*piece*/)
{
    p = nopipe;
    return false;
}

void closepipe(ownpipe& p) { p = nopipe; }

ssize_t splicein(std::int32_t /*in*/, const ownpipe& /*p*/, std::size_t /*len*/)
{
    errno = ENOSYS;
    return -1;
}

ssize_t spliceout(const ownpipe& /*p*/, std::int32_t /*out*/, std::size_t /*len*/, bool /*more*/)
{
    errno = ENOSYS;
    return -1;
}

bool refused(int err) { return err == ENOSYS; }
