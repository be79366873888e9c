#ifndef FARVIK_RELAY_RELAY_H
#define FARVIK_RELAY_RELAY_H

#include <cstdint>

#include "front/result.h"
#include "relay/fdpair.h"

// The doit phase: relays between the pairs (0, 1) and (6, 7) until both
// directions have ended. The operands are accepted and not used. Returns
// selloop's code.
rcode relay(std::int32_t argc, char** argv);

// Prints its first trace line, runs the opening exchange, then relays with
// select() until both inputs have ended (0) or an operation fails (its code).
// When an input ends, the output it feeds is shut down for writing and the
// other direction goes on.
rcode selloop(const fdpair& src, const fdpair& dst);

#endif
