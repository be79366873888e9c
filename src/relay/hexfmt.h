#ifndef FARVIK_RELAY_HEXFMT_H
#define FARVIK_RELAY_HEXFMT_H

#include <cstddef>
#include <cstdint>
#include <ctime>

// The lines of a capture, as `hexdump -C` prints bytes: the offset in at
// least 8 lowercase hex digits (more once it passes 0xffffffff, as hexdump
// does), two blanks, up to 16 hex pairs each followed by a blank with one
// more blank after the 8th, blanks up to the text column, " |", the bytes
// 0x20-0x7e as they are and others as '.', "|" and a newline. No '*' lines
// and no final offset line. Nothing here touches the heap or stdio.

// The longest line: a 16-digit offset and 16 bytes.
inline constexpr std::size_t hexlinemax = 16 + 2 + 50 + 1 + 16 + 2;

// Room that hexlines needs for `len` bytes at any offset.
constexpr std::size_t hexroom(std::size_t len) { return (len + 15) / 16 * hexlinemax; }

// Formats `len` bytes at `p` into `out` (hexroom(len) bytes of room) as
// lines of 16 bytes, the first starting at `p[0]`, whose offset is `offset`;
// the last line holds what is left. Returns the bytes written.
std::size_t hexlines(char* out, const unsigned char* p, std::size_t len, std::uint64_t offset);

// The room a header needs beside its channel's name.
inline constexpr std::size_t hexheaderroom = 64;

// Writes the header of a record into `out`:
//   "# YYYY-MM-DDTHH:MM:SS.uuuuuuZ CHANNEL LEN\n"
// with `when` (CLOCK_REALTIME) in UTC, microseconds cut, not rounded; a year
// outside 0-9999 gets its sign and digits as they are. Returns the bytes
// written, or 0 with nothing written when `room` is too small for it
// (hexheaderroom + strlen(channel) is always enough).
std::size_t hexheader(char* out, std::size_t room, const timespec& when, const char* channel, std::size_t len);

#endif
