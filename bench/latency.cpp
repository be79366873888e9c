// farvik-bench: latency. One byte goes through the relay and back, 0 to 7
// then 6 to 1 (in the echo wiring 6 to 1, then back through 0 to 7), many
// times over; the median and 99th percentile of the round trips are
// reported.

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <vector>

#include "bench.h"

namespace bench {

namespace {

bool readone(int fd, unsigned char want)
{
    unsigned char c = 0;
    return read(fd, &c, 1) == 1 && c == want;
}

} // namespace

rttresult pingpong(const relayspec& r, wiringkind kind, int trips)
{
    rttresult out{};
    ends e{};
    if (!launch(r, kind, e))
        return out;

    constexpr int warmup = 100;
    std::vector<double> rtts;
    rtts.reserve(static_cast<std::size_t>(trips));
    bool ok = true;
    for (int i = 0; ok && i < warmup + trips; ++i) {
        const auto ping = static_cast<unsigned char>(i);
        const auto pong = static_cast<unsigned char>(~i);
        const double t = now();
        if (kind == echo) // the driver is the echo: in at 6, out of 1, back into 0, out of 7
            ok = write(e.downw, &ping, 1) == 1 && readone(e.downr, ping) && write(e.upw, &ping, 1) == 1 &&
                 readone(e.upr, ping);
        else
            ok = write(e.upw, &ping, 1) == 1 && readone(e.upr, ping) && write(e.downw, &pong, 1) == 1 &&
                 readone(e.downr, pong);
        if (i >= warmup)
            rtts.push_back((now() - t) * 1e6);
    }
    if (!ok)
        std::fprintf(stderr, "farvik-bench: %s: ping-pong lost its byte\n", r.label);
    endwriting(e, e.upw);
    endwriting(e, e.downw);
    unsigned char c = 0;
    ok = read(e.upr, &c, 1) == 0 && read(e.downr, &c, 1) == 0 && ok;

    childresult res{};
    const bool reaped = waitrelay(res);
    closeends(e);
    out.ok = ok && reaped && relayexited(r, res);
    if (!rtts.empty()) {
        std::sort(rtts.begin(), rtts.end());
        out.medus = rtts[rtts.size() / 2];
        out.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
    out.rsskib = res.ru.ru_maxrss;
    return out;
}

} // namespace bench
