#ifndef FARVIK_FRONT_VERSION_H
#define FARVIK_FRONT_VERSION_H

#include <array>
#include <cstddef>

// The build and compiler lines, fixed when farvik is compiled.

#ifndef FARVIK_PLATFORM
#if defined(__FreeBSD__)
#define FARVIK_PLATFORM "FreeBSD"
#elif defined(__linux__)
#define FARVIK_PLATFORM "Linux"
#else
#define FARVIK_PLATFORM "unknown"
#endif
#endif

namespace versiondetail {

// __DATE__ pads a one-digit day with a blank ("Dec  8 2026"); the build line
// wants the fields separated by single blanks.
template <std::size_t N>
constexpr std::array<char, N> squeeze(const char (&s)[N])
{
    std::array<char, N> out{};
    std::size_t j = 0;
    for (std::size_t i = 0; i < N && s[i] != '\0'; ++i) {
        if (s[i] == ' ' && j > 0 && out[j - 1] == ' ')
            continue;
        out[j++] = s[i];
    }
    return out;
}

} // namespace versiondetail

inline constexpr auto buildline = versiondetail::squeeze("Built on " __DATE__ ", " __TIME__);
inline constexpr char compilerline[] = "Compiler: GNU C " __VERSION__ " on " FARVIK_PLATFORM;

#endif
