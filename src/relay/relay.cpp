#include "relay/relay.h"

#include <algorithm>
#include <cerrno>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/settings.h"
#include "relay/exchange.h"
#include "relay/nonblock.h"
#include "relay/trace.h"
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
// the like are left as they are.
enum class ending { left, shut, closed };

ending endoutput(std::int32_t out)
{
    if (shutdown(out, SHUT_WR) == 0)
        return ending::shut;
    if (errno != ENOTSOCK || !isfifo(out))
        return ending::left;
    // Once closed, the descriptor can no longer give its open file back the
    // mode it came with.
    restoremode(out);
    close(out);
    return ending::closed;
}

// An open direction watches its input, or, while a piece waits, its output.
void watch(const direction& d, fd_set& rset, fd_set& wset)
{
    if (!d.open)
        return;
    if (d.waiting != 0)
        FD_SET(d.out, &wset);
    else
        FD_SET(d.in, &rset);
}

bool ready(const direction& d, const fd_set& rset, const fd_set& wset)
{
    if (!d.open)
        return false;
    return d.waiting != 0 ? FD_ISSET(d.out, &wset) : FD_ISSET(d.in, &rset);
}

// The input of `d` has ended, and nothing of it waits: the direction is
// over, and its output learns it.
void enddirection(direction& d, const direction& other, tracer& t)
{
    d.open = false;
    // Lines printed later would follow the end of descriptor 1.
    if (d.out == STDOUT_FILENO)
        traceflush(t);
    const ending e = endoutput(d.out);
    if (e != ending::left && d.out == STDOUT_FILENO)
        t.on = false;
    // The closed output may have shared its open file with the other one,
    // whose mode it has just given back.
    if (e == ending::closed && other.open)
        setnonblock(other.out);
}

rcode relayloop(const fdpair& src, const fdpair& dst, tracer& t)
{
    // Static, so that a large piece costs memory only as far as it is used.
    static char bufs[2][maxpiece];
    const auto piece = static_cast<std::size_t>(settings.piece);
    direction dirs[2] = {{src.in, dst.out, true, false, bufs[0], piece, 0, 0},
                         {dst.in, src.out, true, false, bufs[1], piece, 0, 0}};
    std::int32_t left = 2;
    const int nfds = std::max({src.in, src.out, dst.in, dst.out}) + 1;

    // The outputs are made non-blocking so that a full one holds back only
    // its own direction. One that is not open, or refuses, is written as it
    // is: its failures are reported by its writes.
    for (direction& d : dirs) {
        setnonblock(d.out);
        d.terminal = isatty(d.in) != 0 || isatty(d.out) != 0;
    }

    while (left > 0) {
        tracef(t, "selloop: loop, left = %d\n", left);
        fd_set rset;
        fd_set wset;
        FD_ZERO(&rset);
        FD_ZERO(&wset);
        for (const direction& d : dirs)
            watch(d, rset, wset);

        const int n = select(nfds, &rset, &wset, nullptr, nullptr);
        if (n == -1)
            return RC_SELECT;
        tracef(t, "selloop: select() returned %d\n", n);

        for (int i = 0; i < 2; ++i) {
            direction& d = dirs[i];
            if (!ready(d, rset, wset))
                continue;
            // A job-control shell makes its terminal blocking again while
            // farvik is stopped; a pass would then wait in a read.
            if (d.terminal) {
                setnonblock(d.in);
                setnonblock(d.out);
            }
            const rcode r = xfer(d, t);
            if (r == RC_EOF) {
                enddirection(d, dirs[1 - i], t);
                --left;
            } else if (r != RC_OK) {
                return r;
            }
        }
    }
    return RC_OK;
}

} // namespace

rcode selloop(const fdpair& src, const fdpair& dst)
{
    tracer t = tracestart(settings.quiet < 2);
    tracef(t, "selloop, src=(%d, %d), dst = (%d, %d)\n", src.in, src.out, dst.in, dst.out);

    const rcode code = exchange(src, dst);
    if (code != RC_OK)
        return code;
    return relayloop(src, dst, t);
}

rcode relay(std::int32_t argc, char** argv)
{
    (void)argc;
    (void)argv;
    const fdpair src = srcpair;
    const fdpair dst = dstpair;
    return selloop(src, dst);
}
