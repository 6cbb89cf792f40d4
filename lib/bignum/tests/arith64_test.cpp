// 64-bit two-word arithmetic: the listed edge cases and a differential check
// against native 64-bit integers.
#include <gtest/gtest.h>

#include <random>

#include "Arith64.h"
#include "Arith64BE.h"

using namespace Arith64;
using Arith64BE::CARD64BE;

namespace {

CARD64LE C(std::uint64_t v) { return FromU64(v); }

TEST(Arith64, EdgeCases) {
    // The largest product, 2^64 - 2^33 + 1, also pins the word order: low word 1 comes first, then
    // high word 0xFFFFFFFE.
    EXPECT_EQ(Mul32LE(0xFFFFFFFFu, 0xFFFFFFFFu), (CARD64LE{1, 0xFFFFFFFEu}));

    struct Div {
        std::uint64_t a;
        std::uint32_t b;
        std::uint64_t q;
        std::uint32_t r;
    } const divs[] = {
        {~0ull, 3, 0x5555555555555555ull, 0},
        {~0ull, 0xFFFFFFFFu, 0x100000001ull, 0},
        {5, 7, 0, 5},
        {0, 1, 0, 0},
        {0xFFFFFFFFull, 1, 0xFFFFFFFFull, 0},
        {0x123456789ABCDEF0ull, 0x80000000u, 0x2468ACF1ull, 0x1ABCDEF0u},
    };
    for (const auto& d : divs) {
        // The outputs start with junk so that a division that leaves a word unwritten is noticed,
        // for example the zero quotient of 5 / 7.
        CARD64LE q{7, 7};
        std::uint32_t r = 99;
        LongDiv64LE(C(d.a), d.b, q, r);
        EXPECT_EQ(ToU64(q), d.q) << d.a << " / " << d.b;
        EXPECT_EQ(r, d.r) << d.a << " / " << d.b;
        EXPECT_EQ(ShortModLE(C(d.a), d.b), d.r);
    }

    // Carry and borrow across the word boundary: 0xFFFFFFFF + 1 must clear the low word and set
    // the high one, and the subtraction must undo it.
    CARD64LE a{0xFFFFFFFFu, 0};
    Add64LE(a, 1);
    EXPECT_EQ(a, (CARD64LE{0, 1}));
    Sub64LE(a, 1);
    EXPECT_EQ(a, (CARD64LE{0xFFFFFFFFu, 0}));
    INC64LE(a);
    EXPECT_EQ(a, (CARD64LE{0, 1}));

    // The low words alone would order these two the other way round, so the high word has to
    // decide.
    EXPECT_EQ(Compare64LE(CARD64LE{0, 1}, CARD64LE{0xFFFFFFFFu, 0}), 1);
    EXPECT_EQ(Compare64LE(CARD64LE{0xFFFFFFFFu, 0}, CARD64LE{0, 1}), -1);
    EXPECT_EQ(Compare64LE(CARD64LE{5, 5}, CARD64LE{5, 5}), 0);

    EXPECT_TRUE(IsZeroLE(CARD64LE{}));
    EXPECT_FALSE(IsZeroLE(CARD64LE{0, 1}));
    EXPECT_FALSE(IsZeroLE(CARD64LE{1, 0}));

    EXPECT_EQ(ToU64(ABS64(FromI64(-5))), 5u);
    EXPECT_EQ(ToU64(ABS64(FromI64(5))), 5u);
    // The magnitude 2^63 has no signed 64-bit form but fits the unsigned result. In the next case,
    // -2^32, the low word is zero, so the negation has to carry into the high word.
    EXPECT_EQ(ToU64(ABS64(FromI64(INT64_MIN))), 0x8000000000000000ull);
    EXPECT_EQ(ToU64(ABS64(INT64LE{0, -1})), 0x100000000ull);
}

TEST(Arith64, BigEndianForm) {
    const CARD64LE v{0x89ABCDEFu, 0x01234567u};
    const CARD64BE be = Arith64BE::ToBE(v);
    EXPECT_EQ(be.high, 0x01234567u);
    EXPECT_EQ(be.low, 0x89ABCDEFu);
    EXPECT_EQ(Arith64BE::FromBE(be), v);

    CARD64BE q;
    std::uint32_t r = 0;
    Arith64BE::Div10BE(CARD64BE{0xFFFFFFFFu, 0xFFFFFFFFu}, q, r);
    EXPECT_EQ(ToU64(Arith64BE::FromBE(q)), ~0ull / 10);
    EXPECT_EQ(r, 5u);
}

TEST(Arith64, MatchesNativeOnRandomValues) {
    const std::uint64_t seed = 20240611;
    std::mt19937_64 rng(seed);
    auto pick = [&]() -> std::uint64_t {
        // Mix full-width values with small and word-boundary ones.
        switch (rng() % 4) {
            // The cases are full width, high word zero, low word zero, and values next to a limit:
            // the top four 64-bit values, or 2^32 - 2 to 2^32 + 2.
            case 0: return rng();
            case 1: return rng() & 0xFFFFFFFFu;
            case 2: return (rng() & 0xFFFFFFFFu) << 32;
            default: return rng() % 3 == 0 ? ~0ull - (rng() % 4) : (0x100000000ull + (rng() % 5) - 2);
        }
    };
    for (int i = 0; i < 20000; ++i) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " iteration " + std::to_string(i));
        const std::uint64_t a = pick(), b = pick();
        // The low bit is forced on except in every seventh iteration, so a zero s can turn up only
        // there. The divisor d below replaces such a zero by 1.
        const std::uint32_t s = static_cast<std::uint32_t>(pick()) | (i % 7 == 0 ? 0u : 1u);

        // Native unsigned arithmetic wraps modulo 2^64, so these checks also require the two-word
        // product, sum and difference to drop what overflows.
        EXPECT_EQ(ToU64(Mul64LE(C(a), C(b))), a * b);
        EXPECT_EQ(ToU64(ShortMul64LE(C(a), s)), a * s);
        EXPECT_EQ(ToU64(Mul32LE(static_cast<std::uint32_t>(a), s)),
                  std::uint64_t{static_cast<std::uint32_t>(a)} * s);
        EXPECT_EQ(Compare64LE(C(a), C(b)), a < b ? -1 : (a > b ? 1 : 0));

        CARD64LE x = C(a);
        Add64LE(x, s);
        EXPECT_EQ(ToU64(x), a + s);
        x = C(a);
        Sub64LE(x, s);
        EXPECT_EQ(ToU64(x), a - s);

        const std::uint32_t d = s == 0 ? 1 : s;
        CARD64LE q;
        std::uint32_t r = 0;
        LongDiv64LE(C(a), d, q, r);
        EXPECT_EQ(ToU64(q), a / d);
        EXPECT_EQ(r, a % d);
        Div10LE(C(a), q, r);
        EXPECT_EQ(ToU64(q), a / 10);
        EXPECT_EQ(r, a % 10);

        const auto sa = static_cast<std::int64_t>(a);
        // The unsigned 0 - a avoids negating INT64_MIN as a signed value, which would overflow.
        EXPECT_EQ(ToU64(ABS64(FromI64(sa))), sa < 0 ? 0 - a : a);
    }
}

}  // namespace
