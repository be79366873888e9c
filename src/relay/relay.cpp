#include "relay/relay.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/settings.h"
#include "relay/capture.h"
#include "relay/exchange.h"
#include "relay/modes.h"
#include "relay/signals.h"
#include "relay/trace.h"
#include "relay/wait.h"
#include "relay/xfer.h"

namespace {

bool isfifo(std::int32_t fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Two descriptors for one file or socket: what ends one ends the other.
bool samefile(std::int32_t a, std::int32_t b)
{
    if (a == b)
        return true;
    struct stat sa{};
    struct stat sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Passes the end of an input on to the output it fed: a socket is shut down
// for writing; a pipe or FIFO, which cannot be, is closed, so that its
// reader sees the end now and not when farvik exits. Terminals, files and
// the like are kept as they are.
enum class ending { kept, shut, closed };

ending endoutput(std::int32_t out)
{
    if (shutdown(out, SHUT_WR) == 0)
        return ending::shut;
    if (errno != ENOTSOCK || !isfifo(out))
        return ending::kept;
    // Once closed, the descriptor can no longer give its open file back what
    // farvik changed on it.
    restorefd(out);
    close(out);
    return ending::closed;
}

// The outputs are made non-blocking so that a full one holds back only its
// own direction, and so that every wait for room is one farvik can bound.
// One that is not open, or refuses, is written as it is: its failures are
// reported by its writes.
void prepare(direction& d)
{
    setnonblock(d.out);
    const int flags = fcntl(d.out, F_GETFL);
    d.blocking = flags != -1 && (flags & O_NONBLOCK) == 0;
    d.tcp = setnodelay(d.out);
    d.terminal = isatty(d.in) != 0 || isatty(d.out) != 0;
}

void watch(const direction& d, waitset& s)
{
    switch (d.state) {
    case phase::reading: wantread(s, d.in); break;
    case phase::waiting: wantwrite(s, d.out); break;
    case phase::ended: break;
    }
}

bool ready(const direction& d, const waitset& s)
{
    switch (d.state) {
    case phase::reading: return canread(s, d.in);
    case phase::waiting: return canwrite(s, d.out);
    case phase::ended: return false;
    }
    return false;
}

// The input of `d` has ended, and nothing of it waits: the direction is
// over, and its output learns it.
void enddirection(direction& d, const direction& other, tracer& t)
{
    d.state = phase::ended;
    // Lines printed later would follow the end of their descriptor.
    const bool traced = t.on && samefile(d.out, t.fd);
    if (traced)
        traceflush(t);
    const ending e = endoutput(d.out);
    if ((e == ending::shut && traced) || (e == ending::closed && d.out == t.fd))
        t.on = false;
    // The closed output may have shared its open file with the other one,
    // whose mode it has just given back.
    if (e == ending::closed && other.state != phase::ended)
        setnonblock(other.out);
}

// With -e: once one input has ended, the other direction only writes what
// waits of its last piece.
rcode lastpiece(direction& d, tracer& t, idleclock& c)
{
    while (d.state == phase::waiting) {
        rcode code = waitone(d.out, true, c, RC_SELECT);
        if (code != RC_OK)
            return code;
        d.moved = false;
        code = putwaiting(d, t);
        if (code != RC_OK)
            return code;
        if (d.moved)
            moved(c);
    }
    return RC_OK;
}

rcode relayloop(direction (&dirs)[2], tracer& t, idleclock& c)
{
    std::int32_t left = 2;
    while (left > 0) {
        tracef(t, "selloop: loop, left = %d\n", left);
        waitset s;
        clearset(s);
        for (const direction& d : dirs)
            watch(d, s);

        int n = 0;
        const rcode waitcode = waitfor(s, c, n, RC_SELECT);
        if (waitcode != RC_OK)
            return waitcode;
        tracef(t, "selloop: select() returned %d\n", n);

        for (int i = 0; i < 2; ++i) {
            direction& d = dirs[i];
            if (!ready(d, s))
                continue;
            // A job-control shell makes its terminal blocking again while
            // farvik is stopped; a pass would then wait in a read.
            if (d.terminal) {
                setnonblock(d.in);
                setnonblock(d.out);
            }
            const rcode r = xfer(d, t);
            if (d.moved)
                moved(c);
            if (r == RC_EOF) {
                direction& other = dirs[1 - i];
                enddirection(d, other, t);
                --left;
                if (settings.endfirst && left > 0)
                    return lastpiece(other, t, c);
            } else if (r != RC_OK) {
                return r;
            }
        }
        if (t.stop != RC_OK)
            return t.stop;
    }
    return RC_OK;
}

} // namespace

rcode selloop(const fdpair& src, const fdpair& dst)
{
    // Static, so that a large piece costs memory only as far as it is used.
    static char bufs[2][maxpiece];
    const auto piece = static_cast<std::size_t>(settings.piece);
    direction dirs[2] = {newdirection(src.in, dst.out, bufs[0], piece),
                         newdirection(dst.in, src.out, bufs[1], piece)};
    for (direction& d : dirs)
        prepare(d);

    idleclock c = startclock(settings.idlems);
    capturestart(c);
    tracer t{};
    tracestart(t, settings.quiet < 2, settings.traceerr ? STDERR_FILENO : STDOUT_FILENO, c);
    tracef(t, "selloop, src=(%d, %d), dst = (%d, %d)\n", src.in, src.out, dst.in, dst.out);

    rcode code = exchange(src, dst, c);
    if (code == RC_OK)
        code = relayloop(dirs, t, c);
    traceflush(t);
    atending(nullptr);
    return code != RC_OK ? code : t.stop;
}

rcode relay(std::int32_t argc, char** argv)
{
    (void)argc;
    (void)argv;
    const fdpair src = srcpair;
    const fdpair dst = dstpair;
    return selloop(src, dst);
}
