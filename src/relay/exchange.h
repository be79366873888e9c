#ifndef FARVIK_RELAY_EXCHANGE_H
#define FARVIK_RELAY_EXCHANGE_H

#include <cstdint>

#include "base/result.h"
#include "relay/output.h"
#include "relay/wait.h"

// The PROXY headers, the opening's first bytes on their outputs: the -P
// header to `srcout` about the connection on `dstin`, then the -p header to
// `dstout` about the one on `srcin` (see proxyhdr.h). Each goes out whole,
// like a greeting, under the idle clock `c`, and is recorded in the capture
// as channel "P>1" or "p>7". Absent ones are skipped. Returns ok or the
// first failing write's result; the second header is not written then.
result proxyheaders(output& srcout, output& dstout, std::int32_t srcin, std::int32_t dstin, idleclock& c);

// The rest of the opening exchange, after the headers, in this order
// whatever the command line's: the -M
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
