#ifndef FARVIK_RELAY_EXCHANGE_H
#define FARVIK_RELAY_EXCHANGE_H

#include <cstdint>

#include "base/result.h"
#include "relay/output.h"
#include "relay/wait.h"

// The opening exchange, in this order whatever the command line's: the -M
// greeting to `srcout`, the -m greeting to `dstout`, the -S swallow string
// on `srcin`, the -s swallow string on `dstin`. Absent texts are skipped.
// Returns ok or the first failing step's result; later steps do not run.
// Every wait runs under the idle clock `c`.
result exchange(output& srcout, output& dstout, std::int32_t srcin, std::int32_t dstin, idleclock& c);

// Requires the next `len` bytes of `fd` to equal `want`, reading no further.
// When a non-blocking input has nothing yet, waits until it is readable
// (trace lines held are written first). Returns ok, 1 (no buffer), 3 (read
// failed), 5 (the wait failed), 6 (input ended first), 9 (a byte differs,
// decided with the read that brings it), 11 (nothing arrived for the idle
// limit) or an ending signal.
result swallow(std::int32_t fd, const char* want, std::uint64_t len, idleclock& c);

#endif
