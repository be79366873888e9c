#ifndef FARVIK_TESTS_HARNESS_OUTCOME_H
#define FARVIK_TESTS_HARNESS_OUTCOME_H

// How a run ended, as one assertion: EXPECT_TRUE(ended(r, 0, "")). A
// failure tells the whole of it at once (exit status or signal, the
// deadline, stderr as it came and as it should have come), since a wrong
// status is seldom understood without the report that came with it.

#include <gtest/gtest.h>

#include <string>

#include "harness/child.h"
#include "harness/collect.h"

namespace harness {

// The child exited by itself, neither signalled nor killed at the
// deadline, with status `code`.
::testing::AssertionResult ended(const status& st, int code);

// The same, and its stderr was exactly `err`. For a child driven by hand,
// finish() makes the result.
::testing::AssertionResult ended(const result& r, int code, const std::string& err);

// The child was killed by signal `sig`, and not by us at the deadline.
::testing::AssertionResult killedby(const status& st, int sig);

} // namespace harness

#endif
