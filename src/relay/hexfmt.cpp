#include "relay/hexfmt.h"

#include <algorithm>
#include <cstring>

namespace {

struct tables {
    // Two hex digits and two blanks: a pair is stored with four bytes and
    // advanced by three, so the blank after the 8th and the 16th pair comes
    // with the pair, and the fourth byte of any other is overwritten.
    char pair[256][4];
    char text[256];
};

constexpr tables maketables()
{
    constexpr char digits[] = "0123456789abcdef";
    tables t{};
    for (int b = 0; b < 256; ++b) {
        t.pair[b][0] = digits[b >> 4];
        t.pair[b][1] = digits[b & 15];
        t.pair[b][2] = ' ';
        t.pair[b][3] = ' ';
        t.text[b] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
    }
    return t;
}

constexpr tables tab = maketables();

// The width of the hex area, from after the offset's two blanks to the '|'.
constexpr std::size_t hexarea = 16 * 3 + 2;

char* putoffset(char* o, std::uint64_t off)
{
    int digits = 8;
    while (digits < 16 && (off >> (4 * digits)) != 0)
        ++digits;
    int k = digits - 2;
    for (; k >= 0; k -= 2, off >>= 8)
        std::memcpy(o + k, tab.pair[off & 0xff], 2);
    if (k == -1)
        o[0] = tab.pair[off & 0xf][1];
    return o + digits;
}

char* fullline(char* o, const unsigned char* p, std::uint64_t off)
{
    o = putoffset(o, off);
    o[0] = ' ';
    o[1] = ' ';
    o += 2;
    for (int k = 0; k < 8; ++k, o += 3)
        std::memcpy(o, tab.pair[p[k]], 4);
    ++o;
    for (int k = 8; k < 16; ++k, o += 3)
        std::memcpy(o, tab.pair[p[k]], 4);
    o[1] = '|';
    o += 2;
    for (int k = 0; k < 16; ++k)
        o[k] = tab.text[p[k]];
    o[16] = '|';
    o[17] = '\n';
    return o + 18;
}

char* shortline(char* o, std::uint64_t off, const unsigned char* p, std::size_t n)
{
    o = putoffset(o, off);
    o[0] = ' ';
    o[1] = ' ';
    o += 2;
    std::memset(o, ' ', hexarea);
    for (std::size_t k = 0; k < n; ++k)
        std::memcpy(o + k * 3 + (k >= 8 ? 1 : 0), tab.pair[p[k]], 2);
    o += hexarea;
    *o++ = '|';
    for (std::size_t k = 0; k < n; ++k)
        o[k] = tab.text[p[k]];
    o += n;
    o[0] = '|';
    o[1] = '\n';
    return o + 2;
}

// Writes `v` in decimal, at least `width` digits.
template <int width>
char* putdecimal(char* o, std::uint64_t v)
{
    char tmp[20];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (; n < width; ++n)
        tmp[n] = '0';
    while (n > 0)
        *o++ = tmp[--n];
    return o;
}

char* puttwo(char* o, std::int64_t v)
{
    o[0] = static_cast<char>('0' + v / 10);
    o[1] = static_cast<char>('0' + v % 10);
    return o + 2;
}

// The proleptic Gregorian date of a day counted from 1970-01-01, by the
// 400-year era arithmetic (valid for every 64-bit day number a time_t can
// give, unlike gmtime's year that is an int).
struct civil {
    std::int64_t year;
    std::int64_t month;
    std::int64_t day;
};

civil fromdays(std::int64_t days)
{
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, doy - (153 * mp + 2) / 5 + 1};
}

} // namespace

std::size_t hexlines(char* out, const unsigned char* p, std::size_t len, std::uint64_t offset)
{
    char* o = out;
    for (; len >= 16; p += 16, len -= 16, offset += 16)
        o = fullline(o, p, offset);
    if (len != 0)
        o = shortline(o, offset, p, len);
    return static_cast<std::size_t>(o - out);
}

std::size_t hexheader(char* out, std::size_t room, const timespec& when, const char* channel, std::size_t len)
{
    const std::size_t namelen = std::strlen(channel);
    char line[hexheaderroom];
    constexpr std::int64_t daysecs = 86400;
    auto secs = static_cast<std::int64_t>(when.tv_sec);
    std::int64_t ns = when.tv_nsec;
    // A timespec that is not normalized still names a time.
    if (ns < 0 || ns >= 1000000000) {
        secs += ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
        ns = (ns % 1000000000 + 1000000000) % 1000000000;
    }
    std::int64_t days = secs / daysecs;
    std::int64_t rest = secs % daysecs;
    if (rest < 0) {
        rest += daysecs;
        --days;
    }
    const civil date = fromdays(days);

    char* o = line;
    *o++ = '#';
    *o++ = ' ';
    if (date.year < 0)
        *o++ = '-';
    o = putdecimal<4>(o, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year));
    *o++ = '-';
    o = puttwo(o, date.month);
    *o++ = '-';
    o = puttwo(o, date.day);
    *o++ = 'T';
    o = puttwo(o, rest / 3600);
    *o++ = ':';
    o = puttwo(o, rest / 60 % 60);
    *o++ = ':';
    o = puttwo(o, rest % 60);
    *o++ = '.';
    o = putdecimal<6>(o, static_cast<std::uint64_t>(ns / 1000));
    *o++ = 'Z';
    *o++ = ' ';
    const auto stamplen = static_cast<std::size_t>(o - line);

    char tail[24];
    char* t = tail;
    *t++ = ' ';
    t = putdecimal<1>(t, len);
    *t++ = '\n';
    const auto taillen = static_cast<std::size_t>(t - tail);

    const std::size_t total = stamplen + namelen + taillen;
    if (total > room)
        return 0;
    std::memcpy(out, line, stamplen);
    std::copy_n(channel, namelen, out + stamplen);
    std::memcpy(out + stamplen + namelen, tail, taillen);
    return total;
}
