#include "relay/relay.h"

#include <algorithm>
#include <cstdio>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "front/settings.h"
#include "relay/exchange.h"
#include "relay/xfer.h"

namespace {

// One direction of the relay, open until its input ends.
struct direction {
    std::int32_t in;
    std::int32_t out;
    bool open;
};

// Shuts down writing on the output of a direction whose input has ended.
// Returns whether trace lines may still be printed.
bool endoutput(std::int32_t out, bool trace)
{
    if (out != STDOUT_FILENO) {
        shutdown(out, SHUT_WR);
        return trace;
    }
    // Trace lines wait in the stdout buffer. Once descriptor 1 is shut down
    // for writing, flushing them at exit would raise SIGPIPE, so they go out
    // now and none follow.
    if (trace)
        std::fflush(stdout);
    return shutdown(out, SHUT_WR) == 0 ? false : trace;
}

} // namespace

rcode selloop(const fdpair& src, const fdpair& dst)
{
    bool trace = settings.quiet < 2;
    if (trace)
        std::printf("selloop, src=(%d, %d), dst = (%d, %d)\n", src.in, src.out, dst.in, dst.out);

    const rcode code = exchange(src, dst);
    if (code != RC_OK)
        return code;

    direction dirs[2] = {{src.in, dst.out, true}, {dst.in, src.out, true}};
    std::int32_t left = 2;
    // With the fixed pairs the largest descriptor of all four is 7, one
    // more than the largest input watched.
    const int nfds = std::max({src.in, src.out, dst.in, dst.out});

    while (left > 0) {
        if (trace)
            std::printf("selloop: loop, left = %d\n", left);
        fd_set rset;
        FD_ZERO(&rset);
        for (const direction& d : dirs)
            if (d.open)
                FD_SET(d.in, &rset);

        const int n = select(nfds, &rset, nullptr, nullptr, nullptr);
        if (n == -1)
            return RC_SELECT;
        if (trace)
            std::printf("selloop: select() returned %d\n", n);

        for (direction& d : dirs) {
            if (!d.open || !FD_ISSET(d.in, &rset))
                continue;
            const rcode r = xfer(d.in, d.out, trace);
            if (r == RC_EOF) {
                trace = endoutput(d.out, trace);
                d.open = false;
                --left;
            } else if (r != RC_OK) {
                return r;
            }
        }
    }
    return RC_OK;
}

rcode relay(std::int32_t argc, char** argv)
{
    (void)argc;
    (void)argv;
    const fdpair src = srcpair;
    const fdpair dst = dstpair;
    return selloop(src, dst);
}
