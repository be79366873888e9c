#ifndef FARVIK_TESTS_OPTIONMODEL_H
#define FARVIK_TESTS_OPTIONMODEL_H

// farvik's option rules as one model, written from the manual and not from
// getopt, that the fuzz target holds parseoptions to and the command-line
// suite holds the binary to:
// - the options end after "--", at a lone "-" and at the first argument
//   that does not begin with '-'; everything from there on is an operand;
// - letters cluster; the letters that take a value (b d K L l M m P p S s t
//   w) take the rest of their word, or else the whole next word, whatever it
//   holds; a later value replaces an earlier one;
// - the letters that take none are C E e h k q r V v; any other letter, a
//   value missing at the end, or a bad value of -b, -t, -P, -p, -L, -l or -K
//   ends the parse as usage, whatever came before; a bad value, and only a
//   bad value, is refused with a line that names its option and its text;
// - -b: decimal digits only, leading zeros allowed, a value of 1 to 1048576;
// - -t: seconds as digits with a point and one to three decimals, or either
//   part alone ("30", ".5"), a value of 0.001 to 2147483.647;
// - -P, -p: "1" or "2", nothing else;
// - -L, -l: decimal digits (leading zeros allowed) and at most one suffix k,
//   m or g in either case (times 1024, 1024^2, 1024^3), a value of 1 byte to
//   1024g per second;
// - -K: decimal digits only, leading zeros allowed, 1 to 32767 seconds;
// - -h asks for usage, -V for the version lines, both for the version lines
//   and then usage.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace optionmodel {

inline constexpr std::uint32_t defaultpiece = 512;
inline constexpr std::uint32_t maxpiece = 1048576;
inline constexpr std::uint64_t maxidlems = 2147483647;
inline constexpr std::uint64_t maxrate = 1099511627776;  // 1024g
inline constexpr std::uint32_t maxkeepalive = 32767;

enum class ask { relay, usage, version, versionusage };

// What one command line asks for, and the values it sets. A text points
// into argv; null when its option is not given.
struct line {
    ask r = ask::relay;
    int verbosity = 0;                   // -v
    int quiet = 0;                       // -q
    bool traceerr = false;               // -E
    bool endfirst = false;               // -e
    bool keepopen = false;               // -k
    bool crlf = false;                   // -C
    bool summary = false;                // -r
    std::uint32_t piece = defaultpiece;  // -b
    std::uint32_t idlems = 0;            // -t; 0 without
    const char* greetsrc = nullptr;      // -M
    const char* greetdst = nullptr;      // -m
    const char* swallowsrc = nullptr;    // -S
    const char* swallowdst = nullptr;    // -s
    const char* capture = nullptr;       // -d
    int proxysrc = 0;                    // -P; 0 without
    int proxydst = 0;                    // -p
    std::uint64_t ratesrc = 0;           // -L; 0 without
    std::uint64_t ratedst = 0;           // -l
    std::uint32_t keepalive = 0;         // -K; 0 without
    const char* pcap = nullptr;          // -w
    int operand = 1;                     // index of the first operand; argc when none
    // A usage outcome for a bad value: its option's letter and the text
    // refused (pointing into argv); 0 and null for any other outcome.
    char refused = 0;
    const char* refusedvalue = nullptr;
};

