#include "relay/ownfd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int placeown(int fd)
{
    if (fd == -1 || fd >= ownfrom)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, ownfrom);
    // Why the copy failed, not what the close says.
    const int err = errno;
    close(fd);
    errno = err;
    return high;
}
