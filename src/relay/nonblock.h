#ifndef FARVIK_RELAY_NONBLOCK_H
#define FARVIK_RELAY_NONBLOCK_H

#include <cstdint>

#include "front/result.h"

// Adds O_NONBLOCK to the file status flags of `fd`. Returns 0, 7 when the
// flags cannot be read (nothing changed) or 8 when they cannot be set.
rcode setnonblock(std::int32_t fd);

#endif
