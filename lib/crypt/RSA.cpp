// Raw RSA operations with blinding and a check of every private result.
#include "RSA.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

#include "Montgomery.h"
#include "SecretMarks.h"

namespace RSA {

using namespace BigNum;

namespace {

std::atomic<BlindedInputObserver> gObserver{nullptr};

using Limb = Montgomery::Limb;
using Limbs = Montgomery::LimbStore;

// Limbs for a number's digits: the count follows the digit store, which is public (the key
// size), never the value.
std::size_t LimbCount(const BN& a) { return std::max<std::size_t>((a->val.size() + 1) / 2, 1); }

Limbs LimbsOf(const BN& a, std::size_t k) {
    Limbs out(k);
    Montgomery::ToLimbs(a->val, out.data(), k);
    return out;
}

BN ToBN(const Limb* x, std::size_t k) {
    DigitStore digits;
    Montgomery::FromLimbs(x, k, digits);
    BN r = Zero();
    r->val = std::move(digits);
    return r;
}

// r := a + b mod m, or a - b mod m, for a, b < m; the correction is applied by mask.
void AddMod(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t k, Limbs& t) {
    unsigned __int128 c = 0;
    for (std::size_t j = 0; j < k; ++j) {
        c += (unsigned __int128)a[j] + b[j];
        r[j] = Limb(c);
        c >>= 64;
    }
    const Limb carry = Limb(c);
    Limb borrow = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const unsigned __int128 d = (unsigned __int128)r[j] - m[j] - borrow;
        t[j] = Limb(d);
        borrow = Limb(d >> 64) & 1;
    }
    const Limb keep = Limb(0) - ((carry | (borrow ^ 1)) & 1);
    for (std::size_t j = 0; j < k; ++j) r[j] = (t[j] & keep) | (r[j] & ~keep);
}

void SubMod(Limb* r, const Limb* a, const Limb* b, const Limb* m, std::size_t k) {
    Limb borrow = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const unsigned __int128 d = (unsigned __int128)a[j] - b[j] - borrow;
        r[j] = Limb(d);
        borrow = Limb(d >> 64) & 1;
    }
    const Limb mask = Limb(0) - borrow;
    unsigned __int128 c = 0;
    for (std::size_t j = 0; j < k; ++j) {
        c += (unsigned __int128)r[j] + (m[j] & mask);
        r[j] = Limb(c);
        c >>= 64;
    }
}

// x mod m for x of any length, without a division (whose time would follow the secret
// prime): Horner over chunks of k limbs in the Montgomery domain. Each chunk is below R, and
// a Montgomery product takes any operand below R when the other is below m.
void ReduceCT(Montgomery::Context& ctx, const Limb* x, std::size_t xn, Limb* out) {
    const std::size_t k = ctx.Size();
    const std::size_t chunks = std::max<std::size_t>((xn + k - 1) / k, 1);
    Limbs acc(k, 0), t(k), chunk(k), scratch(k);
    for (std::size_t i = chunks; i-- > 0;) {
        for (std::size_t j = 0; j < k; ++j) chunk[j] = i * k + j < xn ? x[i * k + j] : 0;
        ctx.ToMont(t.data(), chunk.data());    // chunk*R
        ctx.ToMont(acc.data(), acc.data());    // v*R*R: the value so far moves up by R
        AddMod(acc.data(), acc.data(), t.data(), ctx.Modulus(), k, scratch);
    }
    ctx.FromMont(out, acc.data());
}

// Garner's CRT on the blinded input, every step in constant time: m1 = c^dp mod p,
// m2 = c^dq mod q, h = qinv*(m1 - m2) mod p, m = m2 + h*q. The result is blinded (uniform
// modulo n), so it may leave as an ordinary number.
BN CrtConstTime(const BN& c, const RSAKeys::RSAKeyType& key) {
    const std::size_t kp = LimbCount(key.p), kq = LimbCount(key.q);
    const std::size_t kn = std::max(LimbCount(key.n), LimbCount(c));
    const Limbs pl = LimbsOf(key.p, kp), ql = LimbsOf(key.q, kq), cl = LimbsOf(c, kn);
    Montgomery::Context cp(pl), cq(ql);
    if (cp.Size() != kp || cq.Size() != kq) return nullptr;  // not in normal form
    Limbs cpl(kp), cql(kq), m1(kp), m2(kq);
    ReduceCT(cp, cl.data(), kn, cpl.data());
    ReduceCT(cq, cl.data(), kn, cql.data());
    Montgomery::PowConstTimePair(m1.data(), cpl.data(), key.dp->val, pl, m2.data(), cql.data(),
                                 key.dq->val, ql);
    Limbs m2p(kp), d(kp), qi(kp), h(kp);
    ReduceCT(cp, m2.data(), kq, m2p.data());
    SubMod(d.data(), m1.data(), m2p.data(), pl.data(), kp);
    const std::size_t kqi = LimbCount(key.qinv);
    const Limbs qinvl = LimbsOf(key.qinv, kqi);
    ReduceCT(cp, qinvl.data(), kqi, qi.data());
    cp.Mul(h.data(), d.data(), qi.data());  // d*qinv/R
    cp.ToMont(h.data(), h.data());          // d*qinv
    // m = m2 + h*q < n, schoolbook with fixed loops.
    Limbs out(kp + kq, 0);
    std::copy(m2.begin(), m2.end(), out.begin());
    for (std::size_t i = 0; i < kp; ++i) {
        unsigned __int128 carry = 0;
        for (std::size_t j = 0; j < kq; ++j) {
            carry += (unsigned __int128)h[i] * ql[j] + out[i + j];
            out[i + j] = Limb(carry);
            carry >>= 64;
        }
        for (std::size_t j = i + kq; j < kp + kq; ++j) {
            carry += out[j];
            out[j] = Limb(carry);
            carry >>= 64;
        }
    }
    SecretMarks::Public(out.data(), out.size() * sizeof(Limb));
    return ToBN(out.data(), out.size());
}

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

