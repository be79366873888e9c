#include "relay/ownfd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int placeown(int fd, int& err)
{
    if (fd >= ownfrom)
        return fd;
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, ownfrom);
    err = high == -1 ? errno : 0;
    close(fd);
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

int openown(const char* path, int flags, int& err)
{
    // What was there is emptied only once the file has its place: a run
    // that cannot have it leaves it as it was.
    const bool truncate = (flags & O_TRUNC) != 0;
    bool created = false;
    const int opened = openfile(path, flags & ~O_TRUNC, created);
    if (opened == -1) {
        err = errno;
        return -1;
    }
    const int fd = placeown(opened, err);
    if (fd == -1) {
        // F_DUPFD says EINVAL when the descriptor limit is below ownfrom itself.
        if (err == EINVAL)
            err = EMFILE;
        if (created)
            unlink(path);
        return -1;
    }
    struct stat st{};
    if (!truncate || created || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0)
        return fd;
    err = errno;
    close(fd);
    return -1;
}
