// BigNum's documented behaviour: normal form, negative zero, truncating division, conversions,
// and the faults mended (increment of a negative zero).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "BigNum.h"

using namespace BigNum;

namespace {

// Wraps BNtoBytes and returns the vector by value, so the expected bytes can be written inline in
// a single EXPECT_EQ.
std::vector<std::uint8_t> Bytes(const BN& v) {
    std::vector<std::uint8_t> out;
    BNtoBytes(v, out);
    return out;
}

// The flag is written straight into the record after parsing, so the magnitude stays as given:
// Big("80000000", true) is -2^31.
BN Big(std::string_view hex, bool negative = false) {
    BN r = HexToBN(hex);
    r->negative = negative;
    return r;
}

TEST(BigNum, CreationAndRelease) {
    BN a = MakeBignum(-5);
    EXPECT_EQ(Sign(a), -1);
    EXPECT_EQ(LowWord(a), 5u);
    EXPECT_EQ(Nwords(a), 1u);
    // The magnitude 2^31 does not fit a signed 32-bit integer, so negating the argument in signed
    // arithmetic would overflow. The stored digit must still be 0x80000000 and convert back
    // exactly.
    BN m = MakeBignum(INT32_MIN);
    EXPECT_EQ(LowWord(m), 0x80000000u);
    EXPECT_EQ(Int(m), INT32_MIN);
    BN c = CopyBN(a);
    Negate(c);
    EXPECT_EQ(Sign(a), -1) << "a copy is independent";
    // Discard clears the caller's handle, so the second call below receives null and not a stale
    // handle.
    Discard(a);
    EXPECT_EQ(a, nullptr);
    Discard(a);  // null is accepted
    BN z = Zero();
    EXPECT_TRUE(IsZero(z));
    EXPECT_EQ(Nwords(z), 1u);
}

TEST(BigNum, RandKeepsItsDigitCount) {
    for (int i = 0; i < 200; ++i) {
        BN r = Rand(3);
        ASSERT_EQ(Nwords(r), 3u);
        ASSERT_FALSE(r->negative);
    }
    // A zero top digit stays until a query that normalises.
    BN r = Rand(3);
    // Digits are stored least significant first, so index 2 is the top of three. It is cleared by
    // hand because chance would hardly ever produce a zero digit.
    r->val[2] = 0;
    EXPECT_EQ(Nwords(r), 3u);
    // Called only for its side effect of dropping leading zero digits. The count is then checked
    // with LE because the next digit is random and could be zero too.
    Nbits(r);
    EXPECT_LE(Nwords(r), 2u);
    EXPECT_EQ(Nwords(Rand(0)), 1u);
}

TEST(BigNum, NegativeZero) {
    // When the magnitudes cancel, the result keeps the sign of the first operand: -5 + 5 gives a
    // negative zero, while 5 + -5 further down gives a plain one.
    BN a = Sum(MakeBignum(-5), MakeBignum(5));
    EXPECT_TRUE(IsZero(a));
    EXPECT_TRUE(a->negative);
    EXPECT_EQ(Sign(a), 0);
    // Cmp orders negative zero below zero although IsZero and Sign treat the two alike, so Cmp
    // returning 0 is a stricter test than both being zero.
    EXPECT_EQ(Cmp(a, Zero()), -1);
    EXPECT_EQ(Cmp(Zero(), a), 1);
    BN b = Sum(MakeBignum(5), MakeBignum(-5));
    EXPECT_FALSE(b->negative);
    EXPECT_TRUE(Diff(MakeBignum(-5), MakeBignum(-5))->negative);
    EXPECT_FALSE(Diff(MakeBignum(5), MakeBignum(5))->negative);
    // A product takes the exclusive-or of the flags even when it is zero.
    EXPECT_TRUE(Prod(Zero(), MakeBignum(-3))->negative);
    // Adding a larger magnitude of the other sign takes that sign.
    BN c = MakeBignum(-3);
    Add(c, MakeBignum(5));
    EXPECT_EQ(Int(c), 2);
    EXPECT_EQ(ToDecimal(a), "-0");
}

TEST(BigNum, IncrementAndDecrement) {
    struct Case {
        std::int32_t in;
        bool negZero;
        std::int32_t incr, decr;
    } cases[] = {
        {0, false, 1, -1}, {0, true, 1, -1}, {-1, false, 0, -2}, {1, false, 2, 0},
        {-7, false, -6, -8},
    };
    // Each row builds two fresh values because Incr and Decr change their operand in place.
    // Negative zero has no int32 form, so its flag is set afterwards.
    for (const Case& c : cases) {
        BN a = MakeBignum(c.in);
        if (c.negZero) a->negative = true;
        // For the negative zero row the flag says negative, yet there is no magnitude left to
        // reduce. The result must be 1, not a borrow out of zero.
        Incr(a);
        EXPECT_EQ(Int(a), c.incr) << c.in << (c.negZero ? " (negative zero)" : "");
        EXPECT_EQ(Nwords(a), 1u);
        if (c.incr == 0) {
            EXPECT_FALSE(a->negative) << "Incr(-1) clears the sign";
        }
        BN b = MakeBignum(c.in);
        if (c.negZero) b->negative = true;
        Decr(b);
        EXPECT_EQ(Int(b), c.decr);
    }
    // A carry out of the top digit grows the number.
    BN big = Big("FFFFFFFF");
    // 0xFFFFFFFF + 1 is 0x100000000, which needs a second digit. The decrement then borrows from
    // that digit, leaves it zero and must drop it again.
    Incr(big);
    EXPECT_EQ(Nwords(big), 2u);
    Decr(big);
    EXPECT_EQ(Nwords(big), 1u);
    EXPECT_EQ(LowWord(big), 0xFFFFFFFFu);
}

TEST(BigNum, TruncatingDivision) {
    struct Case {
        std::int32_t a, b, q, r;
    } cases[] = {
        {-7, 2, -3, -1}, {7, -2, -3, 1}, {-7, -2, 3, -1}, {7, 2, 3, 1},
        {7, 0, 0, 7},    {-7, 0, 0, -7}, {0, 5, 0, 0},    {6, -3, -2, 0},
    };
    // The quotient rounds toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3
    // and -1, as -3 * 2 - 1 = -7. A zero divisor gives quotient 0 and the dividend as remainder,
    // which keeps a = q * b + r true.
    for (const Case& c : cases) {
        BN q, r;
        Divide(MakeBignum(c.a), MakeBignum(c.b), q, r);
        EXPECT_EQ(Int(q), c.q) << c.a << "/" << c.b;
        EXPECT_EQ(Int(r), c.r) << c.a << "%" << c.b;
        EXPECT_FALSE(IsZero(q) && q->negative) << "zero quotient has no sign";
        EXPECT_FALSE(IsZero(r) && r->negative) << "zero remainder has no sign";
    }
    // With a zero modulus these functions return zero, unlike Divide, which hands the dividend
    // back as the remainder.
    EXPECT_TRUE(IsZero(ModU(MakeBignum(7), Zero())));
    EXPECT_TRUE(IsZero(Mod(MakeBignum(-7), Zero())));
    EXPECT_TRUE(IsZero(ModU(Zero(), MakeBignum(3))));
    EXPECT_EQ(Int(Mod(MakeBignum(-7), MakeBignum(3))), -1);
    // ModU works on the magnitude, so -7 gives 7 mod 3 = 1 and not the least non-negative residue
    // 2.
    EXPECT_EQ(Int(ModU(MakeBignum(-7), MakeBignum(3))), 1);
    // Dividing in place: the quotient handle may be the dividend.
    BN a = MakeBignum(100), r;
    // 100 = 14 * 7 + 2. Both results must come from the old dividend even though its handle
    // receives the quotient.
    Divide(a, MakeBignum(7), a, r);
    EXPECT_EQ(Int(a), 14);
    EXPECT_EQ(Int(r), 2);
}

TEST(BigNum, ModularPower) {
    // Everything is 0 modulo 1, even x^0, so a shortcut that returns 1 for a zero exponent would
    // fail here.
    EXPECT_TRUE(IsZero(ModularPower(MakeBignum(123), MakeBignum(0), MakeBignum(1))));
    EXPECT_TRUE(IsZero(ModularPower(MakeBignum(123), MakeBignum(0), MakeBignum(-1))));
    EXPECT_EQ(Int(ModularPower(MakeBignum(2), MakeBignum(10), MakeBignum(1000))), 24);
    // 50000^3 mod (10^12 + 39): the squared base passes 2^31.
    BN m = Sum(Prod(MakeBignum(1000000), MakeBignum(1000000)), MakeBignum(39));
    // 50000^3 is 125 * 10^12, and 125 times the modulus is larger by 125 * 39 = 4875, so the
    // result is 10^12 + 39 - 4875 = 999999995164.
    BN r = ModularPower(MakeBignum(50000), MakeBignum(3), m);
    EXPECT_EQ(ToDecimal(r), "999999995164");
}

TEST(BigNum, DocumentedQueries) {
    // Int clamps values outside the 32-bit range: 2^31 becomes INT32_MAX and -2^40 becomes
    // INT32_MIN, while -2^31 fits exactly.
    EXPECT_EQ(Int(Big("80000000")), INT32_MAX);
    EXPECT_EQ(Int(Big("80000000", true)), INT32_MIN);
    EXPECT_EQ(Int(Big("10000000000", true)), INT32_MIN);
    EXPECT_EQ(Int(Big("7FFFFFFF")), INT32_MAX);
    // Digits is not the exact decimal length: 999 gives 4, -1 gives 2 and zero gives 0.
    EXPECT_EQ(Digits(MakeBignum(999)), 4u);
    EXPECT_EQ(Digits(MakeBignum(-1)), 2u);
    EXPECT_EQ(Digits(Zero()), 0u);
    EXPECT_EQ(Int(HexToBN("1 0")), 16);
    EXPECT_EQ(Int(HexToBN("ff")), 255);
    // The literal is split because "\034" would be read as one octal escape. The explicit length 5
    // carries the zero byte into the parser, which is expected to stop there.
    EXPECT_EQ(Int(HexToBN(std::string_view("12\0" "34", 5))), 0x12);
    EXPECT_EQ(Int(HexToBN("g")), 16) << "letters past f still count from 10";
    EXPECT_EQ(Int(HexToBN("1?")), 16) << "other characters count as 0";
    std::uint32_t v = 0;
    EXPECT_TRUE(SingleWord(MakeBignum(9), v));
    EXPECT_EQ(v, 9u);
    EXPECT_FALSE(SingleWord(MakeBignum(-9), v));
    EXPECT_FALSE(SingleWord(Big("100000000"), v));
    EXPECT_TRUE(Eq(MakeBignum(-4), 4));
    // The low digit is 4, but a second digit is present, so comparing low words alone would
    // wrongly report equality.
    EXPECT_FALSE(Eq(Big("100000004"), 4));
    EXPECT_EQ(TopWord(Big("500000001")), 5u);
    EXPECT_EQ(ModCardU(MakeBignum(-10), 3), 1u);
}

TEST(BigNum, TopDigitMasks) {
    BN a = Big("FF00000000");
    EXPECT_TRUE(HighBitSet(a, 0xFF));
    BN b = Big("17F00000000");
    EXPECT_FALSE(HighBitSet(b, 0xFF)) << "bit 7 of the top digit is clear";
    // HighBitSet also applies the mask to the top digit, so after the call 0x17F has become 0x7F.
    EXPECT_EQ(TopWord(b), 0x17Fu & 0xFF);
    BN c = Big("100000000");
    MaskTopWord(c, 0);
    EXPECT_EQ(Nwords(c), 2u) << "not renormalised";
    EXPECT_TRUE(IsZero(c));
    BN d = MakeBignum(4);
    SetLowBit(d);
    EXPECT_EQ(Int(d), 5);
}

TEST(BigNum, DocumentedByteConversions) {
    const std::array<std::uint8_t, 3> one{0, 0, 1};
    BN x = BinToBN(one, 0, 3);
    EXPECT_EQ(Nwords(x), 1u);
    EXPECT_EQ(LowWord(x), 1u);
    EXPECT_TRUE(IsZero(BinToBN(one, 0, 0)));
    // Offset 2 with length 5 runs past the three bytes, so the whole read yields zero, even though
    // the byte at index 2 is 1.
    EXPECT_TRUE(IsZero(BinToBN(one, 2, 5))) << "past the end reads nothing";
    // The bytes are two's complement, so 128 needs a leading 0x00 to keep its top bit from reading
    // as a sign, while 127 does not.
    EXPECT_EQ(Bytes(MakeBignum(128)), (std::vector<std::uint8_t>{0x00, 0x80}));
    EXPECT_EQ(Bytes(MakeBignum(127)), (std::vector<std::uint8_t>{0x7F}));
    EXPECT_EQ(Bytes(MakeBignum(-128)), (std::vector<std::uint8_t>{0xFF, 0x80}));
    EXPECT_EQ(Bytes(MakeBignum(-1)), (std::vector<std::uint8_t>{0xFF}));
    EXPECT_EQ(Bytes(Zero()), (std::vector<std::uint8_t>{0x00}));
    std::vector<std::uint8_t> out;
    BNtoBytesExact(MakeBignum(1), 4, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 1}));
    BN p40 = MakeBignum(1);
    LSBN(p40, 40);
    // 2^40 has 41 bits and needs six bytes. The requested size is a minimum, so the output grows
    // and is not cut to four.
    BNtoBytesExact(p40, 4, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0}));
    BNtoBytesExact(Zero(), 0, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0}));
    EXPECT_EQ(BNtoBytesBE(Zero(), out), 1u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0}));
}

