// farvik-bench: the command line, and where socat is found.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench.h"

namespace bench {

namespace {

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

long parsecount(const char* s)
{
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    return *end == '\0' ? v : -1;
}

} // namespace

int usage()
{
    std::fprintf(stderr,
                 "usage: farvik-bench [-n bytes] [-r rounds] [-p round-trips] [-s start-ups]\n"
                 "                    [-a requests] [-f farvik] [-m minimal-relay] [-x socat | -X] [-u]\n"
                 "                    [-w socketpairs|pipes|one-way|echo|tcp ...]\n"
                 "  -n  bytes sent each way per run (default 128 MiB; suffix k, m or g)\n"
                 "  -a  two-write answers timed per relay (default 200; 0 leaves them out)\n"
                 "  -X  leave socat out\n"
                 "  -u  do not pin the relay and the driver to CPUs of their own\n"
                 "  -w  run only this wiring (repeatable)\n");
    return 2;
}

bool parseargs(int argc, char** argv, config& cfg)
{
    int c = 0;
    while ((c = getopt(argc, argv, "n:r:p:s:a:f:m:x:Xuw:h")) != -1) {
        switch (c) {
        case 'n': cfg.bytes = parsebytes(optarg); break;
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
            cfg.wirings |= 1U << w;
            break;
        }
        default: return false;
        }
    }
    if (cfg.wirings == 0)
        cfg.wirings = (1U << nwirings) - 1;
    if (cfg.nosocat)
        cfg.socat = nullptr;
    return cfg.bytes != 0 && cfg.rounds >= 1 && cfg.trips >= 1 && cfg.starts >= 1 && cfg.requests >= 0;
}

const char* findsocat()
{
    static char path[1024];
    const char* env = std::getenv("PATH");
    if (env == nullptr)
        return nullptr;
    while (*env != '\0') {
        const std::size_t len = std::strcspn(env, ":");
        std::snprintf(path, sizeof path, "%.*s/socat", static_cast<int>(len), env);
        if (len != 0 && access(path, X_OK) == 0)
            return path;
        env += len;
        if (*env == ':')
            ++env;
    }
    return nullptr;
}

} // namespace bench
