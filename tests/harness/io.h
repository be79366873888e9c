#ifndef FARVIK_TESTS_HARNESS_IO_H
#define FARVIK_TESTS_HARNESS_IO_H

// Writing to and reading from one of our ends, each bounded by a deadline so
// that a relay that hangs fails its test instead of stopping the suite.

#include <cstddef>
#include <string>

namespace harness {

// Writes all bytes to fd, waiting for room up to deadline_ms. Returns false
// on a write error or timeout.
bool send(int fd, const std::string& bytes, int deadline_ms = 5000);

// Reads until EOF, or until deadline_ms has passed; `eof` tells which.
std::string readall(int fd, int deadline_ms = 5000, bool* eof = nullptr);

// Reads exactly n bytes unless EOF or the deadline comes first.
std::string readn(int fd, std::size_t n, int deadline_ms = 5000);

// Reads until `needle` has been seen (returns all read so far, including
// what followed it in the same read), EOF or the deadline.
std::string readuntil(int fd, const std::string& needle, int deadline_ms = 5000);

// True when nothing is readable on fd within ms (EOF counts as readable).
bool quiet(int fd, int ms);

} // namespace harness

#endif
