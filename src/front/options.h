#ifndef FARVIK_FRONT_OPTIONS_H
#define FARVIK_FRONT_OPTIONS_H

#include "base/result.h"
#include "base/settings.h"

// What a command line asks for: the relay; the version lines (-V); the usage
// text (-h, or a bad command line, whatever came before it); both (-V -h).
enum class request { relay, version, usage, versionusage };

// Parses argv into `s` with getopt (options end at the first operand) and
// says what it asks for. Prints nothing and never ends the process. On
// return optind indexes the first operand (for usage, where parsing
// stopped). Resets getopt first, so that it can be called again.
request parseoptions(int argc, char** argv, settingsrec& s);

// A -t argument: decimal seconds with at most three digits after a point,
// 0.001 to 2147483.647, nothing else (no sign, blank, suffix or exponent).
// Sets `ms` and returns true, or returns false and leaves `ms` alone.
bool parseidle(const char* text, std::uint32_t& ms);

// A -b argument: decimal digits only, 1 to maxpiece.
bool parsepiece(const char* text, std::uint32_t& piece);

// Writes the usage text to standard error.
void usage();

// Writes the version line, and with -v the build line, with -vv the
// compiler line too, to standard output. ok, or why they could not be
// written (4 with its errno).
result showversion();

// The init phase once the command line is accepted: opens the capture file
// of -d, guards the ending signals, then makes descriptor 0, then 6,
// non-blocking. ok, or the first failure (12, 7 or 8, with its errno).
result initrun();

#endif
