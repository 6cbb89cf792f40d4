// Raw RSA operations with blinding and a check of every private result.
#include "RSA.h"

namespace RSA {

using namespace BigNum;

namespace {

bool InRange(const BN& x, const BN& n) {
    // A negative zero counts as zero; any other negative value is outside.
    if (!x || (x->negative && !IsZero(x))) return false;
    return Cmp(x, n) < 0 || (IsZero(x) && !IsZero(n));
}

// Uniform in 1 .. n-1.
BN RandomBelow(const BN& n) {
    const std::uint32_t bits = Nbits(n);
    const std::uint32_t words = (bits + 31) / 32;
    const std::uint32_t top = bits - 32 * (words - 1);
    const std::uint32_t mask = top == 32 ? 0xFFFFFFFFu : (1u << top) - 1;
    for (;;) {
        BN r = Rand(words);
        MaskTopWord(r, mask);
        Nbits(r);
        if (!IsZero(r) && Cmp(r, n) < 0) return r;
    }
}

BN MulMod(const BN& a, const BN& b, const BN& n) {
    BN p = Prod(a, b);
    return ModU(p, n);
}

// A fresh blinding pair: r^e mod n and r^-1 mod n. The inverse is taken of r*s for another
// random s and multiplied by s afterwards, so the inversion's running time says nothing
// about r. Null when n admits no inverse (not an RSA modulus).
bool MakeBlinding(const RSAKeys::RSAKeyType& key, BN& blind, BN& unblind) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        BN r = RandomBelow(key.n);
        BN s = RandomBelow(key.n);
        BN rs = MulMod(r, s, key.n);
        BN inv = ModInverse(rs, key.n);
        if (!inv) continue;
        unblind = MulMod(inv, s, key.n);
        blind = ModularPowerPublic(r, key.publicExp, key.n);
        return true;
    }
    return false;
}

// Garner: m1 = c^dp mod p, m2 = c^dq mod q, h = qinv*(m1-m2) mod p, m = m2 + h*q.
BN Crt(const BN& c, const RSAKeys::RSAKeyType& key) {
    BN m1, m2;
    ModularPowerPair(c, key.dp, key.p, c, key.dq, key.q, m1, m2);
    BN diff = Diff(m1, m2);
    BN h = Prod(key.qinv, diff);
    h = Mod(h, key.p);
    if (h->negative && !IsZero(h)) Add(h, key.p);
    h->negative = false;
    BN hq = Prod(h, key.q);
    return Sum(m2, hq);
}

enum class Path { Crt, Direct };

BN Private(const BN& c, const RSAKeys::RSAKeyType& key, Path path) {
    if (!key.n || !InRange(c, key.n)) return nullptr;
    if (path == Path::Crt && (!key.publicExp || !key.p || !key.q || !key.dp || !key.dq || !key.qinv))
        return nullptr;
    if (path == Path::Direct && !key.privateExp) return nullptr;
    if (path == Path::Direct && !key.publicExp) return ModularPower(c, key.privateExp, key.n);

    BN blind, unblind;
    if (!MakeBlinding(key, blind, unblind)) return nullptr;
    BN cb = MulMod(c, blind, key.n);
    BN mb = path == Path::Crt ? Crt(cb, key) : ModularPower(cb, key.privateExp, key.n);
    // The result must map back to the blinded input under the public exponent.
    if (Cmp(mb, key.n) >= 0) return nullptr;
    BN check = ModularPowerPublic(mb, key.publicExp, key.n);
    if (Cmp(check, cb) != 0) return nullptr;
    return MulMod(mb, unblind, key.n);
}

}  // namespace

BN PubKeyEncode(const BN& m, const RSAKeys::RSAKeyType& key) {
    if (!key.n || !key.publicExp || !InRange(m, key.n)) return nullptr;
    return ModularPowerPublic(m, key.publicExp, key.n);
}

BN Encrypt(const BN& m, const RSAKeys::RSAKeyType& key) { return PubKeyEncode(m, key); }

BN PrivKeyEncode(const BN& c, const RSAKeys::RSAKeyType& key) { return Private(c, key, Path::Crt); }

BN Decrypt(const BN& c, const RSAKeys::RSAKeyType& key) { return Private(c, key, Path::Crt); }

BN SlowDecrypt(const BN& c, const RSAKeys::RSAKeyType& key) {
    return Private(c, key, Path::Direct);
}

}  // namespace RSA
