// The rate cap's bucket in process, on a clock of the test's own: its depth,
// its fill to the byte with the fractions carried, that no stretch of time
// lets more through than rate * t + depth however it is taken, and the
// time it names for a wait.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "relay/bucket.h"
#include "rows.h"

namespace {

using rows::PrintTo;

constexpr std::int64_t second = 1000000000;
constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t gib = kib * kib * kib;
constexpr std::uint64_t maxrate = 1024 * gib;

// What `rate` bytes per second give in `ns`, to the byte: the model.
std::uint64_t worth(std::uint64_t rate, std::int64_t ns)
{
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(rate) * static_cast<std::uint64_t>(ns) /
                                      static_cast<unsigned __int128>(second));
}

struct depthcase {
    const char* name;
    std::uint64_t rate;
    std::uint64_t depth;
};

class Depth : public ::testing::TestWithParam<depthcase> {};

// A tenth of a second's worth, at least one byte; a new bucket is full.
TEST_P(Depth, ATenthOfASecondAtLeastOneByteAndFullAtFirst)
{
    const depthcase& dc = GetParam();
    bucket b = newbucket(dc.rate, 5 * second);
    EXPECT_EQ(b.depth, dc.depth);
    EXPECT_EQ(bucketfill(b, 5 * second), dc.depth);
    // A long quiet stretch banks no more.
    EXPECT_EQ(bucketfill(b, 3600 * second), dc.depth);
}

INSTANTIATE_TEST_SUITE_P(Rates, Depth,
                         ::testing::Values(depthcase{"One", 1, 1}, depthcase{"Nine", 9, 1}, depthcase{"Ten", 10, 1},
                                           depthcase{"Nineteen", 19, 1}, depthcase{"Twenty", 20, 2},
                                           depthcase{"OneKiB", kib, 102}, depthcase{"TenMiB", 10 * kib * kib, 1048576},
                                           depthcase{"Largest", maxrate, maxrate / 10}),
                         rows::named{});

struct fillcase {
    const char* name;
    std::uint64_t rate;
    std::int64_t step;  // ns between fills, from an empty bucket
    int steps;
};

class Fill : public ::testing::TestWithParam<fillcase> {};

// A consumer that takes all there is at every fill gets, over any time, what
// the rate gives in it to the byte: the fractions of each step are carried,
// none lost or made up.
TEST_P(Fill, AGreedyConsumerGetsTheRateToTheByte)
{
    const fillcase& fc = GetParam();
    bucket b = newbucket(fc.rate, 0);
    buckettake(b, bucketfill(b, 0));
    std::uint64_t taken = 0;
    for (int k = 1; k <= fc.steps; ++k) {
        const std::uint64_t got = bucketfill(b, k * fc.step);
        ASSERT_LT(got, b.depth) << "a step fills the bucket: the row shows nothing";
        taken += got;
        buckettake(b, got);
        ASSERT_EQ(taken, worth(fc.rate, k * fc.step)) << "after step " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Fill,
                         ::testing::Values(fillcase{"ThreePerSecondInThirds", 30, 33333333, 40},
                                           fillcase{"OneKiBInOddSteps", kib, 7777777, 50},
                                           fillcase{"FourMiBInMicroseconds", 4 * kib * kib, 1001, 3000},
                                           fillcase{"LargestInNanoseconds", maxrate, 1, 2000},
                                           fillcase{"LargestInMilliseconds", maxrate, 999999, 50}),
                         rows::named{});

// However the bytes are taken (at random times, random amounts up to what
// it holds), no stretch between two fills lets more through than rate * t
// + depth, and one that takes all it can gets at least rate * t.
TEST(Bucket, NoStretchTakesMoreThanTheRateAndTheDepth)
{
    std::mt19937_64 gen(11);
    for (const std::uint64_t rate : {std::uint64_t{1}, std::uint64_t{7}, kib, 3 * kib * kib + 17, maxrate}) {
        bucket b = newbucket(rate, 0);
        std::int64_t now = 0;
        std::uint64_t total = 0;
        // The least of total - rate * t before the take of each fill so
        // far: the start of the worst stretch that ends at this one's take
        // (both included); in billionths of a byte, so nothing is rounded.
        using wide = __int128;
        wide least = 0;
        const int events = 4000;
        for (int k = 0; k < events; ++k) {
            // Mostly short steps, now and then a quiet stretch.
            const std::int64_t step = gen() % 50 == 0 ? static_cast<std::int64_t>(gen() % (3 * second))
                                                       : static_cast<std::int64_t>(gen() % (second / 50));
            now += step;
            const std::uint64_t holds = bucketfill(b, now);
            ASSERT_LE(holds, b.depth);
            const std::uint64_t take = gen() % 4 == 0 ? holds : (holds == 0 ? 0 : gen() % (holds + 1));
            buckettake(b, take);
            least = std::min(least, static_cast<wide>(total) * second - static_cast<wide>(rate) * now);
            total += take;
            const wide after = static_cast<wide>(total) * second - static_cast<wide>(rate) * now;
            ASSERT_LE(after - least, static_cast<wide>(b.depth) * second) << "rate " << rate << ", fill " << k;
        }
        // Drained to the last byte, then one more second of greed gets the
        // rate's worth of that second, to the byte (a bucket shallower than
        // the second holds the rest back, never gives more).
        buckettake(b, bucketfill(b, now));
        std::uint64_t greedy = 0;
        for (int k = 1; k <= 1000; ++k) {
            const std::uint64_t got = bucketfill(b, now + k * (second / 1000));
            greedy += got;
            buckettake(b, got);
        }
        EXPECT_EQ(greedy, worth(rate, second)) << "rate " << rate;
    }
}

// The time named is the first at which the bucket holds what is wanted (or
// its depth, if that is less): a nanosecond before it holds less. Random
// states, fractions of a byte included, at every scale of rate.
TEST(Bucket, TheWaitNamedIsTheExactTimeOfTheBytes)
{
    std::mt19937_64 gen(5);
    for (const std::uint64_t rate : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{10}, std::uint64_t{1000},
                                     kib, 4 * kib * kib, 17 * gib + 3, maxrate}) {
        bucket b = newbucket(rate, 0);
        std::int64_t now = 0;
        for (int k = 0; k < 300; ++k) {
            now += static_cast<std::int64_t>(gen() % (second / 7));
            buckettake(b, bucketfill(b, now));
            now += static_cast<std::int64_t>(gen() % 1000);
            bucketfill(b, now);
            const std::uint64_t want = 1 + gen() % (2 * b.depth);
            const std::int64_t at = bucketwhen(b, want);
            const std::uint64_t target = std::min(want, b.depth);
            if (b.tokens >= target) {
                EXPECT_EQ(at, b.last);
                continue;
            }
            ASSERT_GT(at, now);
            ASSERT_LE(at - now, second) << "rate " << rate;
            bucket early = b;
            EXPECT_LT(bucketfill(early, at - 1), target) << "rate " << rate << ", want " << want;
            bucket ontime = b;
            EXPECT_GE(bucketfill(ontime, at), target) << "rate " << rate << ", want " << want;
        }
    }
}

// What is taken is never more than it holds: an empty bucket stays empty.
TEST(Bucket, TakingMoreThanItHoldsEmptiesIt)
{
    bucket b = newbucket(kib, 0);
    buckettake(b, 5000);
    EXPECT_EQ(bucketfill(b, 0), 0U);
    EXPECT_EQ(bucketfill(b, second / 100), 10U);
}

} // namespace
