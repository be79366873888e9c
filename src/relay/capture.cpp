#include "relay/capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "relay/hexfmt.h"
#include "base/settings.h"
#include "relay/output.h"
#include "relay/ownfd.h"
#include "relay/stopline.h"
#include "relay/signals.h"

namespace {

struct channelrec {
    const char* name;
    std::uint64_t offset;  // bytes recorded in it so far
};

channelrec channels[] = {{"0>7", 0}, {"6>1", 0}, {"M>1", 0}, {"m>7", 0},
                         {"0>S", 0}, {"6>s", 0}, {"P>1", 0}, {"p>7", 0}};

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

// Stops the capture for good after `why`, with its line on 2: ok, or the
// ending signal that came while the line waited for room.
result stop(const result& why)
{
    close(capfd);
    capfd = -1;
    // The wait that ran out was the capture's: the relay's own limit starts
    // over.
    if (why.code == RC_TIMEOUT)
        moved(*capclock);
    return stopline("capture", why, stopcut);
}

} // namespace

result captureopen(const char* path)
{
    stopcut = false;
    if (path == nullptr)
        return ok;
    int err = 0;
    const int fd = openown(path, O_APPEND, err);
    if (fd == -1)
        return failwith(RC_CAPTURE, err);
    capfd = fd;
    capout = examine(fd);
    return ok;
}

bool capturing() { return capfd != -1; }

bool capturestopcut() { return stopcut; }

void capturestart(idleclock& c) { capclock = &c; }

result capturerecord(const char* channel, const void* bytes, std::size_t len)
{
    if (!capturing() || len == 0)
        return ok;
    channelrec* ch = find(channel);
    if (ch == nullptr)
        return ok;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::size_t used = hexheader(buf, sizeof buf, now, ch->name, len);
    const auto* p = static_cast<const unsigned char*>(bytes);
    result r = ok;
    while (succeeded(r) && len != 0) {
        const std::size_t take = std::min(len, chunkbytes);
        used += hexlines(buf + used, p, take, ch->offset);
        r = sendown(capout, buf, used, *capclock);
        used = 0;
        p += take;
        len -= take;
        ch->offset += take;
    }
    // An ending signal that came while the capture waited ends the run; the
    // capture, its record cut, writes no more.
    if (r.code == RC_SIGNAL) {
        close(capfd);
        capfd = -1;
        return r;
    }
    return succeeded(r) ? ok : stop(r);
}
