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

namespace {

// `created`: the file was made by this open.
int openfile(const char* path, int flags, bool& created)
{
    flags |= O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int tries = 0; tries < 2; ++tries) {
        int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
        if (fd != -1) {
            created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        // Removed between the two opens: create it once more.
        fd = open(path, flags);
        if (fd != -1 || errno != ENOENT)
            return fd;
    }
    return -1;
}

} // namespace

int openown(const char* path, int flags)
{
    bool created = false;
    const int opened = openfile(path, flags, created);
    if (opened == -1)
        return -1;
    const int fd = placeown(opened);
    if (fd != -1)
        return fd;
    // F_DUPFD says EINVAL when the descriptor limit is below ownfrom itself.
    const int err = errno == EINVAL ? EMFILE : errno;
    if (created)
        unlink(path);
    errno = err;
    return -1;
}
