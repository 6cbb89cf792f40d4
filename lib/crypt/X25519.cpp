// X25519 by the Montgomery ladder over GF(2^255 - 19), field elements in five 51-bit limbs
// with 128-bit products. The whole ladder is compiled twice, once for processors with BMI2
// (mulx leaves the flags alone, so products and additions interleave), inlined throughout;
// with AVX-512 IFMA the ladder's independent products run four at a time in vector lanes.
// Every step runs the same instructions whatever the scalar: the ladder's swap is a mask, and
// the inversion is a fixed chain of squarings and products.
#include "X25519.h"

#include <cstring>
#include <immintrin.h>

#include "CpuFeatures.h"
#include "CryptUtil.h"
#include "SecretMarks.h"

namespace X25519 {
namespace {

using U128 = unsigned __int128;
constexpr std::uint64_t Mask51 = (std::uint64_t(1) << 51) - 1;

struct Fe {
    std::uint64_t v[5];
};

inline std::uint64_t Load64(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}

// The top bit is dropped (RFC 7748 5); values from p to 2^255 - 1 stay unreduced, which the
// arithmetic accepts like any other.
Fe FromBytes(const std::uint8_t* s) {
    Fe f;
    f.v[0] = Load64(s) & Mask51;
    f.v[1] = (Load64(s + 6) >> 3) & Mask51;
    f.v[2] = (Load64(s + 12) >> 6) & Mask51;
    f.v[3] = (Load64(s + 19) >> 1) & Mask51;
    f.v[4] = (Load64(s + 24) >> 12) & Mask51;
    return f;
}

[[gnu::always_inline]] inline Fe Add(const Fe& a, const Fe& b) {
    return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// a - b + 2p, so that no limb goes negative (b's limbs are below 2^52).
[[gnu::always_inline]] inline Fe Sub(const Fe& a, const Fe& b) {
    return {{a.v[0] + 0xFFFFFFFFFFFDA - b.v[0], a.v[1] + 0xFFFFFFFFFFFFE - b.v[1], a.v[2] + 0xFFFFFFFFFFFFE - b.v[2],
             a.v[3] + 0xFFFFFFFFFFFFE - b.v[3], a.v[4] + 0xFFFFFFFFFFFFE - b.v[4]}};
}

[[gnu::always_inline]] inline Fe Carry(U128 t0, U128 t1, U128 t2, U128 t3, U128 t4) {
    Fe r;
    t1 += std::uint64_t(t0 >> 51);
    r.v[0] = std::uint64_t(t0) & Mask51;
    t2 += std::uint64_t(t1 >> 51);
    r.v[1] = std::uint64_t(t1) & Mask51;
    t3 += std::uint64_t(t2 >> 51);
    r.v[2] = std::uint64_t(t2) & Mask51;
    t4 += std::uint64_t(t3 >> 51);
    r.v[3] = std::uint64_t(t3) & Mask51;
    const std::uint64_t c = std::uint64_t(t4 >> 51);
    r.v[4] = std::uint64_t(t4) & Mask51;
    r.v[0] += c * 19;  // 2^255 = 19
    r.v[1] += r.v[0] >> 51;
    r.v[0] &= Mask51;
    return r;
}

[[gnu::always_inline]] inline Fe Mul(const Fe& a, const Fe& b) {
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
    const std::uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
    const U128 t0 = U128(a0) * b0 + U128(a1) * b4_19 + U128(a2) * b3_19 + U128(a3) * b2_19 + U128(a4) * b1_19;
    const U128 t1 = U128(a0) * b1 + U128(a1) * b0 + U128(a2) * b4_19 + U128(a3) * b3_19 + U128(a4) * b2_19;
    const U128 t2 = U128(a0) * b2 + U128(a1) * b1 + U128(a2) * b0 + U128(a3) * b4_19 + U128(a4) * b3_19;
    const U128 t3 = U128(a0) * b3 + U128(a1) * b2 + U128(a2) * b1 + U128(a3) * b0 + U128(a4) * b4_19;
    const U128 t4 = U128(a0) * b4 + U128(a1) * b3 + U128(a2) * b2 + U128(a3) * b1 + U128(a4) * b0;
    return Carry(t0, t1, t2, t3, t4);
}

[[gnu::always_inline]] inline Fe Sqr(const Fe& a) {
    const std::uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
    const std::uint64_t d0 = a0 * 2, d1 = a1 * 2, d2 = a2 * 2 * 19, d3 = a3 * 19, d4 = a4 * 19;
    const U128 t0 = U128(a0) * a0 + U128(d1) * d4 + U128(d2) * a3;
    const U128 t1 = U128(d0) * a1 + U128(d2) * a4 + U128(a3) * d3;
    const U128 t2 = U128(d0) * a2 + U128(a1) * a1 + U128(d3 * 2) * a4;
    const U128 t3 = U128(d0) * a3 + U128(d1) * a2 + U128(a4) * d4;
    const U128 t4 = U128(d0) * a4 + U128(d1) * a3 + U128(a2) * a2;
    return Carry(t0, t1, t2, t3, t4);
}

[[gnu::always_inline]] inline Fe MulSmall(const Fe& a, std::uint64_t k) {
    return Carry(U128(a.v[0]) * k, U128(a.v[1]) * k, U128(a.v[2]) * k, U128(a.v[3]) * k, U128(a.v[4]) * k);
}

[[gnu::always_inline]] inline Fe SqrN(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = Sqr(a);
    return a;
}

// a^(p-2) = a^(2^255 - 21), by the usual chain of 254 squarings and 11 products.
[[gnu::always_inline]] inline Fe Invert(const Fe& z) {
    const Fe z2 = Sqr(z);                         // 2
    const Fe z9 = Mul(SqrN(z2, 2), z);            // 9
    const Fe z11 = Mul(z9, z2);                   // 11
    const Fe z5_0 = Mul(Sqr(z11), z9);            // 2^5 - 1
    const Fe z10_0 = Mul(SqrN(z5_0, 5), z5_0);    // 2^10 - 1
    const Fe z20_0 = Mul(SqrN(z10_0, 10), z10_0);
    const Fe z40_0 = Mul(SqrN(z20_0, 20), z20_0);
    const Fe z50_0 = Mul(SqrN(z40_0, 10), z10_0);
    const Fe z100_0 = Mul(SqrN(z50_0, 50), z50_0);
    const Fe z200_0 = Mul(SqrN(z100_0, 100), z100_0);
    const Fe z250_0 = Mul(SqrN(z200_0, 50), z50_0);
    return Mul(SqrN(z250_0, 5), z11);             // 2^255 - 32 + 11
}

// Fully reduced little-endian bytes.
[[gnu::always_inline]] inline void ToBytes(std::uint8_t* out, Fe f) {
    f = Carry(f.v[0], f.v[1], f.v[2], f.v[3], f.v[4]);
    // Now f < 2^255 + small; f - p is taken when it does not borrow, by mask.
    std::uint64_t q = (f.v[0] + 19) >> 51;
    q = (f.v[1] + q) >> 51;
    q = (f.v[2] + q) >> 51;
    q = (f.v[3] + q) >> 51;
    q = (f.v[4] + q) >> 51;  // 1 exactly when f >= p
    f.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        f.v[i + 1] += f.v[i] >> 51;
        f.v[i] &= Mask51;
    }
    f.v[4] &= Mask51;
    const std::uint64_t w0 = f.v[0] | (f.v[1] << 51), w1 = (f.v[1] >> 13) | (f.v[2] << 38);
    const std::uint64_t w2 = (f.v[2] >> 26) | (f.v[3] << 25), w3 = (f.v[3] >> 39) | (f.v[4] << 12);
    CryptUtil::StoreLE64(out, w0);
    CryptUtil::StoreLE64(out + 8, w1);
    CryptUtil::StoreLE64(out + 16, w2);
    CryptUtil::StoreLE64(out + 24, w3);
}

[[gnu::always_inline]] inline void CSwap(Fe& a, Fe& b, std::uint64_t swap) {
    const std::uint64_t mask = std::uint64_t(0) - swap;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

// RFC 7748 5: the ladder over the clamped scalar's bits 254..0.
[[gnu::always_inline]] inline void Ladder(std::uint8_t out[32], const std::uint8_t scalar[32],
                                          const std::uint8_t point[32]) {
    std::uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] = std::uint8_t((k[31] & 127) | 64);
    const Fe x1 = FromBytes(point);
    Fe x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3 = x1, z3{{1, 0, 0, 0, 0}};
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        CSwap(x2, x3, swap);
        CSwap(z2, z3, swap);
        swap = bit;
        const Fe a = Add(x2, z2), b = Sub(x2, z2), c = Add(x3, z3), d = Sub(x3, z3);
        const Fe aa = Sqr(a), bb = Sqr(b), da = Mul(d, a), cb = Mul(c, b);
        const Fe e = Sub(aa, bb);
        x3 = Sqr(Add(da, cb));
        z3 = Mul(x1, Sqr(Sub(da, cb)));
        x2 = Mul(aa, bb);
        z2 = Mul(e, Add(aa, MulSmall(e, 121665)));
    }
    CSwap(x2, x3, swap);
    CSwap(z2, z3, swap);
    ToBytes(out, Mul(x2, Invert(z2)));
    platform::SecureWipe(k, sizeof k);
    platform::SecureWipe(&x2, sizeof x2);
    platform::SecureWipe(&z2, sizeof z2);
    platform::SecureWipe(&x3, sizeof x3);
    platform::SecureWipe(&z3, sizeof z3);
}

// ---- Four field products at once with AVX-512 IFMA on 256-bit vectors. The ladder state
// [x2, z2, x3, z3] sits one element per lane, in the same 51-bit limbs; the multiplier takes
// the low 52 bits of each limb, so limbs are carried below 2^52 before every product. Its
// products split at bit 52: the high halves count twice at the next 51-bit limb.

#define X25519_IFMA __attribute__((target("bmi2,avx2,avx512f,avx512vl,avx512ifma")))

X25519_IFMA inline __m256i Times19(__m256i x) {
    return _mm256_add_epi64(_mm256_add_epi64(x, _mm256_slli_epi64(x, 1)), _mm256_slli_epi64(x, 4));
}

// Two carry chains side by side (0-1-2-3 and 3-4-0-1), as the dependent steps bound a ladder
// step's time.
X25519_IFMA inline void Carry4(__m256i r[5]) {
    const __m256i m = _mm256_set1_epi64x(std::int64_t(Mask51));
    r[1] = _mm256_add_epi64(r[1], _mm256_srli_epi64(r[0], 51));
    r[0] = _mm256_and_si256(r[0], m);
    r[4] = _mm256_add_epi64(r[4], _mm256_srli_epi64(r[3], 51));
    r[3] = _mm256_and_si256(r[3], m);
    r[2] = _mm256_add_epi64(r[2], _mm256_srli_epi64(r[1], 51));
    r[1] = _mm256_and_si256(r[1], m);
    r[0] = _mm256_add_epi64(r[0], Times19(_mm256_srli_epi64(r[4], 51)));
    r[4] = _mm256_and_si256(r[4], m);
    r[3] = _mm256_add_epi64(r[3], _mm256_srli_epi64(r[2], 51));
    r[2] = _mm256_and_si256(r[2], m);
    r[1] = _mm256_add_epi64(r[1], _mm256_srli_epi64(r[0], 51));
    r[0] = _mm256_and_si256(r[0], m);
    r[4] = _mm256_add_epi64(r[4], _mm256_srli_epi64(r[3], 51));
    r[3] = _mm256_and_si256(r[3], m);
}

X25519_IFMA inline void Mul4(__m256i r[5], const __m256i a[5], const __m256i b[5]) {
    // Two sets of column sums (even and odd i), so that no column waits on five products.
    __m256i lo[2][9], hi[2][9];
    for (int k = 0; k < 9; ++k) lo[0][k] = hi[0][k] = lo[1][k] = hi[1][k] = _mm256_setzero_si256();
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            lo[i & 1][i + j] = _mm256_madd52lo_epu64(lo[i & 1][i + j], a[i], b[j]);
            hi[i & 1][i + j] = _mm256_madd52hi_epu64(hi[i & 1][i + j], a[i], b[j]);
        }
    for (int k = 0; k < 9; ++k) {
        lo[0][k] = _mm256_add_epi64(lo[0][k], lo[1][k]);
        hi[0][k] = _mm256_add_epi64(hi[0][k], hi[1][k]);
    }
    __m256i z[10];
    z[0] = lo[0][0];
    for (int k = 1; k < 9; ++k) z[k] = _mm256_add_epi64(lo[0][k], _mm256_slli_epi64(hi[0][k - 1], 1));
    z[9] = _mm256_slli_epi64(hi[0][8], 1);
    for (int k = 0; k < 5; ++k) r[k] = _mm256_add_epi64(z[k], Times19(z[k + 5]));
    Carry4(r);
}

