#ifndef FARVIK_BASE_RESULT_H
#define FARVIK_BASE_RESULT_H

#include <cstddef>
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
    // Not a row of the table: an ending signal ended the run. main gives
    // the modes back and dies by it; it is never reported.
    RC_SIGNAL = 0x100,
};

// How an operation ended: its code, and what the report needs to say why,
// taken where it happened and carried up to main.
struct result {
    rcode code;          // RC_OK on success
    int err;             // errno of the failed call, for the flagged codes
    int sig;             // RC_SIGNAL: the signal
    std::uint32_t rd;    // RC_TIMEOUT: the descriptors the wait was to read
    std::uint32_t wr;    //   and to write, one bit each (bit n: descriptor n)
    std::uint32_t ack;   //   and for the peers of those to acknowledge what
                         //   they were sent
};

inline constexpr result ok{RC_OK, 0, 0, 0, 0, 0};

inline bool succeeded(const result& r) { return r.code == RC_OK; }

// A failure with errno as the failed call left it.
result fail(rcode code);

// A failure with a given error number (0 for codes that carry none).
result failwith(rcode code, int err);

// The run was ended by `sig`.
result endedby(int sig);

// Nothing moved for the idle limit while waiting to read the descriptors
// of `rd` and to write those of `wr`.
result timedout(std::uint32_t rd, std::uint32_t wr);

// Nothing moved for the idle limit while waiting for the peers of the TCP
// outputs of `ack` to acknowledge what farvik had sent them.
result ackstimedout(std::uint32_t ack);

// The code as reported: 10 for any code above 12.
rcode clampcode(rcode code);

// Formats `ms` as the seconds of a limit into `out`: "2.5", "1", "0.001",
// as it was given, at most three decimals.
void seconds(char* out, std::size_t size, std::uint32_t ms);

// Formats the message of `code` into the one static message buffer and
// returns it; flagged codes carry strerror(err). The next call of errtext
// or message overwrites the buffer.
const char* errtext(rcode code, int err);

// The message of `r`; a timeout says which wait ran out, with the limit
// `limitms` in seconds ("timed out: nothing moved for 2.5 s, waiting to read
// 6 and to write 1"; "..., waiting for the peer to acknowledge what was sent
// on 7").
const char* message(const result& r, std::uint32_t limitms);

// Formats "farvik error: <phase>: <message>\n" into `out` (at most `size`
// bytes, NUL included); returns its length.
std::size_t reportline(char* out, std::size_t size, const char* phase, const result& r, std::uint32_t limitms);

#endif
