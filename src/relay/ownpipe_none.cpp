/*
 * Offers no pipe at all: opening returns false and leaves nopipe, and the transfers fail with
 * ENOSYS, which refused recognises.
 */
#include "relay/ownpipe.h"

#include <cerrno>

bool openpipe(ownpipe& p, std::size_t /*piece*/)
{
    p = nopipe;
    return false;
}

bool opentap(ownpipe& tap, const ownpipe& /*p*/)
{
    tap = nopipe;
    return false;
}

// No close call is needed, as neither open above yields a descriptor.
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

ssize_t teeto(const ownpipe& /*from*/, const ownpipe& /*to*/, std::size_t /*len*/)
{
    errno = ENOSYS;
    return -1;
}

// ENOSYS alone is enough, since the transfers above set no other errno.
bool refused(int err) { return err == ENOSYS; }
