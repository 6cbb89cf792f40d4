// The deterministic generator: known sequence, ranges, and the mended seed and range faults.
#include <gtest/gtest.h>

#include "RandCard.h"

namespace {

TEST(RandCard, KnownSequenceFromSeedOne) {
    RandCard::Init();
    EXPECT_EQ(RandCard::RandCardinal(), 16807u);
    EXPECT_EQ(RandCard::RandCardinal(), 282475249u);
    // The published check value of the minimal standard generator: the 10000th value.
    RandCard::SetSeed(1);
    std::uint32_t v = 0;
    for (int i = 0; i < 10000; ++i) v = RandCard::RandCardinal();
    EXPECT_EQ(v, 1043618065u);
}

TEST(RandCard, SeedsThatWouldStickAtZero) {
    for (std::uint32_t bad : {0u, 2147483647u, 4294967294u}) {
        RandCard::SetSeed(bad);
        const std::uint32_t a = RandCard::RandCardinal();
        const std::uint32_t b = RandCard::RandCardinal();
        EXPECT_NE(a, 0u) << bad;
        EXPECT_NE(a, b) << bad;
    }
}

TEST(RandCard, RandomizeGivesAUsableSeed) {
    RandCard::Randomize();
    const std::uint32_t s = RandCard::Seed();
    EXPECT_GE(s, 1u);
    EXPECT_LE(s, (23u * 24 + 59) * 60 + 59);
    EXPECT_NE(RandCard::RandCardinal(), 0u);
}

TEST(RandCard, RandIntRanges) {
    RandCard::SetSeed(12345);
    EXPECT_EQ(RandCard::RandInt(5, 5), 5);
    EXPECT_EQ(RandCard::RandInt(7, 3), 7);
    struct Range {
        std::int32_t lo, hi;
    } ranges[] = {{-10, 10}, {0, 1}, {INT32_MIN, INT32_MAX}, {INT32_MIN, 0}, {-1, INT32_MAX}};
    for (const Range& r : ranges) {
        for (int i = 0; i < 2000; ++i) {
            const std::int32_t v = RandCard::RandInt(r.lo, r.hi);
            ASSERT_GE(v, r.lo);
            ASSERT_LE(v, r.hi);
        }
    }
    // Reproducible from the seed: min + value mod span.
    RandCard::SetSeed(1);
    EXPECT_EQ(RandCard::RandInt(0, 99), 16807 % 100);
    EXPECT_EQ(RandCard::RandInt(INT32_MIN, INT32_MAX), INT32_MIN + 282475249);
}

}  // namespace
