#include "front/options.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "front/ending.h"
#include "front/version.h"
#include "relay/capture.h"
#include "relay/modes.h"
#include "relay/signals.h"

namespace {

// From the build's one version number.
constexpr int majorversion = FARVIK_VERSION_MAJOR;
constexpr int minorversion = FARVIK_VERSION_MINOR;

const char* const usagetext[] = {
    "usage: farvik [-hqVv]",
    "\t-h\tprint this help text and exit;",
    "\t-q\tquiet operation; multiple -q's make it even more quiet;",
    "\t-V\tprint version information and exit;",
    "\t-v\tverbose operation; multiple -v's increase verbosity level.",
    nullptr,
};

// glibc permutes arguments unless the option string starts with '+'; other
// libcs follow POSIX already and would take '+' for an option letter.
#ifdef __GLIBC__
const char optstring[] = "+b:Cd:EehkM:m:qrS:s:t:vV";
#else
const char optstring[] = "b:Cd:EehkM:m:qrS:s:t:vV";
#endif

// glibc starts over, scanning state included, at optind 0; the BSDs need
// optreset for the same.
void resetgetopt()
{
#ifdef __GLIBC__
    optind = 0;
#else
    optind = 1;
#if defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__) || defined(__APPLE__)
    optreset = 1;
#endif
#endif
}

bool isdigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool parsepiece(const char* text, std::uint32_t& piece)
{
    if (*text == '\0')
        return false;
    std::uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (!isdigit(*p))
            return false;
        value = value * 10 + static_cast<std::uint32_t>(*p - '0');
        if (value > maxpiece)
            return false;
    }
    if (value == 0)
        return false;
    piece = value;
    return true;
}

bool parseidle(const char* text, std::uint32_t& ms)
{
    constexpr std::uint64_t maxwhole = maxidlems / 1000;
    const char* p = text;
    std::uint64_t whole = 0;
    int wholedigits = 0;
    for (; isdigit(*p); ++p, ++wholedigits) {
        whole = whole * 10 + static_cast<std::uint64_t>(*p - '0');
        if (whole > maxwhole)
            return false;
    }
    std::uint64_t frac = 0;
    int fracdigits = 0;
    if (*p == '.') {
        // A point promises decimals: "5." is as wrong as "5s".
        for (++p; isdigit(*p); ++p, ++fracdigits) {
            if (fracdigits == 3)
                return false;
            frac = frac * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        if (fracdigits == 0)
            return false;
    }
    if (*p != '\0' || wholedigits + fracdigits == 0)
        return false;
    for (; fracdigits < 3; ++fracdigits)
        frac *= 10;
    const std::uint64_t total = whole * 1000 + frac;
    if (total == 0 || total > maxidlems)
        return false;
    ms = static_cast<std::uint32_t>(total);
    return true;
}

request parseoptions(int argc, char** argv, settingsrec& s)
{
    resetgetopt();
    opterr = 0;
    bool help = false;
    bool version = false;
    int c = 0;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'b':
            if (!parsepiece(optarg, s.piece))
                return request::usage;
            break;
        case 'C': s.crlf = true; break;
        case 'd': s.capture = optarg; break;
        case 'E': s.traceerr = true; break;
        case 'e': s.endfirst = true; break;
        case 'h': help = true; break;
        case 'k': s.keepopen = true; break;
        case 'M': s.greetsrc = optarg; break;
        case 'm': s.greetdst = optarg; break;
        case 'q': ++s.quiet; break;
        case 'r': s.summary = true; break;
        case 'S': s.swallowsrc = optarg; break;
        case 's': s.swallowdst = optarg; break;
        case 't':
            if (!parseidle(optarg, s.idlems))
                return request::usage;
            break;
        case 'v': ++s.verbosity; break;
        case 'V': version = true; break;
        default: return request::usage;
        }
    }
    if (help)
        return version ? request::versionusage : request::usage;
    return version ? request::version : request::relay;
}

void usage()
{
    char text[512];
    std::size_t len = 0;
    for (const char* const* line = usagetext; *line != nullptr; ++line) {
        const int n = std::snprintf(text + len, sizeof text - len, "%s\n", *line);
        if (n > 0)
            len += static_cast<std::size_t>(n);
    }
    say(STDERR_FILENO, text, len);
}

result showversion()
{
    char text[512];
    int len = std::snprintf(text, sizeof text, "farvik v%d.%d\n", majorversion, minorversion);
    if (settings.verbosity != 0) {
        len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s\n", buildline.data());
        if (settings.verbosity > 1)
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s\n", compilerline);
    }
    return say(STDOUT_FILENO, text, static_cast<std::size_t>(len));
}

result initrun()
{
    if (const result r = captureopen(settings.capture); !succeeded(r))
        return r;
    guardsignals();
    for (const std::int32_t fd : {0, 6})
        if (const rcode code = setnonblock(fd); code != RC_OK)
            return fail(code);
    return ok;
}
