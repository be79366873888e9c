#ifndef FARVIK_TESTS_HARNESS_INTERNAL_H
#define FARVIK_TESTS_HARNESS_INTERNAL_H

// What the harness's own files share and the tests never see.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/wiring.h"

namespace harness::internal {

// A harness that cannot set a run up has no result to give: the test
// program stops with the reason.
[[noreturn]] inline void die(const char* what)
{
    std::fprintf(stderr, "harness: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

using clock = std::chrono::steady_clock;

inline int msleft(clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool issocket(int fd);

// Makes one channel of kind w; mine is the parent's end, theirs the
// child's, both close-on-exec. For a pipe, childreads says which way it
// runs. shared and closed make none (both -1).
void channel(wire w, bool childreads, int bufsize, int& mine, int& theirs);

} // namespace harness::internal

#endif
