#ifndef FARVIK_RELAY_RELAY_H
#define FARVIK_RELAY_RELAY_H

#include <cstdint>

#include "front/result.h"
#include "relay/fdpair.h"

// The doit phase: relays between the pairs (0, 1) and (6, 7) until both
// directions have ended. The operands are accepted and not used. Returns
// selloop's code.
rcode relay(std::int32_t argc, char** argv);

// Prints its first trace line, runs the opening exchange, then relays until
// both inputs have ended (0; with -e, until the first has) or an operation
// fails (its code; 11 when nothing moved for the idle limit). When an input
// ends, the output it feeds learns it (see endoutput) and the other
// direction goes on. Trace lines still held are written before it returns.
rcode selloop(const fdpair& src, const fdpair& dst);

#endif
