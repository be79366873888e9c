#ifndef FARVIK_FRONT_SETTINGS_H
#define FARVIK_FRONT_SETTINGS_H

#include <cstdint>

// Option values, written only while the command line is parsed and read,
// never changed, afterwards. A text is the argument string itself, null when
// its option was not given; an empty text is present.
struct settingsrec {
    std::int32_t verbosity;  // count of -v
    std::int32_t quiet;      // count of -q; trace lines only below 2
    const char* greetsrc;    // -M: written to descriptor 1 before relaying
    const char* greetdst;    // -m: written to descriptor 7
    const char* swallowsrc;  // -S: must arrive first on descriptor 0
    const char* swallowdst;  // -s: must arrive first on descriptor 6
};

extern settingsrec settings;

#endif
