#ifndef FARVIK_TESTS_HARNESS_BYTES_H
#define FARVIK_TESTS_HARNESS_BYTES_H

// Bytes to relay, and bytes as a failure message shows them.

#include <cstddef>
#include <string>

namespace harness {

// Random bytes from a seeded generator: the same seed, the same bytes.
std::string randombytes(std::size_t n, unsigned seed);

// Prints bytes readably for failure messages (escapes, length-limited).
std::string show(const std::string& bytes);

} // namespace harness

#endif
