/*
 * Turns a command line into a filled settings record and a request, and carries out what comes
 * before the relay starts. parseoptions stores each option as getopt meets it and hands numeric
 * texts to the parse functions, which write their output only on success. The first refused value
 * stops the loop and leaves its reason for refused to print. showversion and initrun read the
 * global settings, so parsing has to come before them. What is printed here goes out through say.
 */
#include "front/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "front/ending.h"
#include "front/version.h"
#include "relay/capture.h"
#include "relay/modes.h"
#include "relay/pcap.h"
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
const char optstring[] = "+b:Cd:EehK:kL:l:M:m:P:p:qrS:s:t:vVw:";
#else
const char optstring[] = "b:Cd:EehK:kL:l:M:m:P:p:qrS:s:t:vVw:";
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

// Takes a char of either sign, which the library's isdigit does not allow, and depends on no
// locale.
bool isdigit(char c) { return c >= '0' && c <= '9'; }

// What each option beyond the bare usage text accepts, as its refusal says.
constexpr const char* piecerule = "the piece size is a whole number of bytes from 1 to 1048576";
constexpr const char* idlerule = "the idle limit is a number of seconds from 0.001 to 2147483.647, "
                                 "with at most three decimals";
constexpr const char* proxyrule = "the PROXY header version is 1 or 2";
constexpr const char* raterule = "the rate is a whole number of bytes per second from 1 to 1024g, "
                                 "with an optional suffix k, m or g (times 1024, 1024^2, 1024^3; either case)";
constexpr const char* keeprule = "the keep-alive time is a whole number of seconds from 1 to 32767";

// Only pointers are stored: the value stays the argument string itself, so the refusal is good as
// long as argv is.
request refuse(refusal* why, char opt, const char* value, const char* allowed)
{
    if (why != nullptr)
        *why = {opt, value, allowed};
    return request::usage;
}

// Decimal digits only from `text` to `end`, at most `max`; false for none,
// or a value past it. Leading zeros are digits like any other.
bool parsedigits(const char* text, const char* end, std::uint64_t max, std::uint64_t& value)
{
    if (text == end)
        return false;
    std::uint64_t v = 0;
    for (const char* p = text; p != end; ++p) {
        if (!isdigit(*p))
            return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        // Checked after each digit, so v is at most max before the next multiplication, and a long
        // run of digits is refused well before it could wrap 64 bits. "00012" gives 12.
        if (v > max)
            return false;
    }
    value = v;
    return true;
}

bool parsedigits(const char* text, std::uint64_t max, std::uint64_t& value)
{
    return parsedigits(text, text + std::strlen(text), max, value);
}

} // namespace

bool parsepiece(const char* text, std::uint32_t& piece)
{
    std::uint64_t value = 0;
    // parsedigits knows only an upper bound, so zero, "000" included, is refused here.
    if (!parsedigits(text, maxpiece, value) || value == 0)
        return false;
    piece = static_cast<std::uint32_t>(value);
    return true;
}

bool parseproxy(const char* text, std::int32_t& version)
{
    // An empty text fails on its first character, so text[1] is read only after a '1' or '2'.
    if ((text[0] != '1' && text[0] != '2') || text[1] != '\0')
        return false;
    version = text[0] - '0';
    return true;
}

bool parserate(const char* text, std::uint64_t& rate)
{
    const char* end = text + std::strlen(text);
    int shift = 0;
    if (end != text) {
        switch (end[-1]) {
        case 'k': case 'K': shift = 10; break;
        case 'm': case 'M': shift = 20; break;
        case 'g': case 'G': shift = 30; break;
        default: break;
        }
    }
    // The suffix is no digit and leaves the range; a lone "k" then has no digits and is refused.
    if (shift != 0)
        --end;
    std::uint64_t value = 0;
    // The limit is scaled down instead of the value up, so the shift below cannot pass maxrate:
    // "1024g" is held against 1024 and accepted, "1025g" is refused. "3k" becomes 3 << 10, or
    // 3072.
    if (!parsedigits(text, end, maxrate >> shift, value) || value == 0)
        return false;
    rate = value << shift;
    return true;
}

