// Batched divsteps on signed 62-bit limbs: each batch of 62 steps is worked out on the low
// bits alone, then applied to the full numbers as one 2x2 matrix.
#include "Inversion.h"

#include <vector>

namespace Inversion {

namespace {

using I128 = __int128;
constexpr std::uint64_t M62 = (std::uint64_t(1) << 62) - 1;
using Limbs = std::vector<std::int64_t, BigNum::WipingAllocator<std::int64_t>>;

struct Matrix {
    std::int64_t u, v, q, r;
};

// 62 divsteps on the low bits of f (odd) and g; returns the new eta (= -delta).
std::int64_t Divsteps62(std::int64_t eta, std::uint64_t f, std::uint64_t g, Matrix& t) {
    std::uint64_t u = 1, v = 0, q = 0, r = 1;
    int i = 62;
    for (;;) {
        // Steps that only halve g, all at once (a sentinel bit stops the count at i).
        const int zeros = __builtin_ctzll(g | (~std::uint64_t(0) << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) break;
        std::uint64_t w;
        int limit;
        if (eta < 0) {
            eta = -eta;
            std::uint64_t tmp = f;
            f = g;
            g = std::uint64_t(0) - tmp;
            tmp = u;
            u = q;
            q = std::uint64_t(0) - tmp;
            tmp = v;
            v = r;
            r = std::uint64_t(0) - tmp;
            // Cancel up to 6 low bits of g with a multiple of f (no more than i steps remain,
            // and no more than eta+1 before the sign of eta flips again).
            limit = int(eta) + 1 > i ? i : int(eta) + 1;
            const std::uint64_t m = (~std::uint64_t(0) >> (64 - limit)) & 63u;
            w = (f * g * (f * f - 2)) & m;
        } else {
            limit = int(eta) + 1 > i ? i : int(eta) + 1;
            const std::uint64_t m = (~std::uint64_t(0) >> (64 - limit)) & 15u;
            w = f + (((f + 1) & 4) << 1);
            w = (std::uint64_t(0) - w * g) & m;
        }
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = Matrix{std::int64_t(u), std::int64_t(v), std::int64_t(q), std::int64_t(r)};
    return eta;
}

// (f, g) := (u*f + v*g, q*f + r*g) / 2^62 over the first len limbs (exact division).
void UpdateFG(std::size_t len, Limbs& f, Limbs& g, const Matrix& t) {
    I128 cf = I128(t.u) * f[0] + I128(t.v) * g[0];
    I128 cg = I128(t.q) * f[0] + I128(t.r) * g[0];
    cf >>= 62;
    cg >>= 62;
    for (std::size_t i = 1; i < len; ++i) {
        cf += I128(t.u) * f[i] + I128(t.v) * g[i];
        cg += I128(t.q) * f[i] + I128(t.r) * g[i];
        f[i - 1] = std::int64_t(std::uint64_t(cf) & M62);
        g[i - 1] = std::int64_t(std::uint64_t(cg) & M62);
        cf >>= 62;
        cg >>= 62;
    }
    f[len - 1] = std::int64_t(cf);
    g[len - 1] = std::int64_t(cg);
}

// (d, e) := (u*d + v*e, q*d + r*e) / 2^62 mod m, adding multiples of m so that the division
// is exact; d and e stay within (-2m, m).
void UpdateDE(Limbs& d, Limbs& e, const Matrix& t, const Limbs& m, std::uint64_t minv62) {
    const std::size_t n = d.size();
    const std::int64_t sd = d[n - 1] >> 63, se = e[n - 1] >> 63;
    std::int64_t md = (t.u & sd) + (t.v & se);
    std::int64_t me = (t.q & sd) + (t.r & se);
    I128 cd = I128(t.u) * d[0] + I128(t.v) * e[0];
    I128 ce = I128(t.q) * d[0] + I128(t.r) * e[0];
    md -= std::int64_t((minv62 * std::uint64_t(cd) + std::uint64_t(md)) & M62);
    me -= std::int64_t((minv62 * std::uint64_t(ce) + std::uint64_t(me)) & M62);
    cd += I128(m[0]) * md;
    ce += I128(m[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (std::size_t i = 1; i < n; ++i) {
        cd += I128(t.u) * d[i] + I128(t.v) * e[i] + I128(m[i]) * md;
        ce += I128(t.q) * d[i] + I128(t.r) * e[i] + I128(m[i]) * me;
        d[i - 1] = std::int64_t(std::uint64_t(cd) & M62);
        e[i - 1] = std::int64_t(std::uint64_t(ce) & M62);
        cd >>= 62;
        ce >>= 62;
    }
    d[n - 1] = std::int64_t(cd);
    e[n - 1] = std::int64_t(ce);
}

Limbs ToSigned62(std::span<const std::uint32_t> digits, std::size_t n) {
    Limbs out(n, 0);
    for (std::size_t bit = 0; bit < digits.size() * 32; bit += 62) {
        const std::size_t di = bit / 32;
        const unsigned sh = unsigned(bit % 32);
        unsigned __int128 v = 0;
        for (std::size_t k = 0; k < 3 && di + k < digits.size(); ++k)
            v |= (unsigned __int128)digits[di + k] << (32 * k);
        if (bit / 62 < n) out[bit / 62] = std::int64_t(std::uint64_t(v >> sh) & M62);
    }
    return out;
}

// The value of a signed-62 number (all limbs in 0 .. 2^62-1 but the top one, which carries
// the sign) as a sign and little-endian 32-bit digits.
void FromSigned62(const Limbs& a, bool& negative, BigNum::DigitStore& digits) {
    const std::size_t n = a.size();
    // Two's complement over n*62 bits (plus room), then negate when the top is negative.
    std::vector<std::uint32_t, BigNum::WipingAllocator<std::uint32_t>> bits((n * 62 + 64) / 32 + 1, 0);
    negative = a[n - 1] < 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t limb = std::uint64_t(a[i]) & (i + 1 < n ? M62 : ~std::uint64_t(0));
        const std::size_t bit = i * 62;
        unsigned __int128 v = (unsigned __int128)limb << (bit % 32);
        for (std::size_t k = 0; k < 4 && bit / 32 + k < bits.size(); ++k)
            bits[bit / 32 + k] |= std::uint32_t(v >> (32 * k));
    }
    if (negative) {
        // Sign-extend the top limb into the remaining digits, then negate.
        const std::size_t signBit = (n - 1) * 62 + 64;
        for (std::size_t b = signBit; b < bits.size() * 32; ++b) bits[b / 32] |= 1u << (b % 32);
        std::uint64_t carry = 1;
        for (auto& w : bits) {
            std::uint64_t s = std::uint64_t(std::uint32_t(~w)) + carry;
            w = std::uint32_t(s);
            carry = s >> 32;
        }
    }
    digits.assign(bits.begin(), bits.end());
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
}

}  // namespace

bool InvertOdd(std::span<const std::uint32_t> x, std::span<const std::uint32_t> m,
               BigNum::DigitStore& out) {
    std::size_t mlen = m.size();
    while (mlen > 1 && m[mlen - 1] == 0) --mlen;
    if ((m[0] & 1) == 0 || (mlen == 1 && m[0] < 3)) return false;
    const std::size_t n = (mlen * 32) / 62 + 2;
    Limbs mod = ToSigned62(m.first(mlen), n);
    Limbs f = mod, g = ToSigned62(x, n), d(n, 0), e(n, 0);
    e[0] = 1;
    // m^-1 mod 2^62 by Newton's iteration.
    const std::uint64_t m0 = std::uint64_t(mod[0]);
    std::uint64_t inv = m0;
    for (int i = 0; i < 6; ++i) inv *= 2 - m0 * inv;
    const std::uint64_t minv62 = inv & M62;

    std::int64_t eta = -1;
    std::size_t len = n;
    for (std::size_t guard = 0; guard < 64 * n + 64; ++guard) {
        Matrix t;
        eta = Divsteps62(eta, std::uint64_t(f[0]), std::uint64_t(g[0]), t);
        UpdateDE(d, e, t, mod, minv62);
        UpdateFG(len, f, g, t);
        if (g[0] == 0) {
            std::int64_t any = 0;
            for (std::size_t i = 1; i < len; ++i) any |= g[i];
            if (any == 0) break;
        }
        // Shorten f and g when both top limbs carry no information.
        const std::int64_t fn = f[len - 1], gn = g[len - 1];
        if (len >= 2 && (fn ^ (fn >> 63)) == 0 && (gn ^ (gn >> 63)) == 0) {
            f[len - 2] |= std::int64_t(std::uint64_t(fn) << 62);
            g[len - 2] |= std::int64_t(std::uint64_t(gn) << 62);
            --len;
        }
    }
    // Now f = +-gcd(x, m): the inverse exists only when that is 1.
    bool fneg = false;
    BigNum::DigitStore fv;
    FromSigned62(Limbs(f.begin(), f.begin() + len), fneg, fv);
    if (!(fv.size() == 1 && fv[0] == 1)) return false;
    // The inverse is d * sign(f), reduced into 0 .. m-1.
    bool dneg = false;
    BigNum::DigitStore dv;
    FromSigned62(d, dneg, dv);
    const bool negResult = dneg != fneg;
    BigNum::BN dBN = std::make_unique<BigNum::BNrecord>();
    dBN->val = std::move(dv);
    BigNum::BN mBN = std::make_unique<BigNum::BNrecord>();
    mBN->val.assign(m.begin(), m.begin() + mlen);
    BigNum::BN r = BigNum::ModU(dBN, mBN);
    if (negResult && !BigNum::IsZero(r)) r = BigNum::Diff(mBN, r);
    out = std::move(r->val);
    return true;
}

}  // namespace Inversion
