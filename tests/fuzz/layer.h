#ifndef FARVIK_TESTS_FUZZ_LAYER_H
#define FARVIK_TESTS_FUZZ_LAYER_H

// A scripted stand-in for the descriptors 0, 1, 2, 6 and 7, reached by the
// relay through the linker's --wrap. Every read, write, send, wait and
// malloc takes its outcome from the next byte of a script; the layer checks
// each call against what a sound relay may do at that point and aborts on
// the first that it may not. Once the script runs out, inputs end and
// outputs take everything, so a sound relay always finishes.
//
// What a script byte b makes of each call (the low bits choose):
//   read     b&7: 0-3 up to 1 + b>>3 bytes, 4 EAGAIN, 5 the end, 6 EIO (EINTR
//            with b&8), 7 all that was asked for
//   write    b&3: 0 all, 1 part, 2 EAGAIN, 3 EIO (EPIPE with b&4); send too
//   pselect  b&3: 0-1 the asked descriptors in the mask b>>2 (all when none
//            of them), 2 under -t the clock moves on (past the idle limit
//            with b&4) and nothing is ready, 3 ENOMEM (EINTR with b&4)
//   malloc   0xff: no memory

#include <cstddef>
#include <cstdint>

#include "front/result.h"

namespace layer {

enum class outkind : std::uint8_t { socket, pipe, file };

// Bytes come from a fixed, never-zero sequence per input, so that every
// byte an output gets can be told from every other one.
std::uint8_t gen(int input, std::uint64_t pos);

struct input {
    int fd;
    std::uint64_t swallowlen;  // the first bytes a swallow string must eat
    std::uint64_t corrupt;     // the swallow string's wrong byte; >= swallowlen: none
    std::uint64_t delivered;   // bytes read so far
    bool ended;                // a read returned 0
};

struct output {
    int fd;
    int feeder;                // index of the input relayed here
    const char* greeting;      // null: no greeting
    std::uint64_t greetlen;
    std::uint64_t written;     // bytes taken so far, greeting included
    outkind kind;
    bool tcp;
    bool endasked;             // shutdown was tried: no writes from here on
    bool closed;
};

struct fdmode {
    int flags;
    bool tty;
    bool nodelay;
};

struct world {
    const std::uint8_t* script;
    std::size_t length;
    std::size_t at;
    std::size_t steps;         // calls that consult the script
    input in[2];               // 0, 6
    output out[2];             // 7 (fed by 0), 1 (fed by 6)
    fdmode modes[8];
    fdmode initial[8];
    std::uint32_t piece;
    bool endfirst;
    bool trace;                // trace lines on descriptor 2
    std::int64_t limitns;      // 0: no idle limit
    std::int64_t now;          // the fake monotonic clock
    std::int64_t lastmove;     // when the layer last saw a byte or an end move
    bool relayended;           // an input ended after its swallow string
    bool failed;               // a call was made to fail: the run must stop
    rcode want;                // the code that failure implies
};

extern world w;

// Puts the layer in front of the wrapped calls for this thread, or takes it
// away: other code (the fuzzer's own) always gets the real calls.
void activate(bool on);

// The bytes of input `i` read past its swallow string: those to relay.
std::uint64_t relayed(const input& i);

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace layer

#endif