X25519_IFMA inline void MulSmall4(__m256i r[5], const __m256i a[5], std::uint64_t k) {
    const __m256i c = _mm256_set1_epi64x(std::int64_t(k)), zero = _mm256_setzero_si256();
    __m256i hi[5];
    for (int i = 0; i < 5; ++i) {
        r[i] = _mm256_madd52lo_epu64(zero, a[i], c);
        hi[i] = _mm256_slli_epi64(_mm256_madd52hi_epu64(zero, a[i], c), 1);
    }
    r[0] = _mm256_add_epi64(r[0], Times19(hi[4]));
    for (int i = 1; i < 5; ++i) r[i] = _mm256_add_epi64(r[i], hi[i - 1]);
    Carry4(r);
}

// Lanes [x0 x1 x2 x3] -> per-lane choice of a + b or b - a (+2p, so nothing goes negative).
X25519_IFMA inline __m256i TwoP(int limb) {
    return _mm256_set1_epi64x(limb == 0 ? 0xFFFFFFFFFFFDA : 0xFFFFFFFFFFFFE);
}

X25519_IFMA void LadderIfma(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
    std::uint8_t k[32];
    std::memcpy(k, scalar, 32);
    k[0] &= 248;
    k[31] = std::uint8_t((k[31] & 127) | 64);
    const Fe x1 = FromBytes(point);
    __m256i v[5], x1one[5];  // v = [x2, z2, x3, z3]; x1one = [1, 1, 1, x1]
    for (int i = 0; i < 5; ++i) {
        const std::int64_t one = i == 0 ? 1 : 0;
        v[i] = _mm256_set_epi64x(0, std::int64_t(x1.v[i]), 0, one);
        x1one[i] = _mm256_set_epi64x(std::int64_t(x1.v[i]), one, one, one);
    }
    v[0] = _mm256_set_epi64x(1, std::int64_t(x1.v[0]), 0, 1);
    std::uint64_t swap = 0;
    for (int t = 254; t >= 0; --t) {
        const std::uint64_t bit = (k[t >> 3] >> (t & 7)) & 1;
        swap ^= bit;
        const __m256i mask = _mm256_set1_epi64x(-std::int64_t(swap));
        for (int i = 0; i < 5; ++i) {
            const __m256i q = _mm256_permute4x64_epi64(v[i], 0x4E);  // [x3 z3 x2 z2]
            v[i] = _mm256_xor_si256(v[i], _mm256_and_si256(mask, _mm256_xor_si256(v[i], q)));
        }
        swap = bit;
        // [a b c d] = [x2 + z2, x2 - z2, x3 + z3, x3 - z3]
        __m256i t4[5], o[5], u[5], w[5], s[5], ob[5], m[5];
        for (int i = 0; i < 5; ++i) {
            const __m256i p = _mm256_permute4x64_epi64(v[i], 0xB1);  // [z2 x2 z3 x3]
            const __m256i add = _mm256_add_epi64(v[i], p);
            const __m256i sub = _mm256_sub_epi64(_mm256_add_epi64(p, TwoP(i)), v[i]);
            t4[i] = _mm256_blend_epi32(add, sub, 0xCC);
        }
        Carry4(t4);
        // [aa bb cb da] = [a b c d] * [a b b a]
        for (int i = 0; i < 5; ++i) o[i] = _mm256_permute4x64_epi64(t4[i], 0x14);
        Mul4(u, t4, o);
        // w = [aa, e = aa - bb, da + cb, da - cb]; p2 = [bb aa da cb]
        __m256i p2[5];
        for (int i = 0; i < 5; ++i) {
            p2[i] = _mm256_permute4x64_epi64(u[i], 0xB1);
            const __m256i add = _mm256_add_epi64(u[i], p2[i]);
            const __m256i sub1 = _mm256_sub_epi64(_mm256_add_epi64(p2[i], TwoP(i)), u[i]);
            const __m256i sub2 = _mm256_sub_epi64(_mm256_add_epi64(u[i], TwoP(i)), p2[i]);
            w[i] = _mm256_blend_epi32(_mm256_blend_epi32(_mm256_blend_epi32(u[i], sub1, 0x0C), add, 0x30), sub2, 0xC0);
        }
        Carry4(w);
        // The second factors [bb, aa + 121665 e, da + cb, da - cb]; aa + 121665 e is taken as
        // 121666 aa - 121665 bb, straight from the products, beside w's own work.
        __m256i sa[5], sb[5];
        MulSmall4(sa, p2, 121666);
        MulSmall4(sb, u, 121665);
        for (int i = 0; i < 5; ++i) s[i] = _mm256_sub_epi64(_mm256_add_epi64(sa[i], TwoP(i)), sb[i]);
        Carry4(s);
        for (int i = 0; i < 5; ++i)
            ob[i] = _mm256_blend_epi32(_mm256_blend_epi32(p2[i], s[i], 0x0C), w[i], 0xF0);
        Mul4(m, w, ob);       // [x2' z2' x3' (da - cb)^2]
        Mul4(v, m, x1one);    // z3' = x1 (da - cb)^2
    }
    const __m256i mask = _mm256_set1_epi64x(-std::int64_t(swap));
    alignas(32) std::uint64_t lanes[5][4];
    for (int i = 0; i < 5; ++i) {
        const __m256i q = _mm256_permute4x64_epi64(v[i], 0x4E);
        v[i] = _mm256_xor_si256(v[i], _mm256_and_si256(mask, _mm256_xor_si256(v[i], q)));
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[i]), v[i]);
    }
    Fe x2, z2;
    for (int i = 0; i < 5; ++i) {
        x2.v[i] = lanes[i][0];
        z2.v[i] = lanes[i][1];
    }
    ToBytes(out, Mul(x2, Invert(z2)));
    platform::SecureWipe(lanes, sizeof lanes);
    platform::SecureWipe(k, sizeof k);
    platform::SecureWipe(&x2, sizeof x2);
    platform::SecureWipe(&z2, sizeof z2);
}

