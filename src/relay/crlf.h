#ifndef FARVIK_RELAY_CRLF_H
#define FARVIK_RELAY_CRLF_H

#include <cstddef>

// Line ends toward the peer with -C: every LF that does not directly follow
// a CR in the stream is written as CR LF; every other byte is unchanged.

// Converts one piece of a stream: `len` bytes at `in` into `out`, which has
// room for 2 * len bytes and does not overlap `in`. `lastcr` says whether
// the stream's byte before this piece was a CR (false before its first) and
// is updated to say the same for the piece's last byte; a direction keeps it
// from piece to piece. Returns the bytes written, len to 2 * len.
std::size_t tocrlf(char* out, const char* in, std::size_t len, bool& lastcr);

#endif
