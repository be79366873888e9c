#include "front/options.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "front/settings.h"
#include "front/version.h"
#include "relay/nonblock.h"

settingsrec settings;

namespace {

constexpr int majorversion = 1;
constexpr int minorversion = 0;

char versionline[64];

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
const char optstring[] = "+b:hM:m:qS:s:vV";
#else
const char optstring[] = "b:hM:m:qS:s:vV";
#endif

// A piece size: decimal digits only (no sign, no blanks), 1 to maxpiece.
bool parsepiece(const char* text, std::uint32_t& piece)
{
    if (*text == '\0')
        return false;
    std::uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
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

} // namespace

void usage()
{
    for (const char* const* line = usagetext; *line != nullptr; ++line)
        std::fprintf(stderr, "%s\n", *line);
    std::exit(2);
}

void showversion()
{
    std::printf("%s\n", versionline);
    if (settings.verbosity != 0) {
        std::printf("%s\n", buildline.data());
        if (settings.verbosity > 1)
            std::printf("%s\n", compilerline);
    }
}

rcode options(int argc, char** argv)
{
    std::snprintf(versionline, sizeof versionline, "farvik v%d.%d", majorversion, minorversion);
    opterr = 0;

    bool help = false;
    bool version = false;
    int c = 0;
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'b':
            if (!parsepiece(optarg, settings.piece))
                usage();
            break;
        case 'h': help = true; break;
        case 'M': settings.greetsrc = optarg; break;
        case 'm': settings.greetdst = optarg; break;
        case 'q': ++settings.quiet; break;
        case 'S': settings.swallowsrc = optarg; break;
        case 's': settings.swallowdst = optarg; break;
        case 'v': ++settings.verbosity; break;
        case 'V': version = true; break;
        default: usage();
        }
    }

    if (version)
        showversion();
    if (help)
        usage();
    if (version)
        std::exit(0);

    guardmodes();
    const rcode code = setnonblock(0);
    if (code != RC_OK)
        return code;
    return setnonblock(6);
}
