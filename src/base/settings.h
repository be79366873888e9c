#ifndef FARVIK_BASE_SETTINGS_H
#define FARVIK_BASE_SETTINGS_H

#include <cstdint>

// The piece size: the most bytes read from an input at once.
inline constexpr std::uint32_t defaultpiece = 512;
inline constexpr std::uint32_t maxpiece = 1048576;

// The idle limit, in milliseconds: -t takes 0.001 to 2147483.647 seconds.
inline constexpr std::uint32_t maxidlems = 2147483647;

// -L and -l take at most 1024g bytes per second; -K at most 32767 seconds.
inline constexpr std::uint64_t maxrate = std::uint64_t{1} << 40;
inline constexpr std::uint32_t maxkeepalive = 32767;

// Option values, written only while the command line is parsed and read,
// never changed, afterwards. A text is the argument string itself, null when
// its option was not given; an empty text is present.
struct settingsrec {
    std::int32_t verbosity = 0;        // count of -v
    std::int32_t quiet = 0;            // count of -q; trace lines only below 2
    const char* greetsrc = nullptr;    // -M: written to descriptor 1 before relaying
    const char* greetdst = nullptr;    // -m: written to descriptor 7
    const char* swallowsrc = nullptr;  // -S: must arrive first on descriptor 0
    const char* swallowdst = nullptr;  // -s: must arrive first on descriptor 6
    std::uint32_t piece = defaultpiece;  // -b: the piece size
    std::uint32_t idlems = 0;          // -t: stop when nothing moved this long; 0: never
    bool traceerr = false;             // -E: trace lines on descriptor 2
    bool endfirst = false;             // -e: the first input's end ends the run
    bool keepopen = false;             // -k: an input's end is not passed on to its output
    bool crlf = false;                 // -C: LF toward 7 becomes CR LF
    bool summary = false;              // -r: one summary line on 2 at the end
    const char* capture = nullptr;     // -d: file for a hex capture of what passes
    std::int32_t proxysrc = 0;         // -P: PROXY header version (1, 2) toward 1 about 6; 0: none
    std::int32_t proxydst = 0;         // -p: PROXY header version toward 7 about 0; 0: none
    std::uint64_t ratesrc = 0;         // -L: bytes per second written to 1; 0: no cap
    std::uint64_t ratedst = 0;         // -l: bytes per second written to 7; 0: no cap
    std::uint32_t keepalive = 0;       // -K: TCP keep-alive idle seconds on 0, 1, 6, 7; 0: untouched
    const char* pcap = nullptr;        // -w: file for a pcap capture of the connection on 6/7
};

extern settingsrec settings;

#endif
