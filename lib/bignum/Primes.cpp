// Prime search: whole fresh random candidates, each tested until one passes.
#include "Primes.h"

#include <array>

#include "OSRandom.h"

namespace Primes {

using namespace BigNum;

namespace {

// The first 200 primes (2 .. 1223).
constexpr std::array<std::uint32_t, 200> MakeSmallPrimes() {
    std::array<std::uint32_t, 200> p{};
    std::size_t n = 0;
    for (std::uint32_t c = 2; n < p.size(); ++c) {
        bool prime = true;
        // Trial division by the primes found so far, up to the square root of c. At c = 2 the
        // table is still empty, so 2 goes in untested; c = 25 is rejected when the loop reaches 5.
        for (std::size_t i = 0; i < n && p[i] * p[i] <= c; ++i)
            if (c % p[i] == 0) {
                prime = false;
                break;
            }
        if (prime) p[n++] = c;
    }
    return p;
}
constexpr auto kSmallPrimes = MakeSmallPrimes();
static_assert(kSmallPrimes[199] == 1223);

// The odd small primes in groups whose product fits 32 bits, so that one pass over the
// candidate's digits serves several primes.
struct Group {
    std::uint32_t product;
    std::uint8_t first, count;
};
constexpr std::size_t kMaxGroups = 200;
struct GroupTable {
    std::array<Group, kMaxGroups> g{};
    std::size_t n = 0;
};
constexpr GroupTable MakeGroups() {
    GroupTable t;
    // Index 0, the prime 2, is left out because SimplePrimeTest checks parity itself. The first
    // group is 3 * 5 * ... * 29 = 3234846615 (first 1, count 9); a factor of 31 would no longer
    // fit 32 bits.
    std::size_t i = 1;
    while (i < kSmallPrimes.size()) {
        std::uint64_t prod = kSmallPrimes[i];
        std::size_t first = i++;
        while (i < kSmallPrimes.size() && prod * kSmallPrimes[i] <= 0xFFFFFFFFull)
            prod *= kSmallPrimes[i++];
        t.g[t.n++] = Group{std::uint32_t(prod), std::uint8_t(first), std::uint8_t(i - first)};
    }
    return t;
}
constexpr GroupTable kGroups = MakeGroups();

// x^2 mod m.
BN ModularSquare(const BN& x, const BN& m) {
    BN r = ModU(x, m);
    BN sq = Prod(r, r);
    return ModU(sq, m);
}

// A base uniform in 2 .. am1-1 (that is 2 .. a-2). Drawing whole digits and rejecting those
// outside the range would almost never end when a's top digit is small, so the draw is cut to
// am1's bit length first.
BN DrawBase(const BN& am1) {
    const std::uint32_t bits = Nbits(am1);
    const std::uint32_t words = (bits + 31) / 32;
    // Bits used in the top digit, 1 to 32: a 33-bit am1 gives words 2, topBits 1, mask 1. A full
    // digit needs its own case below, since shifting a 32-bit value by 32 is undefined.
    const std::uint32_t topBits = bits - 32 * (words - 1);
    const std::uint32_t mask = topBits == 32 ? 0xFFFFFFFFu : (1u << topBits) - 1;
    const BN one = MakeBignum(1);
    for (;;) {
        BN a = Rand(words);
        MaskTopWord(a, mask);
        Nbits(a);  // normal form
        // Strict on both sides: 1 and a-1 pass the test for every odd a, so they prove nothing.
        // am1 must be at least 3, or no draw could ever be accepted.
        if (Cmp(a, one) > 0 && Cmp(a, am1) < 0) return a;
    }
}

bool RabinMillerLong(const BN& a, std::uint32_t nrounds) {
    BN am1 = CopyBN(a);
    Decr(am1);
    // Splits a-1 into 2^r * d with d odd; a = 13 gives d = 3, r = 2.
    BN d = CopyBN(am1);
    std::uint32_t r = 0;
    while (!IsOdd(d) && !IsZero(d)) {
        Halve(d);
        ++r;
    }
    for (std::uint32_t round = 0; round < nrounds; ++round) {
        BN base = DrawBase(am1);
        BN x = ModularPower(base, d, a);
        if (Eq(x, 1) || Cmp(x, am1) == 0) continue;
        bool passed = false;
        for (std::uint32_t k = 1; k < r; ++k) {
            x = ModularSquare(x, a);
            // x was neither 1 nor a-1 before this squaring, so a 1 here exposes a square root of 1
            // that cannot exist modulo a prime.
            if (Eq(x, 1)) return false;
            if (Cmp(x, am1) == 0) {
                passed = true;
                break;
            }
        }
        if (!passed) return false;
    }
    return true;
}

// The same test in native arithmetic, for odd a of at least 5; RabinMiller filters out the rest.
// For a = 9, d is 1 and r is 3: base 2 yields 2, 4, 7 and never 8, so 9 is composite.
bool RabinMillerShort(std::uint32_t a, std::uint32_t nrounds) {
    const std::uint32_t am1 = a - 1;
    std::uint32_t d = am1, r = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++r;
    }
    for (std::uint32_t round = 0; round < nrounds; ++round) {
        const std::uint32_t base = 2 + platform::RandomBelow(a - 3);  // 2 .. a-2
        std::uint32_t x = ModularPowerCCC(base, d, a);
        if (x == 1 || x == am1) continue;
        bool passed = false;
        for (std::uint32_t k = 1; k < r; ++k) {
            x = std::uint32_t(std::uint64_t(x) * x % a);
            if (x == 1) return false;
            if (x == am1) {
                passed = true;
                break;
            }
        }
        if (!passed) return false;
    }
    return true;
}

}  // namespace

