#ifndef FARVIK_RELAY_EXCHANGE_H
#define FARVIK_RELAY_EXCHANGE_H

#include <cstdint>

#include "front/result.h"
#include "relay/fdpair.h"
#include "relay/wait.h"

// The opening exchange, in this order whatever the command line's: the -M
// greeting to src.out, the -m greeting to dst.out, the -S swallow string on
// src.in, the -s swallow string on dst.in. Absent texts are skipped. Returns
// 0 or the first failing step's code; later steps do not run. Every wait
// runs under the idle clock `c`.
rcode exchange(const fdpair& src, const fdpair& dst, idleclock& c);

// Requires the next `len` bytes of `fd` to equal `want`, reading no further.
// When a non-blocking input has nothing yet, waits until it is readable.
// Returns 0, 1 (no buffer), 3 (read failed), 5 (the wait failed), 6 (input
// ended first), 9 (a byte differs, decided with the read that brings it) or
// 11 (nothing arrived for the idle limit).
rcode swallow(std::int32_t fd, const char* want, std::uint64_t len, idleclock& c);

#endif
