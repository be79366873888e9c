#ifndef FARVIK_FRONT_RESULT_H
#define FARVIK_FRONT_RESULT_H

#include <cstdint>

// A result code: 0 is success, 1 to 12 name one failure each, anything
// above 12 is reported as 10.
using rcode = std::uint32_t;

enum : rcode {
    RC_OK = 0,
    RC_NOMEM = 1,
    RC_USAGE = 2,
    RC_READ = 3,
    RC_WRITE = 4,
    RC_SELECT = 5,
    RC_EOF = 6,
    RC_GETFL = 7,
    RC_SETFL = 8,
    RC_NOMATCH = 9,
    RC_INTERNAL = 10,
    RC_TIMEOUT = 11,
    RC_CAPTURE = 12,
    RC_LAST = RC_CAPTURE,
};

// Formats the message of `code` (10 for any code above 12) into the one static message
// buffer and returns it. Flagged codes carry strerror(errno) as errno stands
// now. The next call overwrites the buffer.
const char* errtext(rcode code);

// Writes "farvik error: <phase>: <errtext(code)>" and a newline to standard
// error; returns the code as reported (10 for any code above 12).
rcode errreport(const char* phase, rcode code);

// What the message of a timeout (11) adds after "timed out": the wait that
// ran out, in a few words. Copied; the first note counts, as the first wait
// to run out ends the run. An empty note clears it.
void notetimeout(const char* detail);

// The close phase: no work, always 0.
rcode finish();

#endif