std::uint32_t ModularPowerCCC(std::uint32_t base, std::uint32_t exponent, std::uint32_t modulus) {
    if (modulus == 0) return 0;
    std::uint64_t result = 1 % modulus;
    std::uint64_t b = base;
    // While b is below 2^16 its square fits 32 bits, so the reduction of b can wait. Afterwards
    // both factors stay below 2^32 and their product fits 64 bits.
    while (b < 65536 && exponent != 0) {
        if (exponent & 1) result = (result * b) % modulus;
        exponent >>= 1;
        b = b * b;
    }
    b %= modulus;
    while (exponent != 0) {
        if (exponent & 1) result = (result * b) % modulus;
        exponent >>= 1;
        b = (b * b) % modulus;
    }
    return std::uint32_t(result);
}

bool SimplePrimeTest(const BN& a) {
    if (!IsOdd(a)) return false;
    for (std::size_t gi = 0; gi < kGroups.n; ++gi) {
        const Group& g = kGroups.g[gi];
        // Each prime of the group divides the product, so r and a leave the same remainder modulo
        // that prime.
        const std::uint32_t r = ModCardU(a, g.product);
        for (std::size_t i = g.first; i < std::size_t(g.first) + g.count; ++i)
            if (r % kSmallPrimes[i] == 0) return false;
    }
    return true;
}

bool RabinMiller(const BN& a, std::uint32_t nrounds) {
    if (Sign(a) <= 0) return false;
    std::uint32_t v = 0;
    if (SingleWord(a, v)) {
        if (v < 5) return v == 2 || v == 3;
        if ((v & 1) == 0) return false;
        return RabinMillerShort(v, nrounds);
    }
    return RabinMillerLong(a, nrounds);
}

bool FermatPseudoprime(const BN& b) {
    BN one = MakeBignum(1);
    if (Cmp(b, one) <= 0) return false;
    BN bm1 = CopyBN(b);
    Decr(bm1);
    BN d = CopyBN(bm1);
    std::uint32_t s = 0;
    while (!IsOdd(d)) {
        Halve(d);
        ++s;
    }
    BN two = MakeBignum(2);
    BN x = ModularPower(two, d, b);
    if (Eq(x, 1) || Cmp(x, bm1) == 0) return true;
    // Reaching 1 needs no check, as further squares stay 1 and never equal b-1. For 341 = 11 * 31
    // the values are 32, then 1, so it fails here although 2^340 mod 341 is 1.
    for (std::uint32_t k = 1; k < s; ++k) {
        x = ModularSquare(x, b);
        if (Cmp(x, bm1) == 0) return true;
    }
    return false;
}

bool ProbablePrime(const BN& a, bool fast) {
    return SimplePrimeTest(a) && RabinMiller(a, 5) && (fast || FermatPseudoprime(a));
}

BN RandomPrime(std::uint32_t n, std::uint32_t mask, bool fast) {
    if (n == 0 || mask == 0) return nullptr;
    const std::uint32_t maskBits = 32 - std::uint32_t(__builtin_clz(mask));
    // From 12 bits up a candidate is at least 2048, so it cannot be one of the table's own primes,
    // which SimplePrimeTest rejects.
    if (32 * (n - 1) + maskBits <= 11) return nullptr;
    for (;;) {
        BN p = Rand(n);
        if (!HighBitSet(p, mask)) continue;
        SetLowBit(p);
        if (ProbablePrime(p, fast)) return p;
    }
}

}  // namespace Primes
