#include "relay/relay.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/settings.h"
#include "relay/acks.h"
#include "relay/budget.h"
#include "relay/capture.h"
#include "relay/exchange.h"
#include "relay/fdpair.h"
#include "relay/modes.h"
#include "relay/pcap.h"
#include "relay/trace.h"
#include "relay/wait.h"
#include "relay/xfer.h"

namespace {

bool isfifo(std::int32_t fd)
{
    struct stat st{};
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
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
output prepare(std::int32_t out)
{
    setnonblock(out);
    setnodelay(out);
    return examine(out);
}

void watch(const direction& d, waitset& s)
{
    switch (d.state) {
    case phase::reading: wantread(s, d.in); break;
    case phase::waiting:
    case phase::draining: wantwrite(s, d.out.fd); break;
    case phase::ended: break;
    }
}

bool ready(const direction& d, const waitset& s)
{
    switch (d.state) {
    case phase::reading: return canread(s, d.in);
    case phase::waiting:
    case phase::draining: return canwrite(s, d.out.fd);
    case phase::ended: return false;
    }
    return false;
}

// The input of `d` has ended, and nothing of it waits: the direction is
// over, and its output learns it, unless -k keeps it open (a server may
// take the end of a request for the client going away).
result enddirection(direction& d, direction& other)
{
    setstate(d, phase::ended);
    // The peer's FIN is what 6 did, kept open or not.
    if (d.in == dstpair.in) {
        const result r = pcappeerfin();
        if (!succeeded(r))
            return r;
    }
    if (settings.keepopen)
        return ok;
    // Lines printed later would follow the end of their descriptor.
    const int tfd = tracefd();
    const bool traced = tfd != -1 && samefile(d.out.fd, tfd);
    if (traced) {
        const result r = traceflush();
        if (!succeeded(r))
            return r;
    }
    const ending e = endoutput(d.out.fd);
    if (d.out.fd == dstpair.out && e != ending::kept) {
        const result r = pcaplocalfin();
        if (!succeeded(r))
            return r;
    }
    if ((e == ending::shut && traced) || (e == ending::closed && d.out.fd == tfd))
        tracestop();
    // The closed output may have shared its open file with the other one,
    // whose mode it has just given back.
    if (e == ending::closed && other.state != phase::ended) {
        setnonblock(other.out.fd);
        other.out = examine(other.out.fd);
    }
    return ok;
}

// One pass over the ready direction `d`. The run is over once both
// directions have ended (see running).
result serve(direction& d, direction& other)
{
    const result r = xfer(d);
    // A read of 6 that failed ends the conversation with the peer's reset.
    // The read's failure came first; a signal that came while the reset's
    // record waited still ends farvik at the end of the run.
    if (r.code == RC_READ && d.in == dstpair.in) {
        (void)pcapreset();
        return r;
    }
    if (r.code != RC_EOF)
        return r;
    // A draining direction has written what waited: with -e the run is
    // over, and its output is left as it is.
    if (d.state == phase::draining) {
        setstate(d, phase::ended);
        return ok;
    }
    d.inended = true;
    const result e = enddirection(d, other);
    // With -e the first end is the run's: the other direction gives what
    // waits of it and reads no more; its output is left as it is.
    if (settings.endfirst && other.state != phase::ended)
        setstate(other, other.state == phase::waiting ? phase::draining : phase::ended);
    return e;
}

result relayloop(direction (&dirs)[2], idleclock& c)
{
    while (running(dirs)) {
        // A line that runs out of time ends the run before farvik waits
        // again.
        if (const result t = tracef("selloop: loop, left = %d\n", unended(dirs)); !succeeded(t))
            return t;
        waitset s;
        clearset(s);
        // A direction without budget under its rate cap is watched not at
        // all until its budget comes back, by which the wait wakes.
        bool held[2] = {false, false};
        for (int i = 0; i < 2; ++i) {
            const std::int64_t back = budgetback(dirs[i]);
            held[i] = back != nowake;
            if (!held[i])
                watch(dirs[i], s);
            else if (s.wakeby == nowake || back < s.wakeby)
                wakeat(s, back);
        }
        // Lines held while farvik sleeps would show a quiet session late.
        if (traceheld() && !readynow(s)) {
            const result r = traceflush();
            if (!succeeded(r))
                return r;
        }

        // Bytes held for their budget are on their way: -t sees no idle
        // stretch while they wait, and the wait's end is a move. (The
        // clock of the wait for the peer's acknowledgements stays as it
        // is: there only an acknowledgement moves.)
        const bool budgetwait = s.wakeby != nowake;
        idleclock unbounded = startclock(0);
        int n = 0;
        const result w = waitfor(s, budgetwait ? unbounded : c, n, RC_SELECT);
        if (!succeeded(w))
            return w;
        if (budgetwait)
            moved(c);
        if (const result t = tracef("selloop: select() returned %d\n", n); !succeeded(t))
            return t;

        for (int i = 0; i < 2 && running(dirs); ++i) {
            if (held[i] || !ready(dirs[i], s))
                continue;
            const result r = serve(dirs[i], dirs[1 - i]);
            if (!succeeded(r))
                return r;
        }
    }
    return ok;
}

// -K: keep-alive on every TCP socket among the four descriptors, once per
// socket (6 and 7 are often one).
void keepalive(const fdpair& src, const fdpair& dst, std::uint32_t seconds)
{
    const std::int32_t fds[4] = {src.in, src.out, dst.in, dst.out};
    for (int i = 0; i < 4 && seconds != 0; ++i) {
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
            seen = samefile(fds[j], fds[i]);
        if (!seen)
            setkeepalive(fds[i], seconds);
    }
}

} // namespace

result selloop(const fdpair& src, const fdpair& dst, relaycounts* n)
{
    // Static, so that a large piece costs memory only as far as it is used;
    // the direction toward 7 has room for a piece that -C doubles.
    static char tobuf[2 * maxpiece];
    static char frombuf[maxpiece];
    keepalive(src, dst, settings.keepalive);
    const auto piece = static_cast<std::size_t>(settings.piece);
    direction dirs[2] = {newdirection(src.in, prepare(dst.out), tobuf, piece, settings.crlf),
                         newdirection(dst.in, prepare(src.out), frombuf, piece)};

    // -d records both directions' bytes and -C rewrites those for 7: such
    // bytes pass through farvik's memory. The pcap of -w only reads them,
    // and a tap gives it them while they are spliced.
    const bool capture = settings.capture != nullptr;
    const bool pcap = settings.pcap != nullptr;
    chooseway(dirs[0], capture || settings.crlf, pcap);
    chooseway(dirs[1], capture, pcap);

    idleclock c = startclock(settings.idlems);
    capturestart(c);
    for (direction& d : dirs)
        d.clock = &c;
    tracestart(settings.quiet < 2, settings.traceerr ? STDERR_FILENO : STDOUT_FILENO, c);
    // The pcap's handshake comes before any segment, the PROXY header's too.
    result r = pcapstart(c);
    // A backend reads the PROXY header before any other byte: it goes out
    // before the first trace line is made, which on a terminal is written
    // at once.
    if (succeeded(r))
        r = proxyheaders(dirs[1].out, dirs[0].out, src.in, dst.in, c);
    // The first line is made whatever the headers did. It may run out of
    // time already: then no greeting waits behind it.
    const result first = tracef("selloop, src=(%d, %d), dst = (%d, %d)\n", src.in, src.out, dst.in, dst.out);
    if (succeeded(r))
        r = first;
    if (succeeded(r))
        r = exchange(dirs[1].out, dirs[0].out, src.in, dst.in, c);
    if (succeeded(r)) {
        // Headers, greetings and swallowed bytes are not capped: the
        // buckets start full with the relay.
        budgetstart(dirs[0], settings.ratedst);
        budgetstart(dirs[1], settings.ratesrc);
        r = relayloop(dirs, c);
    }
    // Nothing waits in the pipes once the run is over, and the wait for the
    // peers reads no more through them.
    for (direction& d : dirs)
        releaseway(d);
    if (succeeded(r))
        r = awaitacks(dirs, c);
    // Local's FIN, if 7 was not ended, and the file closed, whatever the end.
    if (const result p = pcapend(); succeeded(r))
        r = p;
    if (n != nullptr)
        *n = {dirs[0].sent, dirs[1].sent};
    return r;
}

result relay(std::int32_t argc, char** argv, relaycounts& n)
{
    (void)argc;
    (void)argv;
    const fdpair src = srcpair;
    const fdpair dst = dstpair;
    return selloop(src, dst, &n);
}
