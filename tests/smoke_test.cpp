/*
 * Relays a different string each way in one run, so swapped or lost bytes show.
 */
#include <gtest/gtest.h>

#include "harness.h"

using harness::wire;

TEST(Smoke, RelaysBothWays)
{
    harness::spec s;
    s.args = {"-qq"};
    const auto r = harness::run(s, "to seven", "to one");
    EXPECT_TRUE(r.st.exited);
    EXPECT_EQ(r.st.code, 0);
    EXPECT_EQ(r.out7, "to seven");
    EXPECT_EQ(r.out1, "to one");
    // Even one stray diagnostic fails this.
    EXPECT_EQ(r.err, "");
}
