// farvik-bench: the command line, and where socat is found.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

// Reads a decimal number and scales it by the one character after it, in powers of 1024: "64k"
// gives 64 * 1024 = 65536, "2g" gives 2 * 1024 * mib = 2147483648. Text without leading digits
// gives 0, which parseargs turns down.
std::uint64_t parsebytes(const char* s)
{
    char* end = nullptr;
    std::uint64_t v = std::strtoull(s, &end, 10);
    switch (*end) {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= mib; break;
    case 'g': case 'G': v *= 1024 * mib; break;
    default: break;
    }
    return v;
}

// Unlike parsebytes this takes no suffix: "5x" stops at the x and gives -1, which is below the
// lowest value parseargs accepts for any count.
long parsecount(const char* s)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return *end == '\0' ? v : -1;
}

} // namespace

// Returns 2 rather than exiting, so that the caller can hand it on as the exit status.
int usage()
{
    std::fprintf(stderr,
                 "usage: farvik-bench [-n bytes] [-B bytes] [-C bytes] [-r rounds] [-p round-trips]\n"
                 "                    [-s start-ups] [-a requests] [-f farvik] [-F earlier-farvik]\n"
                 "                    [-m minimal-relay] [-x socat | -X] [-K] [-u]\n"
                 "                    [-w socketpairs|pipes|one-way|echo|tcp|tcp2pipe|tcp2tcp|pipe2tcp|capture|rate|pcap ...]\n"
                 "  -n  bytes sent each way per run in the everyday wirings (default 128 MiB;\n"
                 "      suffix k, m or g)\n"
                 "  -B  bytes sent one way per run in tcp2pipe, tcp2tcp, pipe2tcp and the uncapped\n"
                 "      and high-capped runs of rate (default 1 GiB)\n"
                 "  -C  bytes sent each way per run in the capture and pcap wirings (default 256 MiB)\n"
                 "  -a  two-write answers timed per relay (default 200; 0 leaves them out)\n"
                 "  -F  an earlier farvik, run beside this one and held to\n"
                 "  -X  leave socat out\n"
                 "  -K  check every byte in the bulk wirings, not each read's head and tail\n"
                 "  -u  do not pin the relay and the driver to CPUs of their own\n"
                 "  -w  run only this wiring (repeatable)\n");
    return 2;
}

// Overwrites only the fields whose options are given, so cfg must arrive holding the defaults.
// False means the caller should show the usage; -h gets there too, through the default case.
bool parseargs(int argc, char** argv, config& cfg)
{
    int c = 0;
    while ((c = getopt(argc, argv, "n:B:C:r:p:s:a:f:F:m:x:XKuw:h")) != -1) {
        switch (c) {
        case 'n': cfg.bytes = parsebytes(optarg); break;
        case 'B': cfg.bulkbytes = parsebytes(optarg); break;
        case 'C': cfg.capturebytes = parsebytes(optarg); break;
        case 'F': cfg.earlier = optarg; break;
        case 'K': cfg.fullcheck = true; break;
        case 'r': cfg.rounds = static_cast<int>(parsecount(optarg)); break;
        case 'p': cfg.trips = static_cast<int>(parsecount(optarg)); break;
        case 's': cfg.starts = static_cast<int>(parsecount(optarg)); break;
        case 'a': cfg.requests = static_cast<int>(parsecount(optarg)); break;
        case 'f': cfg.farvik = optarg; break;
        case 'm': cfg.minrelay = optarg; break;
        case 'x': cfg.socat = optarg; break;
        case 'X': cfg.nosocat = true; break;
        case 'u': cfg.pin = false; break;
        case 'w': {
            int w = 0;
            while (w < nwirings && std::strcmp(optarg, wirings[w].label) != 0)
                ++w;
            if (w == nwirings)
                return false;
            // The bit is the label's index in wirings, so the third label sets 1 << 2 = 4.
            // Repeated options add up, and naming a wiring twice changes nothing.
            cfg.wirings |= 1U << w;
            break;
        }
        default: return false;
        }
    }
    // No -w means all of them: with three wirings the mask would be (1 << 3) - 1 = 7.
    if (cfg.wirings == 0)
        cfg.wirings = (1U << nwirings) - 1;
    // Done after the loop so that -X wins over -x in either order.
    if (cfg.nosocat)
        cfg.socat = nullptr;
    // Only requests may be 0, which leaves the answers out.
    return cfg.bytes != 0 && cfg.bulkbytes != 0 && cfg.capturebytes != 0 && cfg.rounds >= 1 && cfg.trips >= 1 && cfg.starts >= 1 && cfg.requests >= 0;
}

// The result points into a static buffer: it outlives the call, but another call overwrites it.
const char* findsocat()
{
    static char path[1024];
    const char* env = std::getenv("PATH");
    if (env == nullptr)
        return nullptr;
    while (*env != '\0') {
        const std::size_t len = std::strcspn(env, ":");
        std::snprintf(path, sizeof path, "%.*s/socat", static_cast<int>(len), env);
        // An empty PATH entry is skipped, not taken as the current directory.
        if (len != 0 && access(path, X_OK) == 0)
            return path;
        // For "/usr/bin:/bin", len is 8, which lands on the colon; stepping over it starts the
        // next pass at "/bin". After the last entry env rests on the terminator and the loop ends.
        env += len;
        if (*env == ':')
            ++env;
    }
    return nullptr;
}

} // namespace bench
