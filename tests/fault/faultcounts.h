#ifndef FARVIK_TESTS_FAULT_FAULTCOUNTS_H
#define FARVIK_TESTS_FAULT_FAULTCOUNTS_H

// The call counts the fault layer keeps for one run, in a file that both the
// layer (in the child) and the test (in the parent) map. The layer updates
// it on every call, so the counts are complete whenever and however the
// child ends.

#include <cstdint>

namespace fault {

enum callid : int {
    c_read,
    c_write,
    c_select,
    c_look,    // pselect with a zero limit: what is ready now
    c_getfl,   // fcntl(fd, F_GETFL)
    c_setfl,   // fcntl(fd, F_SETFL, ...)
    c_malloc,
    c_splice,  // every splice, counted at the descriptor that is not farvik's own pipe
    c_pipe2,
    c_setpipe, // fcntl(fd, F_SETPIPE_SZ, ...)
    c_writefull,  // a real write that took less than it was given, or EAGAIN
    c_tee,
    ncalls,
};

inline constexpr const char* callnames[ncalls] = {"read",   "write",  "select",  "look",
                                                 "getfl",  "setfl",  "malloc",  "splice",
                                                 "pipe2",  "setpipe", "full write", "tee"};

// Per call: one slot for each descriptor 0..15, one for any other
// descriptor, one for the total. select and malloc have no descriptor and
// count in the total only, and so do pipe2 and tee.
inline constexpr int nfdslots = 16;
inline constexpr int otherslot = nfdslots;
inline constexpr int totalslot = nfdslots + 1;
inline constexpr int nslots = nfdslots + 2;

inline constexpr std::uint64_t countsmagic = 0x66617276696b6663ULL;

struct counts {
    std::uint64_t magic;
    std::uint64_t n[ncalls][nslots];
    std::uint64_t mallocsinloop;  // malloc calls from the first select call on
};

} // namespace fault

#endif