__attribute__((target("bmi2"))) void LadderBmi2(std::uint8_t out[32], const std::uint8_t scalar[32],
                                               const std::uint8_t point[32]) {
    Ladder(out, scalar, point);
}

void LadderPortable(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
    Ladder(out, scalar, point);
}

void ScalarMult(std::uint8_t out[32], const std::uint8_t scalar[32], const std::uint8_t point[32]) {
    if (CpuFeatures::Use(CpuFeatures::Feature::Avx512Ifma))
        LadderIfma(out, scalar, point);
    else if (CpuFeatures::Use(CpuFeatures::Feature::Bmi2))
        LadderBmi2(out, scalar, point);
    else
        LadderPortable(out, scalar, point);
}

}  // namespace

void PublicKey(std::span<const std::uint8_t, KeySize> privateKey, std::span<std::uint8_t, KeySize> publicKey) {
    static constexpr std::uint8_t base[32] = {9};
    ScalarMult(publicKey.data(), privateKey.data(), base);
}

bool Shared(std::span<const std::uint8_t, KeySize> privateKey, std::span<const std::uint8_t, KeySize> peerPublic,
            std::span<std::uint8_t, KeySize> shared) {
    ScalarMult(shared.data(), privateKey.data(), peerPublic.data());
    std::uint8_t any = 0;
    for (std::uint8_t b : shared) any |= b;
    // Whether the result is zero is public (the exchange is aborted); the result is not.
    SecretMarks::Public(&any, sizeof any);
    return any != 0;
}

}  // namespace X25519
