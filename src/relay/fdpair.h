#ifndef FARVIK_RELAY_FDPAIR_H
#define FARVIK_RELAY_FDPAIR_H

#include <cstdint>

// One side of the relay: bytes are read from `in`, bytes for this side are
// written to `out`.
struct fdpair {
    std::int32_t in;
    std::int32_t out;
};

inline constexpr fdpair srcpair{0, 1};
inline constexpr fdpair dstpair{6, 7};

#endif