TEST(BigNum, DecimalIntoAFixedBuffer) {
    BN v = HexToBN("3ADE68B1");  // 987654321
    std::array<char, 5> small{};
    std::uint32_t pos = 0;
    ToDecimal(v, small, pos);
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(std::string(small.data(), 5), "98765") << "later digits are dropped";
    std::array<char, 12> big{};
    // ToDecimal writes from pos onward and advances it, so it must go back to 0 before the second
    // buffer is used.
    pos = 0;
    BN n = CopyBN(v);
    Negate(n);
    ToDecimal(n, big, pos);
    EXPECT_EQ(pos, 10u);
    // A minus sign and nine digits fill ten places. The array starts zero-filled, so the text is
    // terminated for this comparison in any case.
    EXPECT_STREQ(big.data(), "-987654321");
    EXPECT_FALSE(IsZero(n)) << "sign flag restored";
    EXPECT_TRUE(n->negative);
    EXPECT_EQ(ToDecimal(Zero()), "0");
}

TEST(BigNum, ShiftsKeepTheSign) {
    BN a = MakeBignum(-1);
    // Halving the magnitude 1 gives 0 and leaves the flag alone, so the result is a negative zero,
    // unlike Incr(-1).
    Halve(a);
    EXPECT_TRUE(IsZero(a));
    EXPECT_TRUE(a->negative) << "halving truncates toward zero, sign unchanged";
    BN b = MakeBignum(-3);
    LSBN(b, 33);
    EXPECT_EQ(ToDecimal(b), "-25769803776");
    // 3 * 2^33 has 35 bits, so a shift by 64 moves every set bit out.
    RSBN(b, 64);
    EXPECT_TRUE(IsZero(b));
}

}  // namespace
