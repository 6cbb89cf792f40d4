// RSA key generation.
#include "RSAGenerate.h"

#include "BigNum.h"
#include "Primes.h"

namespace RSAGenerate {

using namespace BigNum;

namespace {

// Builds an RSA private key by drawing two distinct primes sized to fill the requested bit length,
// deriving d from lcm(p-1, q-1), and then taking the CRT values from d, p and q. The key record is
// filled only at the very end, so an early return hands back an empty key.
void Say(std::FILE* console, const char* text) {
    if (!console) return;
    std::fputs(text, console);
    std::fflush(console);
}

BN Lcm(const BN& a, const BN& b) {
    if (Cmp(a, b) == 0) return CopyBN(a);
    BN g = Gcd(a, b);
    BN prod = Prod(a, b);
    BN q, r;
    Divide(prod, g, q, r);
    return q;
}

}  // namespace

// Shifts all-ones right until no bit is left at position nbits or above: 5 gives 0x1F. The nbits <
// 32 test comes first because shifting a 32-bit value by 32 is undefined.
std::uint32_t MakeMask(std::uint32_t nbits) {
    std::uint32_t mask = 0xFFFFFFFFu;
    while (nbits < 32 && mask >> nbits) mask >>= 1;
    return mask;
}

RSAKeys::RSAKeyType RSA_Generate(std::uint32_t keylength, std::FILE* console) {
    RSAKeys::RSAKeyType key;
    if (keylength < 64) {
        Say(console, "ERROR: specified key size is too small.\n");
        return key;
    }
    if (console) {
        std::fprintf(console, "Desired key length is %u bits\n", keylength);
        std::fflush(console);
    }
    // For 1000 bits, L is 31 and bitsover 8: p gets 15 words and q 17 with a top word of 8 bits,
    // so 480 + 520 = 1000.
    const std::uint32_t L = keylength / 32, bitsover = keylength % 32;

    Say(console, "Looking for first prime\n");
    BN p = Primes::RandomPrime(L / 2, 0xFFFFFFFFu, true);
    Say(console, "Looking for second prime\n");
    BN q;
    do {
        // Equal primes (possible only when both have the same size) give no usable key.
        if (bitsover == 0)
            q = Primes::RandomPrime(L - L / 2, 0xFFFFFFFFu, true);
        else
            q = Primes::RandomPrime(L - L / 2 + 1, MakeMask(bitsover), true);
    } while (Cmp(p, q) == 0);

    BN n = Prod(p, q);
    BN pm1 = CopyBN(p), qm1 = CopyBN(q);
    Decr(pm1);
    Decr(qm1);
    BN lambda = Lcm(pm1, qm1);
    BN e = MakeBignum(65537);
    // e has an inverse modulo lambda only if 65537, a prime, divides neither p-1 nor q-1.
    BN g = Gcd(e, lambda);
    if (!Eq(g, 1)) {
        Say(console, "Poorly chosen e. Try again.\n");
        return key;
    }
    BN d = ModInverse(e, lambda);
    BN qinv = ModInverse(q, p);
    if (!d || !qinv) return key;  // cannot happen for distinct primes and gcd(e, lambda) = 1
    BN quot, dp, dq;
    Divide(d, pm1, quot, dp);
    Divide(d, qm1, quot, dq);

    key.n = std::move(n);
    key.publicExp = std::move(e);
    key.privateExp = std::move(d);
    key.p = std::move(p);
    key.q = std::move(q);
    key.dp = std::move(dp);
    key.dq = std::move(dq);
    key.qinv = std::move(qinv);
    return key;
}

}  // namespace RSAGenerate
