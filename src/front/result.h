#ifndef FARVIK_FRONT_RESULT_H
#define FARVIK_FRONT_RESULT_H

#include <cstdint>

// A result code: 0 is success, 1 to 10 name one failure each, anything
// above 10 is reported as 10.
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
};

// Formats the message of `code` (clamped to 10) into the one static message
// buffer and returns it. Flagged codes carry strerror(errno) as errno stands
// now. The next call overwrites the buffer.
const char* errtext(rcode code);

// Writes "farvik error: <phase>: <errtext(code)>" and a newline to standard
// error; returns the code clamped to 10.
rcode errreport(const char* phase, rcode code);

// The close phase: no work, always 0.
rcode finish();

#endif