// The pair of the last keys used, squared for each operation (r^2e and r^-2 blind as
// well as r^e and r^-1) and made afresh every BlindingUses operations: a fresh pair costs
// an inversion and a public power, about a tenth of a private operation. The pair is kept in
// Montgomery form with n's context, so that squaring it and applying it are one constant-time
// product each.
constexpr unsigned BlindingUses = 32;

struct Blinding {
    std::optional<Montgomery::Context> ctx;  // of n
    Limbs blind, unblind;                     // r^e*R and r^-1*R mod n
};

// Keyed by the whole public key: the blinding value is r^e, so a key with the
// same modulus but another exponent (a damaged key file) needs its own.
struct CachedBlinding {
    BN n, e;
    Blinding pair;
    unsigned uses = 0;
    std::uint64_t lastUse = 0;
};

struct BlindingCache {
    std::mutex m;
    std::array<CachedBlinding, 4> entries;
    std::uint64_t clock = 0;
};

BlindingCache& Blindings() {
    static BlindingCache cache;
    return cache;
}

bool NextBlinding(const RSAKeys::RSAKeyType& key, Blinding& out) {
    BlindingCache& cache = Blindings();
    std::lock_guard<std::mutex> lock(cache.m);
    CachedBlinding* slot = nullptr;
    for (CachedBlinding& c : cache.entries)
        if (c.n && Cmp(c.n, key.n) == 0 && Cmp(c.e, key.publicExp) == 0) slot = &c;
    const std::size_t k = LimbCount(key.n);
    if (slot == nullptr) {
        // Montgomery form needs an odd modulus; an even one is no RSA modulus.
        if (IsZero(key.n) || (key.n->val[0] & 1) == 0) return false;
        slot = &cache.entries[0];
        for (CachedBlinding& c : cache.entries)
            if (!c.n || c.lastUse < slot->lastUse) slot = &c;
        slot->pair.ctx.emplace(LimbsOf(key.n, k));
        if (slot->pair.ctx->Size() != k) {  // not in normal form
            slot->n = nullptr;
            return false;
        }
        slot->n = CopyBN(key.n);
        slot->e = CopyBN(key.publicExp);
        slot->uses = BlindingUses;
    }
    slot->lastUse = ++cache.clock;
    Montgomery::Context& ctx = *slot->pair.ctx;
    Limbs& blind = slot->pair.blind;
    Limbs& unblind = slot->pair.unblind;
    if (slot->uses >= BlindingUses) {
        BN b, u;
        if (!MakeBlinding(key, b, u)) {
            slot->n = nullptr;
            return false;
        }
        blind = LimbsOf(b, k);
        unblind = LimbsOf(u, k);
        ctx.ToMont(blind.data(), blind.data());
        ctx.ToMont(unblind.data(), unblind.data());
        slot->uses = 0;
    } else {
        ctx.Sqr(blind.data(), blind.data());
        ctx.Sqr(unblind.data(), unblind.data());
    }
    ++slot->uses;
    out = slot->pair;
    return true;
}

enum class Path { Crt, Direct };

BN Private(const BN& c, const RSAKeys::RSAKeyType& key, Path path) {
    if (!key.n || !InRange(c, key.n)) return nullptr;
    if (path == Path::Crt && (!key.publicExp || !key.p || !key.q || !key.dp || !key.dq || !key.qinv))
        return nullptr;
    if (path == Path::Direct && !key.privateExp) return nullptr;
    if (path == Path::Direct && !key.publicExp) return ModularPower(c, key.privateExp, key.n);

    Blinding b;
    if (!NextBlinding(key, b)) return nullptr;
    Montgomery::Context& nctx = *b.ctx;
    const std::size_t k = nctx.Size();
    Limbs x = LimbsOf(c, k);
    nctx.Mul(x.data(), x.data(), b.blind.data());  // c*r^e
    BN cb = ToBN(x.data(), k);
    if (const BlindedInputObserver observe = gObserver.load()) observe(cb);
    BN mb = path == Path::Crt ? CrtConstTime(cb, key) : ModularPower(cb, key.privateExp, key.n);
    if (!mb) return nullptr;
    // The result must map back to the blinded input under the public exponent.
    if (Cmp(mb, key.n) >= 0) return nullptr;
    BN check = ModularPowerPublic(mb, key.publicExp, key.n);
    if (Cmp(check, cb) != 0) return nullptr;
    x = LimbsOf(mb, k);
    nctx.Mul(x.data(), x.data(), b.unblind.data());  // m*r
    return ToBN(x.data(), k);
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

void SetBlindedInputObserver(BlindedInputObserver observer) { gObserver.store(observer); }

}  // namespace RSA