inline bool alldigits(const char* p, const char* end)
{
    for (; p != end; ++p)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// The value of a run of digits; it saturates, so that any length of digits
// compares right against the limits.
inline std::uint64_t digitsvalue(const char* p, const char* end)
{
    std::uint64_t v = 0;
    for (; p != end; ++p)
        v = v > 1000000000000000ULL ? v : v * 10 + static_cast<std::uint64_t>(*p - '0');
    return v;
}

// -b's text: true, with the piece size, when the rules accept it.
inline bool piecevalue(const char* t, std::uint32_t& piece)
{
    const char* end = t + std::strlen(t);
    if (end == t || !alldigits(t, end))
        return false;
    const std::uint64_t v = digitsvalue(t, end);
    if (v < 1 || v > maxpiece)
        return false;
    piece = static_cast<std::uint32_t>(v);
    return true;
}

// -t's text: true, with the limit in milliseconds, when the rules accept it.
inline bool idlevalue(const char* t, std::uint32_t& ms)
{
    const char* end = t + std::strlen(t);
    const char* point = static_cast<const char*>(std::memchr(t, '.', static_cast<std::size_t>(end - t)));
    const char* wholeend = point != nullptr ? point : end;
    if (!alldigits(t, wholeend))
        return false;
    std::uint64_t frac = 0;
    if (point != nullptr) {
        const char* f = point + 1;
        const auto n = end - f;
        if (n < 1 || n > 3 || !alldigits(f, end))
            return false;
        frac = digitsvalue(f, end);
        for (auto k = n; k < 3; ++k)
            frac *= 10;
    } else if (wholeend == t) {
        return false;
    }
    const std::uint64_t whole = digitsvalue(t, wholeend);
    if (whole > maxidlems)
        return false;
    const std::uint64_t total = whole * 1000 + frac;
    if (total < 1 || total > maxidlems)
        return false;
    ms = static_cast<std::uint32_t>(total);
    return true;
}

// -P's or -p's text: true, with the version, when the rules accept it.
inline bool proxyvalue(const char* t, int& version)
{
    if (std::strcmp(t, "1") != 0 && std::strcmp(t, "2") != 0)
        return false;
    version = t[0] - '0';
    return true;
}

// -L's or -l's text: true, with bytes per second, when the rules accept it.
inline bool ratevalue(const char* t, std::uint64_t& rate)
{
    const char* end = t + std::strlen(t);
    std::uint64_t unit = 1;
    if (end != t) {
        switch (end[-1]) {
        case 'k': case 'K': unit = 1024; break;
        case 'm': case 'M': unit = 1024 * 1024; break;
        case 'g': case 'G': unit = 1024 * 1024 * 1024; break;
        default: break;
        }
    }
    if (unit != 1)
        --end;
    if (end == t || !alldigits(t, end))
        return false;
    const std::uint64_t v = digitsvalue(t, end);
    if (v < 1 || v > maxrate / unit)
        return false;
    rate = v * unit;
    return true;
}

// -K's text: true, with the seconds, when the rules accept it.
inline bool keepvalue(const char* t, std::uint32_t& seconds)
{
    const char* end = t + std::strlen(t);
    if (end == t || !alldigits(t, end))
        return false;
    const std::uint64_t v = digitsvalue(t, end);
    if (v < 1 || v > maxkeepalive)
        return false;
    seconds = static_cast<std::uint32_t>(v);
    return true;
}

// The model's reading of argv[1] to argv[argc - 1]. After a usage outcome
// the values are those set before the parse stopped.
inline line parse(int argc, const char* const* argv)
{
    line o;
    bool help = false;
    bool version = false;
    int i = 1;
    for (; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--") == 0) {
            ++i;
            break;
        }
        if (a[0] != '-' || a[1] == '\0')
            break;
        for (const char* p = a + 1; *p != '\0'; ++p) {
            const char c = *p;
            switch (c) {
            case 'C': o.crlf = true; continue;
            case 'E': o.traceerr = true; continue;
            case 'e': o.endfirst = true; continue;
            case 'h': help = true; continue;
            case 'k': o.keepopen = true; continue;
            case 'q': ++o.quiet; continue;
            case 'r': o.summary = true; continue;
            case 'V': version = true; continue;
            case 'v': ++o.verbosity; continue;
            default: break;
            }
            if (std::strchr("bdKLlMmPpSstw", c) == nullptr) {
                o.r = ask::usage;
                return o;
            }
            const char* v = p + 1;
            if (*v == '\0') {
                if (i + 1 >= argc) {
                    o.r = ask::usage;
                    return o;
                }
                v = argv[++i];
            }
            bool good = true;
            switch (c) {
            case 'b': good = piecevalue(v, o.piece); break;
            case 't': good = idlevalue(v, o.idlems); break;
            case 'P': good = proxyvalue(v, o.proxysrc); break;
            case 'p': good = proxyvalue(v, o.proxydst); break;
            case 'L': good = ratevalue(v, o.ratesrc); break;
            case 'l': good = ratevalue(v, o.ratedst); break;
            case 'K': good = keepvalue(v, o.keepalive); break;
            case 'w': o.pcap = v; break;
            case 'd': o.capture = v; break;
            case 'M': o.greetsrc = v; break;
            case 'm': o.greetdst = v; break;
            case 'S': o.swallowsrc = v; break;
            default: o.swallowdst = v; break;
            }
            if (!good) {
                o.r = ask::usage;
                o.refused = c;
                o.refusedvalue = v;
                return o;
            }
            break;
        }
    }
    o.operand = i;
    if (help)
        o.r = version ? ask::versionusage : ask::usage;
    else if (version)
        o.r = ask::version;
    return o;
}

} // namespace optionmodel

#endif
