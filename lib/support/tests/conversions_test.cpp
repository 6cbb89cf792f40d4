// Decimal fields, saturating parsing and the real-number field.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Conversions.h"

using namespace Conversions;

namespace {

// Numbers are right-justified. One that is too long keeps its last digits behind a '*', so 12345
// in 3 places becomes "*45", and in a single place only the '*' is left.
TEST(Conversions, CardinalToString) {
    struct Case {
        std::uint32_t n;
        unsigned places;
        const char* want;
    } const cases[] = {
        {12345, 3, "*45"}, {7, 3, "  7"},   {123, 3, "123"}, {1234, 1, "*"},
        {0, 1, "0"},       {0, 0, ""},      {42, 0, ""},     {4294967295u, 12, "  4294967295"},
        {4294967295u, 4, "*295"},
    };
    for (const auto& c : cases) EXPECT_EQ(CardinalToString(c.n, c.places), c.want) << c.n << " in " << c.places;
    // The left-justified form takes no width and adds no blanks, and zero still gives one digit.
    EXPECT_EQ(CardinalToStringLJ(0), "0");
    EXPECT_EQ(CardinalToStringLJ(4294967295u), "4294967295");
}

TEST(Conversions, Card64ToStringLE) {
    // The largest 64-bit value has exactly 20 digits, so it fits here without blank or '*'.
    EXPECT_EQ(Card64ToStringLE(Arith64::FromU64(~0ull), 20), "18446744073709551615");
    EXPECT_EQ(Card64ToStringLE(Arith64::FromU64(~0ull), 22), "  18446744073709551615");
    EXPECT_EQ(Card64ToStringLE(Arith64::FromU64(~0ull), 5), "*1615");
    // This value is one above the 32-bit range, so its digits are right only if the upper half is
    // counted too.
    EXPECT_EQ(Card64ToStringLE(Arith64::FromU64(0x100000000ull), 11), " 4294967296");
}

// Leading blanks are skipped and digits are read up to the first other character; without digits,
// as with "-5", the result is 0. Values above 4294967295 stay at that limit instead of wrapping,
// so 4294967296 does not become 0.
TEST(Conversions, StringToCardinal) {
    struct Case {
        const char* text;
        std::uint32_t want;
    } const cases[] = {
        {"  42abc", 42},         {"99999999999", 4294967295u}, {"abc", 0},
        {"", 0},                 {"   ", 0},                    {"4294967295", 4294967295u},
        {"4294967296", 4294967295u}, {"007", 7},                {"-5", 0},
        {"12 34", 12},           {"999999999999999999999999999999", 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(StringToCardinal(c.text), c.want) << "'" << c.text << "'";
}

// The field width decides the number of fraction digits, and rounding can change the width needed.
// 99.97 in 4 places rounds to 100.0, loses its zero and point and gets one blank in front. 99.7 in
// 2 places rounds to 100, which needs three, so the field is all '*', unlike the cardinal fields
// that keep their last digits.
TEST(Conversions, LongRealToString) {
    struct Case {
        double number;
        unsigned places;
        const char* want;
    } const cases[] = {
        // The four worked examples.
        {0.0, 10, "         0"},
        {12.5, 10, "      12.5"},
        {-3.0, 10, "        -3"},
        {1.5e12, 10, "    1.5E12"},
        // Fraction digits to the field's end, trailing zeros dropped.
        {1234567.891, 10, "1234567.89"},
        {0.001, 10, "     0.001"},
        {-0.25, 6, " -0.25"},
        // Rounding, with the carry passing the point and growing the integer.
        {2.46, 3, "2.5"},
        {9.99999999999, 10, "        10"},
        {99.97, 4, " 100"},
        {99.7, 3, "100"},
        {-99.96, 5, " -100"},
        {12.7, 2, "13"},
        // Exponent notation above 32 bits and below the fixed range.
        {5e9, 10, "       5E9"},
        {12345678901.0, 10, "1.23457E10"},
        {-5e9, 10, "      -5E9"},
        {1e300, 6, " 1E300"},
        // Overflow: every position "*".
        {1e300, 3, "***"},
        {-1.0, 1, "*"},
        {99.7, 2, "**"},
        {std::numeric_limits<double>::infinity(), 5, "*****"},
        {-std::numeric_limits<double>::infinity(), 5, "*****"},
        {std::nan(""), 4, "****"},
        // Nothing at all for an empty field.
        {3.0, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LongRealToString(c.number, c.places), c.want) << c.number << " in " << c.places;
}

TEST(Conversions, LongRealToStringAlwaysFillsTheField) {
    // The values lie on both sides of the limits where the notation changes: 4294967295 is the
    // last 32-bit value, 4294967296 the first above it.
    const double numbers[] = {0.1, 0.5, 2.5, 3.14159, 1e-300, 4294967295.0, 4294967296.0, 123.456, 1e100};
    for (double n : numbers)
        for (unsigned places = 1; places <= 24; ++places) {
            // Only the length is checked, so it makes no difference whether digits, blanks or '*'
            // fill the field.
            EXPECT_EQ(LongRealToString(n, places).size(), places) << n;
            // The minus sign takes up a position of its own, so the negative value may need
            // another notation or overflow at the same width.
            EXPECT_EQ(LongRealToString(-n, places).size(), places) << -n;
        }
}

}  // namespace
