#ifndef FARVIK_TESTS_CRLFMODEL_H
#define FARVIK_TESTS_CRLFMODEL_H

// The -C rule, byte by byte: an LF whose byte before it in the stream is not
// a CR gets one. What farvik writes toward 7 is held against it.

#include <string>

namespace crlfmodel {

inline std::string converted(const std::string& in)
{
    std::string out;
    char before = '\0';
    for (const char c : in) {
        if (c == '\n' && before != '\r')
            out += '\r';
        out += c;
        before = c;
    }
    return out;
}

} // namespace crlfmodel

#endif
