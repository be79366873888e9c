#ifndef FARVIK_TESTS_HEXMODEL_H
#define FARVIK_TESTS_HEXMODEL_H

// The capture's text as a reader of hexdump -C knows it, written from its
// rules with plain printf and the C library's calendar, to hold the fast
// formatter against.

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace hexmodel {

// One record's lines: `bytes` from their first, at `offset`. Each line is
// the offset (%08x), two blanks, sixteen columns of "xx " or three blanks
// with a blank more after the eighth, " |", the bytes shown, "|".
inline std::string lines(const std::string& bytes, std::uint64_t offset)
{
    std::string out;
    char cell[32];
    for (std::size_t at = 0; at < bytes.size(); at += 16, offset += 16) {
        std::snprintf(cell, sizeof cell, "%08llx  ", static_cast<unsigned long long>(offset));
        out += cell;
        std::string shown;
        for (std::size_t k = 0; k < 16; ++k) {
            if (at + k < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[at + k]);
                std::snprintf(cell, sizeof cell, "%02x ", b);
                out += cell;
                shown += b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.';
            } else {
                out += "   ";
            }
            if (k == 7)
                out += ' ';
        }
        out += " |" + shown + "|\n";
    }
    return out;
}

// A record's header line; gmtime_r's calendar, so years 0 to 9999 only.
inline std::string header(const timespec& when, const std::string& channel, std::size_t len)
{
    const time_t secs = when.tv_sec;
    struct tm tm{};
    gmtime_r(&secs, &tm);
    char out[128];
    std::snprintf(out, sizeof out, "# %04d-%02d-%02dT%02d:%02d:%02d.%06ldZ %s %zu\n", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, when.tv_nsec / 1000,
                  channel.c_str(), len);
    return out;
}

} // namespace hexmodel

#endif
