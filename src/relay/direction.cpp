/*
 * Keeps a direction's state and its way of moving bytes in step with what waits. A direction
 * starts out copying; chooseway may switch it to splicing, and stopsplicing turns it back,
 * bringing the pipe's bytes into the buffer. The count in waiting then decides, through aftergive,
 * which end is watched next.
 */
#include "relay/direction.h"

#include <algorithm>
#include <iterator>
#include <unistd.h>

direction newdirection(std::int32_t in, const output& out, char* buf, std::size_t piece, bool crlf)
{
    return {in, out, phase::reading, way::copy, isatty(in) != 0, crlf, false, false, nopipe, nopipe, nullptr, buf, piece, 0, 0, 0, {}};
}

void setstate(direction& d, phase s) { d.state = s; }

void aftergive(direction& d)
{
    if (d.state == phase::draining || d.state == phase::ended)
        return;
    setstate(d, d.waiting != 0 ? phase::waiting : phase::reading);
}

bool givesnext(const direction& d) { return d.state == phase::waiting || d.state == phase::draining; }

void chooseway(direction& d, bool looksatbytes, bool tapped)
{
    if (looksatbytes || d.piece < splicefrom || d.interm || d.out.terminal || d.out.blocking)
        return;
    if (!openpipe(d.pipe, d.piece))
        return;
    // Without its tap a recorded direction cannot splice, so the pipe just opened is closed again
    // and how stays copy.
    if (tapped && !opentap(d.tap, d.pipe)) {
        closepipe(d.pipe);
        return;
    }
    d.how = way::splice;
}

bool inbuffer(const direction& d) { return d.how == way::copy || d.tap.rd != -1; }

result stopsplicing(direction& d)
{
    result r = ok;
    // The read below fills buf from its start, so an offset left from a tapped piece would point
    // past the first waiting bytes.
    d.off = 0;
    if (d.waiting != 0) {
        const ssize_t n = read(d.pipe.rd, d.buf, d.waiting);
        if (n == -1) {
            r = fail(RC_WRITE);
            d.waiting = 0;
        } else {
            d.waiting = static_cast<std::size_t>(n);
        }
    }
    closepipe(d.pipe);
    closepipe(d.tap);
    d.how = way::copy;
    // With 12000 bytes read back a reading direction becomes waiting; after a failed read waiting
    // is 0, so it reads on unless draining or ended.
    aftergive(d);
    return r;
}

void releaseway(direction& d)
{
    closepipe(d.pipe);
    closepipe(d.tap);
    d.how = way::copy;
}

void moving(direction& d)
{
    if (d.clock != nullptr)
        moved(*d.clock);
}

std::int32_t unended(const direction (&dirs)[2])
{
    return static_cast<std::int32_t>(
        std::count_if(std::begin(dirs), std::end(dirs), [](const direction& d) { return d.state != phase::ended; }));
}

bool running(const direction (&dirs)[2]) { return unended(dirs) > 0; }
