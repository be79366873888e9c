#ifndef FARVIK_RELAY_RELAY_H
#define FARVIK_RELAY_RELAY_H

#include <cstdint>

#include "base/result.h"
#include "relay/fdpair.h"

// What a run relayed: the bytes written to 7 and to 1 (greetings and
// swallowed bytes not counted).
struct relaycounts {
    std::uint64_t to7;
    std::uint64_t to1;
};

// The doit phase: relays between the pairs (0, 1) and (6, 7) until both
// directions have ended. The operands are accepted and not used. Returns
// selloop's result; `n` gets what was relayed.
result relay(std::int32_t argc, char** argv, relaycounts& n);

// Prints its first trace line, runs the opening exchange, then relays until
// both inputs have ended (ok; with -e, until the first has and the other
// direction has written what waited) or an operation fails (its result;
// 11 when nothing moved for the idle limit; an ending signal). When an input
// ends, the output it feeds learns it (see endoutput) and the other
// direction goes on (with -k, it is not told: see enddirection). Trace
// lines may still be held when it returns. `n`, when given, gets what was
// relayed, however the run ended.
result selloop(const fdpair& src, const fdpair& dst, relaycounts* n = nullptr);

#endif
