// Every arithmetic operation of BigNum against GMP on random operands of 0 to 5000 bits and both
// signs. A failure prints the seed; KELVOR_TEST_SEED=<seed> replays it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BigNum.h"
#include "GmpBridge.h"
#include "Montgomery.h"

using namespace BigNum;
using gmpbridge::FromMpz;
using gmpbridge::MagToMpz;
using gmpbridge::Mpz;
using gmpbridge::ToMpz;

namespace {

constexpr unsigned long kMaxBits = 5000;

// SetUp runs before each test and builds a new generator from the seed, so a test's operands do
// not depend on which tests ran before it. Tests draw from ops_ in a fixed order; adding or moving
// a draw changes all operands after it for a given seed.
class BigNumVsGmp : public ::testing::Test {
protected:
    void SetUp() override {
        seed_ = gmpbridge::TestSeed();
        // Held as a member so that the seed message stays active through the whole test body; a
        // scoped trace local to SetUp would be gone before the first check.
        trace_ = std::make_unique<::testing::ScopedTrace>(
            __FILE__, __LINE__, "seed=" + std::to_string(seed_) + " (replay: KELVOR_TEST_SEED)");
        ops_ = std::make_unique<gmpbridge::Operands>(seed_);
    }
    // Below(8) == 0 picks the 5000-bit limit, otherwise 700 bits, which keeps most rounds short.
    // The limit is only a ceiling and zero can come out, hence NextNonZero for divisors.
    Mpz Next(bool neg = true) { return ops_->Next(ops_->Below(8) == 0 ? kMaxBits : 700, neg); }
    Mpz NextNonZero(bool neg = true) {
        for (;;) {
            Mpz z = Next(neg);
            if (mpz_sgn(z.get()) != 0) return z;
        }
    }
    unsigned long seed_ = 0;
    std::unique_ptr<::testing::ScopedTrace> trace_;
    std::unique_ptr<gmpbridge::Operands> ops_;
};

// Normal form: at least one digit, no zero top digit unless the value is zero.
::testing::AssertionResult Normal(const BN& a) {
    if (a->val.empty()) return ::testing::AssertionFailure() << "no digits";
    // A single zero digit is the one allowed form of zero, so the top digit is tested only when
    // there are several.
    if (a->val.size() > 1 && a->val.back() == 0)
        return ::testing::AssertionFailure() << "zero top digit, nwords=" << a->val.size();
    return ::testing::AssertionSuccess();
}

// Value equality that also pins the sign flag of a non-zero result.
::testing::AssertionResult Same(const BN& got, const Mpz& want) {
    if (!got) return ::testing::AssertionFailure() << "null result";
    if (!Normal(got)) return Normal(got);
    // GMP has no negative zero, so a zero result passes whatever its sign flag says. Tests that
    // care about that flag read it directly.
    Mpz g = ToMpz(got);
    if (mpz_cmp(g, want) != 0)
        return ::testing::AssertionFailure() << "got " << g.Hex() << " want " << want.Hex();
    return ::testing::AssertionSuccess();
}

TEST_F(BigNumVsGmp, SumDiffAddSub) {
    for (int i = 0; i < 400; ++i) {
        Mpz a = Next(), b = Next(), want;
        BN x = FromMpz(a), y = FromMpz(b);
        mpz_add(want, a, b);
        ASSERT_TRUE(Same(Sum(x, y), want)) << a.Hex() << " + " << b.Hex();
        // Add and Sub change their first argument, so they work on copies; x and y are needed
        // unchanged for the later checks of the round.
        BN acc = CopyBN(x);
        Add(acc, y);
        ASSERT_TRUE(Same(acc, want));
        mpz_sub(want, a, b);
        ASSERT_TRUE(Same(Diff(x, y), want)) << a.Hex() << " - " << b.Hex();
        acc = CopyBN(x);
        Sub(acc, y);
        ASSERT_TRUE(Same(acc, want));
    }
}

TEST_F(BigNumVsGmp, AddToItself) {
    for (int i = 0; i < 50; ++i) {
        Mpz a = Next(), want;
        BN x = FromMpz(a);
        // Both arguments are the same object, which catches an implementation that reads the
        // second operand after overwriting the first. The result must be 2a, and subtracting that
        // from itself must give zero.
        Add(x, x);
        mpz_mul_2exp(want, a, 1);
        ASSERT_TRUE(Same(x, want));
        Sub(x, x);
        EXPECT_TRUE(IsZero(x));
    }
}

TEST_F(BigNumVsGmp, Prod) {
    for (int i = 0; i < 300; ++i) {
        Mpz a = Next(), b = Next(), want;
        mpz_mul(want, a, b);
        BN p = Prod(FromMpz(a), FromMpz(b));
        ASSERT_TRUE(Same(p, want)) << a.Hex() << " * " << b.Hex();
        // The sign flag is the exclusive-or of the operands' flags, zero included.
        EXPECT_EQ(p->negative, (mpz_sgn(a.get()) < 0) != (mpz_sgn(b.get()) < 0));
    }
}

TEST_F(BigNumVsGmp, DivideModModU) {
    for (int i = 0; i < 500; ++i) {
        Mpz a = Next(), b = NextNonZero();
        // Divisors close to the dividend's size exercise the quotient-digit correction.
        if (ops_->Below(3) == 0 && mpz_sizeinbase(a, 2) > 64) {
            // b becomes a without its lowest 0 to 63 bits, so the two lengths differ by less than
            // two 32-bit digits. A shift of 0 makes them equal, with quotient 1 and remainder 0.
            mpz_tdiv_q_2exp(b, a, ops_->Below(64));
            if (mpz_sgn(b.get()) == 0) mpz_set_ui(b, 3);
        }
        BN x = FromMpz(a), y = FromMpz(b), q, r;
        Divide(x, y, q, r);
        Mpz wq, wr;
        // Division truncates toward zero and the remainder takes the dividend's sign: -7 / 2 gives
        // -3 and -1.
        mpz_tdiv_qr(wq, wr, a, b);
        // For a zero dividend only the value of both results is checked, not their digit form, and
        // the rest of the round is skipped.
        if (mpz_sgn(a.get()) == 0) {
            EXPECT_TRUE(IsZero(q) && IsZero(r));
            continue;
        }
        ASSERT_TRUE(Same(q, wq)) << a.Hex() << " / " << b.Hex();
        ASSERT_TRUE(Same(r, wr)) << a.Hex() << " % " << b.Hex();
        Mpz am, bm, wm;
        mpz_abs(am, a);
        mpz_abs(bm, b);
        mpz_tdiv_r(wm, am, bm);
        // ModU works on magnitudes while Mod follows the dividend's sign: for -7 and 5, ModU gives
        // 2 and Mod gives -2.
        BN mu = ModU(x, y);
        ASSERT_TRUE(Same(mu, wm));
        EXPECT_FALSE(mu->negative);
        ASSERT_TRUE(Same(Mod(x, y), wr));
        // The low 32 bits of |b| serve as a one-digit divisor. They are zero when b is a multiple
        // of 2^32, and that round skips the check.
        const unsigned long c = mpz_get_ui(bm) & 0xFFFFFFFFul;
        if (c != 0) {
            EXPECT_EQ(ModCardU(x, std::uint32_t(c)), mpz_tdiv_ui(am, c));
        }
    }
}

TEST_F(BigNumVsGmp, ModularPowerOddAndEven) {
    for (int i = 0; i < 120; ++i) {
        // Moduli up to 5000 bits; the even ones (plain path, slow in sanitizer builds) and the
        // exponents of the largest moduli kept smaller.
        const bool huge = ops_->Below(10) == 0;
        const unsigned long mbits = huge ? kMaxBits : 1 + ops_->Below(1100);
        Mpz m = ops_->Next(mbits, false), base = Next(false);
        Mpz e = ops_->Next(huge ? 400 : mbits, false);
        // GMP cannot reduce modulo 0, so a zero draw becomes 7; the zero modulus has its own case
        // in ModularPowerLargeAndEdgeModuli.
        if (mpz_sgn(m.get()) == 0) mpz_set_ui(m, 7);
        // Even moduli survive only up to 600 bits, and there only when Below(4) gives 0 and the
        // drawn value was even already.
        if (huge || mpz_sizeinbase(m.get(), 2) > 600 || ops_->Below(4) != 0) mpz_setbit(m, 0);
        Mpz want;
        mpz_powm(want, base, e, m);
        BN bm = FromMpz(base), be = FromMpz(e), bmod = FromMpz(m);
        ASSERT_TRUE(Same(ModularPower(bm, be, bmod), want))
            << base.Hex() << " ^ " << e.Hex() << " mod " << m.Hex();
        // The public variant must give the same value for the same input. The base is drawn
        // without regard to m and is often larger, so both functions also have to reduce it.
        ASSERT_TRUE(Same(ModularPowerPublic(bm, be, bmod), want));
    }
}

// The differential check on each engine (IFMA and ADX need the processor; on one without them
// the engines fall back and the check still runs), single and paired.
class EngineVsGmp : public BigNumVsGmp,
                    public ::testing::WithParamInterface<Montgomery::Engine> {
protected:
    // The engine choice outlives the test, so it is put back here for the tests that follow.
    // TearDown also runs after a failed ASSERT, which leaves the test body early.
    void TearDown() override { Montgomery::SelectEngine(Montgomery::Engine::Best); }
};

TEST_P(EngineVsGmp, ModularPower) {
    // This has to come before the first power, since the choice applies to contexts created
    // afterwards.
    Montgomery::SelectEngine(GetParam());
    // First every size with an unrolled kernel (exact limb counts), then random sizes.
    const unsigned long unrolled[] = {4, 6, 8, 12, 16, 24, 32, 48, 64};
    for (int i = 0; i < 60; ++i) {
        // Rounds 0 to 8 take the listed sizes, from 4 limbs = 256 bits to 64 limbs = 4096 bits.
        // Rounds 9 to 19 go up to 4200 bits, and the remaining 40 stay within 1100.
        const unsigned long mbits = i < 9 ? 64 * unrolled[i] : 1 + ops_->Below(i < 20 ? 4200 : 1100);
        Mpz m = ops_->Next(mbits, false), base = Next(false), e = ops_->Next(600, false);
        if (i < 9) {
            // Next only promises at most mbits bits, so the modulus is drawn again and its top bit
            // set. Otherwise it could fall short of the limb count this round is meant for.
            mpz_urandomb(m, ops_->State(), mbits);
            mpz_setbit(m, mbits - 1);
        }
        mpz_setbit(m, 0);
        // The modulus is odd by now, so only 1 can be below 3; a Montgomery context needs m >= 3.
        if (mpz_cmp_ui(m.get(), 3) < 0) mpz_set_ui(m, 3);
        Mpz want;
        mpz_powm(want, base, e, m);
        BN r = ModularPower(FromMpz(base), FromMpz(e), FromMpz(m));
        ASSERT_TRUE(Same(r, want)) << base.Hex() << " ^ " << e.Hex() << " mod " << m.Hex();
    }
}

TEST_P(EngineVsGmp, ModularPowerPair) {
    Montgomery::SelectEngine(GetParam());
    // Pairs of the same size (the CRT case, run in lockstep where possible), of sizes one
    // 52-bit limb apart, and with an even modulus (plain path).
    for (int i = 0; i < 24; ++i) {
        const unsigned long bits = 64 + ops_->Below(i < 12 ? 2200 : 600);
        Mpz m1, m2, b1, b2, e1, e2, w1, w2;
        mpz_urandomb(m1, ops_->State(), bits);
        // i % 3 selects the shape: 0 gives two odd moduli of equal length, 1 makes the second 60
        // bits longer, and 2 leaves the low bit of m2 as drawn, so it may be even.
        mpz_urandomb(m2, ops_->State(), i % 3 == 1 ? bits + 60 : bits);
        mpz_setbit(m1, bits - 1);
        mpz_setbit(m2, i % 3 == 1 ? bits + 59 : bits - 1);
        mpz_setbit(m1, 0);
        if (i % 3 != 2) mpz_setbit(m2, 0);
        if (mpz_cmp_ui(m2.get(), 2) < 0) mpz_set_ui(m2, 9);
        b1 = Next(false);
        b2 = Next(false);
        mpz_urandomb(e1, ops_->State(), bits);
        // The second exponent has its own length, from 0 bits to the full size, so a lockstep run
        // must cope with exponents of different digit counts. With 0 bits the exponent is 0 and
        // the result must be 1.
        mpz_urandomb(e2, ops_->State(), ops_->Below(bits + 1));
        mpz_powm(w1, b1, e1, m1);
        mpz_powm(w2, b2, e2, m2);
        BN r1, r2;
        ModularPowerPair(FromMpz(b1), FromMpz(e1), FromMpz(m1), FromMpz(b2), FromMpz(e2),
                         FromMpz(m2), r1, r2);
        // Each result is compared with its own expected value, so swapped outputs or one
        // computation spilling into the other would show.
        ASSERT_TRUE(Same(r1, w1)) << "first of pair " << i;
        ASSERT_TRUE(Same(r2, w2)) << "second of pair " << i;
    }
}

// Every TEST_P above runs once per engine. With KELVOR_TEST_SEED set, the three runs draw the same
// operands, so a failure on just one of them points to that engine.
INSTANTIATE_TEST_SUITE_P(Engines, EngineVsGmp,
                         ::testing::Values(Montgomery::Engine::Best, Montgomery::Engine::Scalar,
                                           Montgomery::Engine::Portable));

TEST_F(BigNumVsGmp, ModularPowerLargeAndEdgeModuli) {
    // Full-size RSA-like shapes: modulus of exactly 1024, 2048, 4096 bits, top bit set.
    for (unsigned long bits : {64ul, 512ul, 1024ul, 1056ul, 2048ul, 4096ul}) {
        Mpz m = ops_->Next(0, false), base, e, want;
        gmp_randstate_t st;
        gmp_randinit_mt(st);
        // A separate generator seeded per size makes each operand set depend only on the seed and
        // the bit length, not on earlier draws from ops_.
        gmp_randseed_ui(st, seed_ + bits);
        mpz_urandomb(m, st, bits);
        mpz_setbit(m, bits - 1);
        mpz_setbit(m, 0);
        mpz_urandomm(base, st, m);
        mpz_urandomb(e, st, bits);
        gmp_randclear(st);
        mpz_powm(want, base, e, m);
        ASSERT_TRUE(Same(ModularPower(FromMpz(base), FromMpz(e), FromMpz(m)), want)) << bits;
    }
    // Moduli 1 and 0, exponent 0, base 0, base a multiple of the modulus.
    struct Case {
        long b, e, m, want;
    } cases[] = {
        {5, 3, 1, 0},  {0, 0, 1, 0}, {5, 0, 7, 1},     {0, 0, 7, 1},
        {0, 5, 7, 0},  {14, 3, 7, 0}, {2, 10, 1000, 24}, {5, 3, 0, 0},
        {5, 0, 0, 1},  {3, 5, 8, 3},
    };
    // The expected values are written by hand because GMP cannot take modulus 0. They fix the
    // conventions: modulus 1 gives 0 even for exponent 0, 0^0 mod 7 is 1, and modulus 0 gives 0,
    // or 1 when the exponent is 0.
    for (const Case& c : cases) {
        BN r = ModularPower(MakeBignum(c.b), MakeBignum(c.e), MakeBignum(c.m));
        EXPECT_TRUE(Same(r, Mpz(c.want))) << c.b << "^" << c.e << " mod " << c.m;
    }
}

TEST_F(BigNumVsGmp, ModInverseAndGcd) {
    for (int i = 0; i < 150; ++i) {
        Mpz a = Next(false), m = Next(false), g, want;
        // Moduli 0 and 1 are raised to 2 before GMP and BigNum see them, so the inverse is tested
        // only for moduli of at least 2.
        if (mpz_cmp_ui(m.get(), 2) < 0) mpz_set_ui(m, 2);
        mpz_gcd(g, a, m);
        ASSERT_TRUE(Same(Gcd(FromMpz(a), FromMpz(m)), g));
        BN inv = ModInverse(FromMpz(a), FromMpz(m));
        // GMP returns 0 when a and m share a factor, as with 4 mod 6, and ModInverse must then
        // return null. Otherwise the exact representative counts: the inverse of 3 mod 7 must be
        // 5, not -2.
        if (mpz_invert(want, a, m) == 0) {
            EXPECT_EQ(inv, nullptr) << a.Hex() << " mod " << m.Hex();
        } else {
            ASSERT_TRUE(Same(inv, want)) << a.Hex() << " mod " << m.Hex();
        }
    }
}

TEST_F(BigNumVsGmp, ShiftsAndSteps) {
    for (int i = 0; i < 300; ++i) {
        Mpz a = Next(), mag, want;
        mpz_abs(mag, a);
        const bool neg = mpz_sgn(a.get()) < 0;
        // Shifts of 0 to 199 bits cover no move, whole 32-bit digits and mixtures: 70 is two
        // digits and 6 bits.
        const std::uint32_t n = std::uint32_t(ops_->Below(200));
        BN x = FromMpz(a);
        LSBN(x, n);
        mpz_mul_2exp(want, mag, n);
        EXPECT_EQ(mpz_cmp(MagToMpz(x), want), 0);
        EXPECT_EQ(x->negative, neg);
        x = FromMpz(a);
        RSBN(x, n);
        // Right shifts act on the magnitude, so -5 shifted by 1 has magnitude 2, not the 3 of a
        // rounding-down division. A shift past the top bit must leave one zero digit, which Normal
        // checks.
        mpz_tdiv_q_2exp(want, mag, n);
        EXPECT_EQ(mpz_cmp(MagToMpz(x), want), 0);
        EXPECT_TRUE(Normal(x));
        x = FromMpz(a);
        Double(x);
        mpz_mul_2exp(want, mag, 1);
        EXPECT_EQ(mpz_cmp(MagToMpz(x), want), 0);
        x = FromMpz(a);
        Halve(x);
        mpz_tdiv_q_2exp(want, mag, 1);
        EXPECT_EQ(mpz_cmp(MagToMpz(x), want), 0);
        EXPECT_TRUE(Normal(x));
        // Steps are checked for nonzero values only. These are signed: Incr takes -1 to 0, while
        // Decr takes it to -2 and so enlarges the magnitude.
        if (mpz_sgn(a.get()) != 0) {
            x = FromMpz(a);
            Incr(x);
            mpz_add_ui(want, a, 1);
            ASSERT_TRUE(Same(x, want));
            x = FromMpz(a);
            Decr(x);
            mpz_sub_ui(want, a, 1);
            ASSERT_TRUE(Same(x, want));
        }
    }
}

TEST_F(BigNumVsGmp, QueriesAndCompare) {
    for (int i = 0; i < 400; ++i) {
        Mpz a = Next(), b = Next();
        BN x = FromMpz(a), y = FromMpz(b);
        // GMP promises only the sign of its comparison result, so it is reduced to -1, 0 or 1
        // before it is compared with Cmp.
        const int want = mpz_cmp(a, b);
        // Zeros carry no sign here, so signed comparison matches GMP.
        EXPECT_EQ(Cmp(x, y), (want > 0) - (want < 0)) << a.Hex() << " vs " << b.Hex();
        EXPECT_EQ(Sign(x), mpz_sgn(a.get()));
        // GMP reports one bit for zero where Nbits must report 0, so zero is handled apart.
        const std::uint32_t bits = mpz_sgn(a.get()) == 0 ? 0 : std::uint32_t(mpz_sizeinbase(a, 2));
        EXPECT_EQ(Nbits(x), bits);
        EXPECT_EQ(NbytesNLZ(x), bits == 0 ? 1u : (bits + 7) / 8);
        // Nbytes leaves room for a sign bit and NbytesNLZ does not: 255 has 8 bits and needs 2
        // bytes here but 1 above. Zero takes one byte in both.
        EXPECT_EQ(Nbytes(x), bits == 0 ? 1u : bits / 8 + 1);
        EXPECT_EQ(IsOdd(x), mpz_odd_p(a.get()) != 0);
        Mpz mag;
        mpz_abs(mag, a);
        // Int clamps values outside the 32-bit range to the nearest limit instead of cutting off
        // their high bits.
        const std::int32_t iv = Int(x);
        if (mpz_cmp_si(a.get(), INT32_MAX) > 0)
            EXPECT_EQ(iv, INT32_MAX);
        else if (mpz_cmp_si(a.get(), INT32_MIN) < 0)
            EXPECT_EQ(iv, INT32_MIN);
        else
            EXPECT_EQ(iv, mpz_get_si(a));
    }
}

TEST_F(BigNumVsGmp, ByteAndTextConversions) {
    for (int i = 0; i < 300; ++i) {
        Mpz a = Next();
        BN x = FromMpz(a);
        // Two's complement big-endian of the minimal length: GMP's magnitude bytes with a sign
        // byte when the top bit is set, negated for negative values.
        std::vector<std::uint8_t> got;
        const std::uint32_t n = BNtoBytes(x, got);
        ASSERT_EQ(n, got.size());
        ASSERT_EQ(n, Nbytes(x));
        Mpz back;
        // The import reads the bytes as unsigned, most significant first. When the top bit is set,
        // 2^(8 * length) is subtracted to recover the negative value: -5 is stored as 0xFB = 251,
        // and 251 - 256 = -5.
        mpz_import(back, got.size(), 1, 1, 1, 0, got.data());
        if (!got.empty() && (got[0] & 0x80)) {
            Mpz mod;
            mpz_setbit(mod, 8 * got.size());
            mpz_sub(back, back, mod);
        }
        ASSERT_EQ(mpz_cmp(back, a), 0) << a.Hex();
        // Magnitude forms.
        Mpz mag;
        mpz_abs(mag, a);
        std::vector<std::uint8_t> be;
        BNtoBytesBE(x, be);
        ASSERT_EQ(be.size(), NbytesNLZ(x));
        BN round = BytesBEtoBN(be);
        ASSERT_TRUE(Same(round, mag));
        // Three junk bytes in front show that BinToBN honours its offset; reading from the start
        // would give a different number.
        std::vector<std::uint8_t> padded(3 + be.size(), 0xEE);
        std::copy(be.begin(), be.end(), padded.begin() + 3);
        ASSERT_TRUE(Same(BinToBN(padded, 3, std::uint32_t(be.size())), mag));
        // The requested length may be smaller or larger than needed. A 2-byte value asked for as 5
        // bytes gets leading zeros, and asked for as 1 byte it still comes out as 2, never cut.
        const std::uint32_t want = std::uint32_t(ops_->Below(be.size() + 8));
        std::vector<std::uint8_t> exact;
        BNtoBytesExact(x, want, exact);
        ASSERT_EQ(exact.size(), std::max<std::size_t>(want, be.size()));
        ASSERT_TRUE(Same(BytesBEtoBN(exact), mag));
        // Text.
        std::string hex = mag.Hex();
        ASSERT_TRUE(Same(HexToBN(hex), mag)) << hex;
        char* dec = mpz_get_str(nullptr, 10, a);
        EXPECT_EQ(ToDecimal(x), std::string(dec));
        void (*freefn)(void*, size_t);
        // GMP allocated the decimal string, so it must be released through GMP's own free
        // function, which also wants the block's size: the text plus its terminating zero.
        mp_get_memory_functions(nullptr, nullptr, &freefn);
        freefn(dec, std::strlen(dec) + 1);
    }
}

}  // namespace