bool parsekeepalive(const char* text, std::uint32_t& seconds)
{
    std::uint64_t value = 0;
    if (!parsedigits(text, maxkeepalive, value) || value == 0)
        return false;
    seconds = static_cast<std::uint32_t>(value);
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
            // A fourth decimal is refused even when it is zero, as in "1.5000".
            if (fracdigits == 3)
                return false;
            frac = frac * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        if (fracdigits == 0)
            return false;
    }
    // Digits on one side of the point are enough: ".5" is 500 ms, while an empty text has none and
    // is refused.
    if (*p != '\0' || wholedigits + fracdigits == 0)
        return false;
    // Pads the decimals to milliseconds: in "1.5", frac goes 5, 50, 500, and the total is 1500.
    for (; fracdigits < 3; ++fracdigits)
        frac *= 10;
    const std::uint64_t total = whole * 1000 + frac;
    // The whole part alone may sit at its limit and the decimals still go past it, as in
    // "2147483.648"; "0.000" is caught here too.
    if (total == 0 || total > maxidlems)
        return false;
    ms = static_cast<std::uint32_t>(total);
    return true;
}

request parseoptions(int argc, char** argv, settingsrec& s, refusal* why)
{
    resetgetopt();
    opterr = 0;
    if (why != nullptr)
        *why = refusal{};
    bool help = false;
    bool version = false;
    int c = 0;
    // Values land in the record at once, so those before a refused option stay set. A repeated
    // option overwrites its earlier value, while -q and -v add to the count already there.
    while ((c = getopt(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'b':
            if (!parsepiece(optarg, s.piece))
                return refuse(why, 'b', optarg, piecerule);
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
                return refuse(why, 't', optarg, idlerule);
            break;
        case 'P':
            if (!parseproxy(optarg, s.proxysrc))
                return refuse(why, 'P', optarg, proxyrule);
            break;
        case 'p':
            if (!parseproxy(optarg, s.proxydst))
                return refuse(why, 'p', optarg, proxyrule);
            break;
        case 'L':
            if (!parserate(optarg, s.ratesrc))
                return refuse(why, 'L', optarg, raterule);
            break;
        case 'l':
            if (!parserate(optarg, s.ratedst))
                return refuse(why, 'l', optarg, raterule);
            break;
        case 'K':
            if (!parsekeepalive(optarg, s.keepalive))
                return refuse(why, 'K', optarg, keeprule);
            break;
        case 'w': s.pcap = optarg; break;
        case 'v': ++s.verbosity; break;
        case 'V': version = true; break;
        // An unknown option or a missing value leaves why->opt at 0, so main prints the usage text
        // without a refusal line.
        default: return request::usage;
        }
    }
    // Decided only after the loop, so a bad value after -h is still refused with its own line.
    if (help)
        return version ? request::versionusage : request::usage;
    return version ? request::version : request::relay;
}

void refused(const refusal& r)
{
    // A long value is cut, so that what is allowed is never cut off.
    constexpr int valuemax = 64;
    const bool cut = std::strlen(r.value) > static_cast<std::size_t>(valuemax);
    // The 160 covers all but the value: raterule, the longest rule, has 139 characters, and the
    // prefix, dots, separators, newline and terminator take 18. A longer rule needs a larger
    // buffer.
    char line[160 + valuemax];
    const int n = std::snprintf(line, sizeof line, "farvik: -%c %.*s%s: %s\n", r.opt, valuemax, r.value,
                                cut ? "..." : "", r.allowed);
    // snprintf returns the length it wanted, which may exceed the buffer, so the count is capped
    // at what was stored.
    if (n > 0)
        say(STDERR_FILENO, line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

void usage()
{
    // The lines are gathered for a single say. Together they must stay under 512 bytes, since len
    // grows by the wanted length, not the stored one.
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
        // squeeze fills the rest of its array with zeros, so the data ends like a C string.
        len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s\n", buildline.data());
        if (settings.verbosity > 1)
            len += std::snprintf(text + len, sizeof text - static_cast<std::size_t>(len), "%s\n", compilerline);
    }
    return say(STDOUT_FILENO, text, static_cast<std::size_t>(len));
}

result initrun()
{
    // Both files open first, so a failure here returns before signals are guarded or a
    // descriptor's mode is changed.
    if (const result r = captureopen(settings.capture); !succeeded(r))
        return r;
    if (const result r = pcapopen(settings.pcap); !succeeded(r))
        return r;
    guardsignals();
    // If 6 fails, 0 has already been switched; main passes the failure to endrun, which gives the
    // modes back.
    for (const std::int32_t fd : {0, 6})
        if (const rcode code = setnonblock(fd); code != RC_OK)
            return fail(code);
    return ok;
}
