// Primality tests on known primes, Carmichael numbers and strong pseudoprimes, and the exact
// size of generated primes (checked by GMP).
#include <gtest/gtest.h>

#include "BigNum.h"
#include "GmpBridge.h"
#include "Primes.h"

using namespace BigNum;
using gmpbridge::FromMpz;
using gmpbridge::Mpz;

namespace {

// Parses through GMP because many of the table values are too large for a built-in integer.
BN Dec(const char* text) { return FromMpz(Mpz(text)); }

// Shifts 1 up and takes one away, which leaves exactly that many one bits.
BN PowerOfTwoMinusOne(unsigned bits) {
    BN v = MakeBignum(1);
    LSBN(v, bits);
    Decr(v);
    return v;
}

TEST(Primes, KnownPrimes) {
    const char* primes[] = {"5", "7", "1229", "65537", "2147483647", "4294967291",
                            "4294967311", "18446744073709551557",
                            "170141183460469231731687303715884105727"};
    for (const char* p : primes) {
        BN v = Dec(p);
        EXPECT_TRUE(Primes::RabinMiller(v, 20)) << p;
        EXPECT_TRUE(Primes::FermatPseudoprime(v)) << p;
        // ProbablePrime is not required to accept the entries of at most 11 bits, which are 5, 7
        // and 1229.
        EXPECT_TRUE(Primes::ProbablePrime(v, false) || Nbits(v) <= 11) << p;
    }
    // These exponents give Mersenne primes, from two digits at 61 bits up to nineteen at 607.
    for (unsigned m : {61u, 89u, 107u, 521u, 607u}) {
        BN v = PowerOfTwoMinusOne(m);
        EXPECT_TRUE(Primes::RabinMiller(v, 10)) << "2^" << m << "-1";
        EXPECT_TRUE(Primes::ProbablePrime(v, false)) << "2^" << m << "-1";
    }
}

TEST(Primes, CompositesIncludingCarmichaelAndStrongPseudoprimes) {
    const char* composites[] = {
        "9", "15", "25", "561", "1105", "1729", "2465", "6601", "8911",
        "2047",                      // strong pseudoprime to base 2
        "1373653",                   // to bases 2, 3
        "25326001",                  // to bases 2, 3, 5
        "3215031751",                // to bases 2, 3, 5, 7
        "2152302898747",             // to bases 2 .. 11
        "3474749660383",             // to bases 2 .. 13
        "341550071728321",           // to bases 2 .. 17
        "3825123056546413051",       // to bases 2 .. 23
        "318665857834031151167461",  // to bases 2 .. 37
        "4294967297",                // 641 * 6700417
    };
    for (const char* c : composites) {
        BN v = Dec(c);
        // GMP returns 0 only for a proven composite, so an entry it thinks may be prime is skipped
        // and does not fail the test.
        if (Mpz z(c); mpz_probab_prime_p(z, 40) != 0) continue;  // guard the table itself
        // A random base exposes a composite with a chance of at least 3/4, so forty rounds make an
        // accidental pass negligible.
        EXPECT_FALSE(Primes::RabinMiller(v, 40)) << c;
        EXPECT_FALSE(Primes::ProbablePrime(v, false)) << c;
    }
    // 2047 divides 2^11 - 1 and 2046 is a multiple of 11, so 2^2046 is 1 modulo 2047 and the base
    // 2 Fermat test is fooled. For 2049, 2^11 is -1, so 2^2048 reduces to 2^2 = 4 and the number
    // is rejected.
    EXPECT_TRUE(Primes::FermatPseudoprime(Dec("2047")));
    EXPECT_FALSE(Primes::FermatPseudoprime(Dec("2049")));
    EXPECT_TRUE(Primes::FermatPseudoprime(Dec("3215031751")));
    EXPECT_FALSE(Primes::FermatPseudoprime(Dec("1")));
    // 9 has no strong liars among the bases 2 .. 7.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(Primes::RabinMiller(MakeBignum(9), 1));
}

TEST(Primes, LargeCarmichaelNumbers) {
    // (6k+1)(12k+1)(18k+1) is a Carmichael number when all three factors are prime; pick ones
    // far above one digit so that the multi-digit Miller-Rabin path is the one tested.
    int found = 0;
    // From k = 1000000 the factors exceed six million and the product 1296 * k^3 passes 2^64, so
    // it needs three digits. The search ends at three hits or at the upper bound.
    for (unsigned long k = 1000000; found < 3 && k < 2000000; ++k) {
        Mpz a, b, c, n;
        mpz_set_ui(a, 6 * k + 1);
        mpz_set_ui(b, 12 * k + 1);
        mpz_set_ui(c, 18 * k + 1);
        if (!mpz_probab_prime_p(a, 25) || !mpz_probab_prime_p(b, 25) || !mpz_probab_prime_p(c, 25))
            continue;
        mpz_mul(n, a, b);
        mpz_mul(n, n, c);
        ++found;
        BN v = FromMpz(n);
        // Trial division has to let the number through, which shows that the rejection on the next
        // line comes from Rabin-Miller alone.
        EXPECT_TRUE(Primes::SimplePrimeTest(v)) << "factors above the table: " << n.Hex();
        EXPECT_FALSE(Primes::RabinMiller(v, 40)) << n.Hex();
    }
    // Without this check the test would pass even if the search had found no number to try.
    EXPECT_EQ(found, 3);
}

TEST(Primes, SmallValuesAndTrialDivision) {
    // A prime that trial division itself divides by is rejected too, as 3 and 1223 show. True
    // means only that no small factor was found: 1229 * 1231 passes although it is composite.
    EXPECT_FALSE(Primes::SimplePrimeTest(MakeBignum(3)));
    EXPECT_FALSE(Primes::SimplePrimeTest(MakeBignum(1223)));
    EXPECT_TRUE(Primes::SimplePrimeTest(MakeBignum(1229)));
    EXPECT_FALSE(Primes::SimplePrimeTest(MakeBignum(1229 * 2)));
    EXPECT_FALSE(Primes::SimplePrimeTest(MakeBignum(1223 * 1229)));
    EXPECT_TRUE(Primes::SimplePrimeTest(MakeBignum(1229 * 1231)));
    struct Case {
        int v;
        bool prime;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {5, true}};
    for (const Case& c : cases) EXPECT_EQ(Primes::RabinMiller(MakeBignum(c.v), 5), c.prime) << c.v;
    EXPECT_FALSE(Primes::RabinMiller(MakeBignum(-7), 5));
    // The moduli reach close to 2^32, where a product of two residues needs 64 bits, and several
    // bases exceed their modulus and must be reduced first.
    for (std::uint32_t m : {1000003u, 4294967291u, 65521u, 2u}) {
        for (std::uint32_t b : {3u, 65535u, 65536u, 4294967290u}) {
            Mpz want, base{long(b)};
            mpz_powm_ui(want, base, 123457, Mpz(long(m)));
            EXPECT_EQ(Primes::ModularPowerCCC(b, 123457, m), mpz_get_ui(want)) << b << " mod " << m;
        }
    }
}

TEST(Primes, GeneratedPrimesHaveTheExactLength) {
    struct Case {
        std::uint32_t n, mask;
        unsigned bits;
    } cases[] = {
        {1, 0xFFF, 12},         {1, 0xFFFFFFFF, 32}, {2, 0x1, 33},   {2, 0xFF, 40},
        {3, 0x7, 67},           {4, 0xFFFFFFFF, 128}, {5, 0x1FFFF, 145}, {8, 0xFFFFFFFF, 256},
        {17, 0x1, 513},         {16, 0xFFFFFFFF, 512},
    };
    // The expected length is 32 * (n - 1) plus the width of the mask: n = 5 with 0x1FFFF gives 128
    // + 17 = 145. The flag alternates so that both settings are used for each row.
    for (const Case& c : cases) {
        for (int rep = 0; rep < 3; ++rep) {
            BN p = Primes::RandomPrime(c.n, c.mask, rep % 2 == 0);
            // An assertion that stops the test, because the checks below use p and must not run on
            // null.
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(Nbits(p), c.bits) << c.n << "/" << std::hex << c.mask;
            EXPECT_EQ(Nwords(p), c.n);
            Mpz z = gmpbridge::ToMpz(p);
            EXPECT_NE(mpz_probab_prime_p(z, 30), 0) << z.Hex();
        }
    }
    EXPECT_EQ(Primes::RandomPrime(1, 0x7FF, true), nullptr) << "11 bits: no candidate passes";
    // A request for no digits, or with an empty mask for the top digit, has no possible answer and
    // returns null.
    EXPECT_EQ(Primes::RandomPrime(0, 0xFF, true), nullptr);
    EXPECT_EQ(Primes::RandomPrime(2, 0, true), nullptr);
}

}  // namespace
