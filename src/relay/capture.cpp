#include "relay/capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "relay/hexfmt.h"
#include "base/settings.h"
#include "relay/output.h"
#include "relay/signals.h"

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
bool stopcut = false;  // the stop line went out cut on 2
output capout{};
idleclock unbounded{0, 0, false};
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

// Writes all of `len` bytes under the run's idle clock, as one of farvik's
// own writes: a SIGPIPE or SIGXFSZ it raises does not end farvik.
result putall(output& o, const char* p, std::size_t len, idleclock& c)
{
    std::uint64_t sent = 0;
    const int mark = ownmark();
    const result r = sendall(o, p, len, c, &sent);
    ownwrote(r, mark);
    if (!succeeded(r) && o.fd == STDERR_FILENO && sent != 0)
        stopcut = true;
    return r;
}

void stop(const result& why)
{
    const int err = why.code == RC_TIMEOUT ? ETIMEDOUT : why.err;
    close(capfd);
    capfd = -1;
    // The wait that ran out was the capture's: the relay's own limit starts
    // over.
    if (why.code == RC_TIMEOUT)
        moved(*capclock);
    constexpr char lead[] = "farvik: capture stopped: ";
    char line[256];
    const char* text = std::strerror(err);
    const std::size_t textlen = std::min(std::strlen(text), sizeof line - sizeof lead);
    std::memcpy(line, lead, sizeof lead - 1);
    std::copy_n(text, textlen, line + sizeof lead - 1);
    line[sizeof lead - 1 + textlen] = '\n';
    output errout = linesoutput(STDERR_FILENO);
    idleclock c = startclock(settings.idlems);
    putall(errout, line, sizeof lead + textlen, c);
}

} // namespace

rcode captureopen(const char* path)
{
    stopcut = false;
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
    capfd = fd;
    capout = examine(fd);
    return RC_OK;
}

bool capturing() { return capfd != -1; }

bool capturestopcut() { return stopcut; }

void capturestart(idleclock& c) { capclock = &c; }

void capturerecord(const char* channel, const void* bytes, std::size_t len)
{
    if (!capturing() || len == 0)
        return;
    channelrec* ch = find(channel);
    if (ch == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t used = hexheader(buf, sizeof buf, now, ch->name, len);
    const auto* p = static_cast<const unsigned char*>(bytes);
    result r = ok;
    while (succeeded(r) && len != 0) {
        const std::size_t take = std::min(len, chunkbytes);
        used += hexlines(buf + used, p, take, ch->offset);
        r = putall(capout, buf, used, *capclock);
        used = 0;
        p += take;
        len -= take;
        ch->offset += take;
    }
    // An ending signal that came while the capture waited ends the run at
    // the relay's next wait; the capture, its record cut, writes no more.
    if (r.code == RC_SIGNAL) {
        close(capfd);
        capfd = -1;
    } else if (!succeeded(r)) {
        stop(r);
    }
}
