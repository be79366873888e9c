/*
 * Makes repeatable pseudo-random test data, one generator draw per byte, and turns arbitrary bytes
 * into printable text.
 */
#include "harness/bytes.h"

#include <cstdio>
#include <random>

namespace harness {

std::string randombytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& ch : s)
        ch = static_cast<char>(gen() & 0xff);
    return s;
}

std::string show(const std::string& bytes)
{
    std::string out;
    // Only the first 400 bytes are shown; 500 bytes end in "...(500 bytes)". Unsigned values keep
    // each escape at two digits.
    for (const unsigned char ch : bytes.substr(0, 400)) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\t') out += "\\t";
        else if (ch < 32 || ch >= 127) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            out += b;
        } else out += static_cast<char>(ch);
    }
    if (bytes.size() > 400)
        out += "...(" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace harness
