// farvik-bench: the bytes sent. Each direction sends its own pseudo-random
// pattern, periodic so that any read can be checked in one comparison; a
// wrong read is told apart: bytes out of place, or from the other direction.

#include <cstdio>
#include <cstring>

#include "bench.h"

namespace bench {

unsigned char pattern[2][period + bigchunk];

void fillpatterns()
{
    std::uint32_t x = 2463534242u;
    for (auto& pat : pattern) {
        for (std::size_t i = 0; i < period; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            pat[i] = static_cast<unsigned char>(x >> 24);
        }
        // A read of up to one big chunk at any offset below the period can
        // then be compared in one piece. It is longer than the period, so the
        // copy overlaps itself and must go byte by byte.
        for (std::size_t i = period; i < period + bigchunk; ++i)
            pat[i] = pat[i - period];
    }
}

// Says where the first wrong bytes of a read came from, if from a pattern.
void misplaced(int pat, const char* name, const unsigned char* buf, std::size_t len, std::uint64_t got)
{
    std::size_t i = 0;
    const unsigned char* want = pattern[pat] + got % period;
    while (i < len && buf[i] == want[i])
        ++i;
    std::fprintf(stderr, "farvik-bench: %s: wrong bytes at %llu (read of %zu at %llu)", name,
                 static_cast<unsigned long long>(got + i), len, static_cast<unsigned long long>(got));
    constexpr std::size_t probe = 32;
    if (i + probe <= len)
        for (int p = 0; p < 2; ++p)
            for (std::size_t o = 0; o < period; ++o)
                if (std::memcmp(buf + i, pattern[p] + o, probe) == 0) {
                    std::fprintf(stderr, "; they are the %s pattern's at %zu mod %zu, expected %llu mod %zu",
                                 p == pat ? "right" : "other", o, period,
                                 static_cast<unsigned long long>((got + i) % period), period);
                    p = 2;
                    break;
                }
    std::fprintf(stderr, "\n");
}

} // namespace bench
