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
// `why`, when given, says which value was refused (see refusal).
struct refusal;
request parseoptions(int argc, char** argv, settingsrec& s, refusal* why = nullptr);

// Why parseoptions asked for the usage text, for the line printed before
// it: the option whose value it refused, the text given and what is
// allowed; `opt` is 0 when the usage has another cause (an unknown option,
// a missing value, -h, a relay or version request, or a bad value of an
// option whose refusal has no line of its own).
struct refusal {
    char opt = 0;
    const char* value = nullptr;
    const char* allowed = nullptr;
};

// Writes "farvik: -b abc: <what is allowed>" on standard error; a value
// longer than 64 bytes is shown as its first 64 and "...".
void refused(const refusal& r);

// A -t argument: decimal seconds with at most three digits after a point,
// 0.001 to 2147483.647, nothing else (no sign, blank, suffix or exponent).
// Sets `ms` and returns true, or returns false and leaves `ms` alone.
bool parseidle(const char* text, std::uint32_t& ms);

// A -b argument: decimal digits only, 1 to maxpiece.
bool parsepiece(const char* text, std::uint32_t& piece);

// A -P or -p argument: "1" or "2".
bool parseproxy(const char* text, std::int32_t& version);

// A -L or -l argument: decimal digits with an optional suffix k, m or g in
// either case (times 1024, 1024^2, 1024^3), bytes per second from 1 to
// maxrate.
bool parserate(const char* text, std::uint64_t& rate);

// A -K argument: decimal digits only, whole seconds from 1 to maxkeepalive.
bool parsekeepalive(const char* text, std::uint32_t& seconds);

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
