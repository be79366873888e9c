#include "relay/capture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "relay/hexfmt.h"
#include "relay/sendall.h"

namespace {

struct channelrec {
    const char* name;
    std::uint64_t offset;  // bytes recorded in it so far
};

channelrec channels[] = {{"0>7", 0}, {"6>1", 0}, {"M>1", 0}, {"m>7", 0}, {"0>S", 0}, {"6>s", 0}};

// The capture's descriptor stays clear of 0 to 7 and of the 8 and 9 that
// shells hand out.
constexpr int lowestfd = 10;

int capfd = -1;
bool capblocking = false;  // its open file refused O_NONBLOCK
idleclock unbounded{0, 0};
idleclock* capclock = &unbounded;

// A record's bytes are formatted this many at a time, so the buffer's size
// does not follow the piece size; the first chunk shares a write with the
// header.
constexpr std::size_t chunkbytes = 16384;
char buf[hexheaderroom + 16 + hexroom(chunkbytes)];

channelrec* find(const char* name)
{
    for (channelrec& c : channels)
        if (std::strcmp(c.name, name) == 0)
            return &c;
    return nullptr;
}

// A failed write to a broken pipe leaves SIGPIPE pending, one past the file
// size limit SIGXFSZ; both are blocked while farvik works, and for the
// capture neither may end it.
void dropsignals()
{
    const int saved = errno;
    sigset_t raised;
    sigemptyset(&raised);
    sigaddset(&raised, SIGPIPE);
    sigaddset(&raised, SIGXFSZ);
    const timespec now{};
    while (sigtimedwait(&raised, nullptr, &now) > 0) {
    }
    errno = saved;
}

// Writes all of `len` bytes, waiting for room under the run's idle clock
// as sendall does. Returns 0, 4 (errno the failed call's) or 11, and ends
// farvik by no signal that its own write raised.
rcode putall(int fd, bool blocking, const char* p, std::size_t len)
{
    while (len != 0) {
        const ssize_t n = writesome(fd, p, len, blocking);
        if (n == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                dropsignals();
                return RC_WRITE;
            }
            const rcode code = waitone(fd, true, *capclock, RC_WRITE);
            if (code != RC_OK)
                return code;
            continue;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        moved(*capclock);
    }
    return RC_OK;
}

bool isblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK) == 0;
}

void stop(rcode why)
{
    const int err = why == RC_TIMEOUT ? ETIMEDOUT : errno;
    close(capfd);
    capfd = -1;
    if (why == RC_TIMEOUT) {
        // The wait that ran out was the capture's: the relay's own has not
        // begun, and its report must not name the capture's descriptor.
        notetimeout("");
        moved(*capclock);
    }
    constexpr char lead[] = "farvik: capture stopped: ";
    char line[256];
    const char* text = std::strerror(err);
    const std::size_t textlen = std::min(std::strlen(text), sizeof line - sizeof lead);
    std::memcpy(line, lead, sizeof lead - 1);
    std::copy_n(text, textlen, line + sizeof lead - 1);
    line[sizeof lead - 1 + textlen] = '\n';
    putall(STDERR_FILENO, isblocking(STDERR_FILENO), line, sizeof lead + textlen);
}

} // namespace

rcode captureopen(const char* path)
{
    if (path == nullptr)
        return RC_OK;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd == -1)
        return RC_CAPTURE;
    if (fd < lowestfd) {
        const int high = fcntl(fd, F_DUPFD_CLOEXEC, lowestfd);
        const int err = errno;
        close(fd);
        errno = err;
        if (high == -1)
            return RC_CAPTURE;
        fd = high;
    }
    // The open file is the capture's alone: its mode is nobody else's to
    // give back.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    capblocking = isblocking(fd);
    capfd = fd;
    return RC_OK;
}

bool capturing() { return capfd != -1; }

void capturestart(idleclock& c) { capclock = &c; }

void capturerecord(const char* channel, const void* bytes, std::size_t len)
{
    if (!capturing() || len == 0)
        return;
    channelrec* ch = find(channel);
    if (ch == nullptr)
        return;
    const int saved = errno;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t used = hexheader(buf, sizeof buf, now, ch->name, len);
    const auto* p = static_cast<const unsigned char*>(bytes);
    rcode code = RC_OK;
    while (code == RC_OK && len != 0) {
        const std::size_t take = std::min(len, chunkbytes);
        used += hexlines(buf + used, p, take, ch->offset);
        code = putall(capfd, capblocking, buf, used);
        used = 0;
        p += take;
        len -= take;
        ch->offset += take;
    }
    if (code != RC_OK)
        stop(code);
    errno = saved;
}
