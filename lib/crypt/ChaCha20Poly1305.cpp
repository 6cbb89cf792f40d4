// ChaCha20 runs many blocks side by side, one block per vector lane (16 with AVX-512, 8 with
// AVX2, 4 with SSE2), then transposes the lanes back into consecutive blocks; the portable
// code does one block at a time. Poly1305 works in base 2^64 with 128-bit products, and on
// long messages eight blocks at a time in base 2^26 (AVX-512, or AVX2 as two groups of four).
// Neither has a branch or memory index that depends on the key or the data.
#include "ChaCha20Poly1305.h"

#include <cstring>
#include <immintrin.h>

#include "CipherStream.h"
#include "CpuFeatures.h"
#include "CryptUtil.h"
#include "SecretMarks.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics start from _mm512_undefined_*, which it then reports.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace ChaCha20 {
namespace {

using CryptUtil::LoadLE32;
using CryptUtil::Rotl32;
using CryptUtil::StoreLE32;

struct Input {
    std::uint32_t w[16];  // constants, key, counter, nonce (RFC 8439 2.3)
};

void Setup(Input& in, const std::uint8_t* key, const std::uint8_t* nonce, std::uint32_t counter) {
    in.w[0] = 0x61707865;
    in.w[1] = 0x3320646e;
    in.w[2] = 0x79622d32;
    in.w[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) in.w[4 + i] = LoadLE32(key + 4 * i);
    in.w[12] = counter;
    for (int i = 0; i < 3; ++i) in.w[13 + i] = LoadLE32(nonce + 4 * i);
}

// The twenty rounds on x[0..15], each an expression of the vector type, through ADD, XOR and
// ROTL (amounts 16, 12, 8, 7) defined by the caller.
#define QR(a, b, c, d)                                          \
    x[a] = ADD(x[a], x[b]); x[d] = ROTL(XOR(x[d], x[a]), 16);   \
    x[c] = ADD(x[c], x[d]); x[b] = ROTL(XOR(x[b], x[c]), 12);   \
    x[a] = ADD(x[a], x[b]); x[d] = ROTL(XOR(x[d], x[a]), 8);    \
    x[c] = ADD(x[c], x[d]); x[b] = ROTL(XOR(x[b], x[c]), 7)
#define TWENTY_ROUNDS                                                            \
    for (int round = 0; round < 10; ++round) {                                   \
        QR(0, 4, 8, 12); QR(1, 5, 9, 13); QR(2, 6, 10, 14); QR(3, 7, 11, 15);    \
        QR(0, 5, 10, 15); QR(1, 6, 11, 12); QR(2, 7, 8, 13); QR(3, 4, 9, 14);    \
    }

void BlockPortable(const Input& in, std::uint32_t counter, std::uint8_t out[64]) {
    std::uint32_t x[16];
    std::memcpy(x, in.w, sizeof x);
    x[12] = counter;
#define ADD(a, b) ((a) + (b))
#define XOR(a, b) ((a) ^ (b))
#define ROTL(a, n) Rotl32(a, n)
    TWENTY_ROUNDS
#undef ROTL
#undef XOR
#undef ADD
    for (int i = 0; i < 16; ++i) StoreLE32(out + 4 * i, x[i] + (i == 12 ? counter : in.w[i]));
    platform::SecureWipe(x, sizeof x);
}

// Each kernel enciphers whole groups of its width and returns the blocks done.

__attribute__((target("sse2"))) std::size_t BlocksSse2(const Input& in, std::uint32_t counter, const std::uint8_t* src,
                                                       std::uint8_t* dst, std::size_t nblocks) {
    std::size_t done = 0;
    for (; nblocks - done >= 4; done += 4, src += 256, dst += 256) {
        // The input words are broadcast again at the end rather than kept: sixteen state
        // vectors already fill the register file.
        const __m128i ctr = _mm_add_epi32(_mm_set1_epi32(int(counter + done)), _mm_set_epi32(3, 2, 1, 0));
        __m128i x[16];
        for (int i = 0; i < 16; ++i) x[i] = i == 12 ? ctr : _mm_set1_epi32(int(in.w[i]));
#define ADD(a, b) _mm_add_epi32(a, b)
#define XOR(a, b) _mm_xor_si128(a, b)
#define ROTL(a, n) _mm_or_si128(_mm_slli_epi32(a, n), _mm_srli_epi32(a, 32 - (n)))
        TWENTY_ROUNDS
#undef ROTL
#undef XOR
#undef ADD
        for (int i = 0; i < 16; ++i) x[i] = _mm_add_epi32(x[i], i == 12 ? ctr : _mm_set1_epi32(int(in.w[i])));
        for (int g = 0; g < 16; g += 4) {
            const __m128i t0 = _mm_unpacklo_epi32(x[g], x[g + 1]), t1 = _mm_unpacklo_epi32(x[g + 2], x[g + 3]);
            const __m128i t2 = _mm_unpackhi_epi32(x[g], x[g + 1]), t3 = _mm_unpackhi_epi32(x[g + 2], x[g + 3]);
            const __m128i b[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1), _mm_unpacklo_epi64(t2, t3),
                                  _mm_unpackhi_epi64(t2, t3)};
            for (int k = 0; k < 4; ++k) {
                const auto* s = reinterpret_cast<const __m128i*>(src + 64 * k + 4 * g);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 64 * k + 4 * g),
                                 _mm_xor_si128(b[k], _mm_loadu_si128(s)));
            }
        }
    }
    return done;
}

#define CHACHA_AVX2 __attribute__((target("avx2")))

// The byte rotations' masks stay memory operands: sixteen state vectors fill the register
// file, and masks held in registers made the compiler spill state words every round.
struct alignas(32) ByteMask {
    std::uint8_t b[32];
};
constexpr ByteMask kRot16 = {{2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                              2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13}};
constexpr ByteMask kRot8 = {{3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14,
                             3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14}};
CHACHA_AVX2 inline __m256i ShuffleMem(__m256i a, const ByteMask& m) {
    asm("vpshufb %1, %0, %0" : "+x"(a) : "m"(m));
    return a;
}

CHACHA_AVX2 std::size_t BlocksAvx2(const Input& in, std::uint32_t counter, const std::uint8_t* src,
                                   std::uint8_t* dst, std::size_t nblocks) {
    std::size_t done = 0;
    for (; nblocks - done >= 8; done += 8, src += 512, dst += 512) {
        const __m256i ctr =
            _mm256_add_epi32(_mm256_set1_epi32(int(counter + done)), _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0));
        __m256i x[16];
        for (int i = 0; i < 16; ++i) x[i] = i == 12 ? ctr : _mm256_set1_epi32(int(in.w[i]));
#define ADD(a, b) _mm256_add_epi32(a, b)
#define XOR(a, b) _mm256_xor_si256(a, b)
#define ROTL(a, n)                                                                 \
    ((n) == 16  ? ShuffleMem(a, kRot16)                                     \
     : (n) == 8 ? ShuffleMem(a, kRot8)                                      \
                : _mm256_or_si256(_mm256_slli_epi32(a, n), _mm256_srli_epi32(a, 32 - (n))))
        TWENTY_ROUNDS
#undef ROTL
#undef XOR
#undef ADD
        for (int i = 0; i < 16; ++i) x[i] = _mm256_add_epi32(x[i], i == 12 ? ctr : _mm256_set1_epi32(int(in.w[i])));
        // Per 128-bit half a 4x4 transpose, then the halves paired: r[g][k] holds words g..g+3
        // of block k (low half) and of block k + 4 (high half).
        __m256i r[4][4];
        for (int g = 0; g < 4; ++g) {
            const __m256i t0 = _mm256_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            const __m256i t1 = _mm256_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            const __m256i t2 = _mm256_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            const __m256i t3 = _mm256_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            r[g][0] = _mm256_unpacklo_epi64(t0, t1);
            r[g][1] = _mm256_unpackhi_epi64(t0, t1);
            r[g][2] = _mm256_unpacklo_epi64(t2, t3);
            r[g][3] = _mm256_unpackhi_epi64(t2, t3);
        }
        for (int k = 0; k < 4; ++k) {
            for (int h = 0; h < 2; ++h) {  // words 0..7, then 8..15
                const __m256i a = r[2 * h][k], b = r[2 * h + 1][k];
                const __m256i lo = _mm256_permute2x128_si256(a, b, 0x20), hi = _mm256_permute2x128_si256(a, b, 0x31);
                auto* d0 = reinterpret_cast<__m256i*>(dst + 64 * k + 32 * h);
                auto* d1 = reinterpret_cast<__m256i*>(dst + 64 * (k + 4) + 32 * h);
                const auto* s0 = reinterpret_cast<const __m256i*>(src + 64 * k + 32 * h);
                const auto* s1 = reinterpret_cast<const __m256i*>(src + 64 * (k + 4) + 32 * h);
                _mm256_storeu_si256(d0, _mm256_xor_si256(lo, _mm256_loadu_si256(s0)));
                _mm256_storeu_si256(d1, _mm256_xor_si256(hi, _mm256_loadu_si256(s1)));
            }
        }
    }
    return done;
}

#define CHACHA_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

CHACHA_AVX512 std::size_t BlocksAvx512(const Input& in, std::uint32_t counter, const std::uint8_t* src,
                                       std::uint8_t* dst, std::size_t nblocks) {
    std::size_t done = 0;
    for (; nblocks - done >= 16; done += 16, src += 1024, dst += 1024) {
        __m512i x[16], init[16];
        for (int i = 0; i < 16; ++i) init[i] = _mm512_set1_epi32(int(in.w[i]));
        init[12] = _mm512_add_epi32(_mm512_set1_epi32(int(counter + done)),
                                    _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
        for (int i = 0; i < 16; ++i) x[i] = init[i];
#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define ROTL(a, n) _mm512_rol_epi32(a, n)
        TWENTY_ROUNDS
#undef ROTL
#undef XOR
#undef ADD
        for (int i = 0; i < 16; ++i) x[i] = _mm512_add_epi32(x[i], init[i]);
        // r[g][k]: words 4g..4g+3 of blocks k, k+4, k+8, k+12 (one per 128-bit lane).
        __m512i r[4][4];
        for (int g = 0; g < 4; ++g) {
            const __m512i t0 = _mm512_unpacklo_epi32(x[4 * g], x[4 * g + 1]);
            const __m512i t1 = _mm512_unpacklo_epi32(x[4 * g + 2], x[4 * g + 3]);
            const __m512i t2 = _mm512_unpackhi_epi32(x[4 * g], x[4 * g + 1]);
            const __m512i t3 = _mm512_unpackhi_epi32(x[4 * g + 2], x[4 * g + 3]);
            r[g][0] = _mm512_unpacklo_epi64(t0, t1);
            r[g][1] = _mm512_unpackhi_epi64(t0, t1);
            r[g][2] = _mm512_unpacklo_epi64(t2, t3);
            r[g][3] = _mm512_unpackhi_epi64(t2, t3);
        }
        for (int k = 0; k < 4; ++k) {
            // A 4x4 transpose of 128-bit lanes gives blocks k, k+4, k+8, k+12 whole.
            const __m512i t0 = _mm512_shuffle_i32x4(r[0][k], r[1][k], 0x44);
            const __m512i t1 = _mm512_shuffle_i32x4(r[0][k], r[1][k], 0xEE);
            const __m512i t2 = _mm512_shuffle_i32x4(r[2][k], r[3][k], 0x44);
            const __m512i t3 = _mm512_shuffle_i32x4(r[2][k], r[3][k], 0xEE);
            const __m512i b[4] = {_mm512_shuffle_i32x4(t0, t2, 0x88), _mm512_shuffle_i32x4(t0, t2, 0xDD),
                                  _mm512_shuffle_i32x4(t1, t3, 0x88), _mm512_shuffle_i32x4(t1, t3, 0xDD)};
            for (int l = 0; l < 4; ++l) {
                const std::size_t off = 64 * (k + 4 * l);
                _mm512_storeu_si512(dst + off, _mm512_xor_si512(b[l], _mm512_loadu_si512(src + off)));
            }
        }
    }
    return done;
}

#undef TWENTY_ROUNDS
#undef QR

void XorStream(const Input& in, std::uint32_t counter, const std::uint8_t* src, std::uint8_t* dst, std::size_t len) {
    std::size_t nblocks = len / 64;
    std::size_t done = 0;
    using CpuFeatures::Feature;
    if (CpuFeatures::Use(Feature::Avx512)) done += BlocksAvx512(in, counter, src, dst, nblocks);
    if (CpuFeatures::Use(Feature::Avx2))
        done += BlocksAvx2(in, counter + std::uint32_t(done), src + 64 * done, dst + 64 * done, nblocks - done);
    if (!CpuFeatures::PortableForced())  // SSE2 is part of every x86-64
        done += BlocksSse2(in, counter + std::uint32_t(done), src + 64 * done, dst + 64 * done, nblocks - done);
    std::uint8_t ks[64];
    for (; done < nblocks; ++done) {
        BlockPortable(in, counter + std::uint32_t(done), ks);
        for (int i = 0; i < 64; ++i) dst[64 * done + i] = src[64 * done + i] ^ ks[i];
    }
    if (const std::size_t rest = len % 64; rest != 0) {
        BlockPortable(in, counter + std::uint32_t(nblocks), ks);
        for (std::size_t i = 0; i < rest; ++i) dst[64 * nblocks + i] = src[64 * nblocks + i] ^ ks[i];
    }
    platform::SecureWipe(ks, sizeof ks);
}

// The stream from block counter on may not wrap the counter.
bool Fits(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter,
          std::size_t len) {
    if (key.size() != KeySize || nonce.size() != NonceSize) return false;
    return (std::uint64_t(len) + 63) / 64 <= (std::uint64_t(1) << 32) - counter;
}

}  // namespace

bool Xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter,
         std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    if (!Fits(key, nonce, counter, in.size()) || out.size() < in.size()) return false;
    if (CipherStream::OverlapRefused(in.data(), in.size(), out.data(), in.size(), true)) return false;
    Input st;
    Setup(st, key.data(), nonce.data(), counter);
    XorStream(st, counter, in.data(), out.data(), in.size());
    platform::SecureWipe(&st, sizeof st);
    return true;
}

}  // namespace ChaCha20

namespace Poly1305 {
namespace {

using U128 = unsigned __int128;
using CryptUtil::LoadLE32;

inline std::uint64_t LoadLE64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// h (three words, the top one a few bits) and the clamped r; s1 = 5 r1 / 4 folds the 2^128
// and 2^192 terms of the product (2^130 = 5 mod p, and r1 is a multiple of 4).
struct State {
    std::uint64_t h0 = 0, h1 = 0, h2 = 0;
    std::uint64_t r0, r1, s1;
    std::uint64_t pad0, pad1;
    std::uint8_t buf[16];
    std::size_t used = 0;
    // r^1..r^8 in five 26-bit limbs each (pw[k-1][limb]), for the eight-lane kernel.
    bool powers = false;
    std::uint64_t pw[8][5];
};

void Init(State& st, const std::uint8_t* key) {
    st.r0 = LoadLE64(key) & 0x0ffffffc0fffffff;
    st.r1 = LoadLE64(key + 8) & 0x0ffffffc0ffffffc;
    st.s1 = st.r1 + (st.r1 >> 2);
    st.pad0 = LoadLE64(key + 16);
    st.pad1 = LoadLE64(key + 24);
}

// h = h r mod p, partly reduced (h2 stays a few bits).
inline void MulR(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t r0, std::uint64_t r1,
                 std::uint64_t s1) {
    const U128 d0 = U128(h0) * r0 + U128(h1) * s1;
    U128 d1 = U128(h0) * r1 + U128(h1) * r0 + U128(h2 * s1);
    std::uint64_t d2 = h2 * r0;
    d1 += d0 >> 64;
    d2 += std::uint64_t(d1 >> 64);
    h0 = std::uint64_t(d0);
    h1 = std::uint64_t(d1);
    // The bits from 2^130 up come back times 5.
    const std::uint64_t c = (d2 >> 2) + (d2 & ~std::uint64_t(3));
    h2 = d2 & 3;
    U128 t = U128(h0) + c;
    h0 = std::uint64_t(t);
    t = U128(h1) + (t >> 64);
    h1 = std::uint64_t(t);
    h2 += std::uint64_t(t >> 64);
}

// h mod p, fully: h + 5 reaches 2^130 exactly when h >= p; chosen by mask, not by branch.
inline void FullyReduce(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2) {
    U128 t = U128(h0) + 5;
    const std::uint64_t g0 = std::uint64_t(t);
    t = U128(h1) + (t >> 64);
    const std::uint64_t g1 = std::uint64_t(t);
    const std::uint64_t g2 = h2 + std::uint64_t(t >> 64);
    const std::uint64_t useG = std::uint64_t(0) - ((g2 >> 2) & 1);
    h0 = (g0 & useG) | (h0 & ~useG);
    h1 = (g1 & useG) | (h1 & ~useG);
    h2 = ((g2 & 3) & useG) | (h2 & ~useG);
}

// ---- Eight blocks side by side (AVX-512), in base 2^26 so that the 32x32-bit lane products
// and their sums fit in 64 bits. Lane j accumulates every eighth block by Horner's rule in
// r^8; at the end lane j is multiplied by the power of r its last block needs, and the lanes
// are added up. Blocks sit in the lanes in the order 0 4 1 5 2 6 3 7 (how two 64-byte loads
// unpack), and the final powers follow that order.

// The lanes' limb sums (a few bits over 26) back into the scalar state, partly reduced.
void FromLanes(State& st, const std::uint64_t l[5]) {
    const U128 t = U128(l[0]) + (U128(l[1]) << 26) + (U128(l[2]) << 52) + (U128(l[3]) << 78);
    const U128 hi = (t >> 64) + (U128(l[4]) << 40);
    std::uint64_t h0 = std::uint64_t(t), h1 = std::uint64_t(hi), h2 = std::uint64_t(hi >> 64);
    const std::uint64_t c = (h2 >> 2) + (h2 & ~std::uint64_t(3));
    h2 &= 3;
    U128 u = U128(h0) + c;
    h0 = std::uint64_t(u);
    u = U128(h1) + (u >> 64);
    st.h0 = h0;
    st.h1 = std::uint64_t(u);
    st.h2 = h2 + std::uint64_t(u >> 64);
}

#define POLY_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512bw")))

constexpr std::uint64_t Mask26 = (1u << 26) - 1;

void Limbs26(std::uint64_t h0, std::uint64_t h1, std::uint64_t h2, std::uint64_t l[5]) {
    l[0] = h0 & Mask26;
    l[1] = (h0 >> 26) & Mask26;
    l[2] = ((h0 >> 52) | (h1 << 12)) & Mask26;
    l[3] = (h1 >> 14) & Mask26;
    l[4] = (h1 >> 40) | (h2 << 24);
}

void MakePowers(State& st) {
    std::uint64_t h0 = st.r0, h1 = st.r1, h2 = 0;
    for (int k = 0; k < 8; ++k) {
        if (k > 0) MulR(h0, h1, h2, st.r0, st.r1, st.s1);
        std::uint64_t f0 = h0, f1 = h1, f2 = h2;
        FullyReduce(f0, f1, f2);
        Limbs26(f0, f1, f2, st.pw[k]);
    }
    st.powers = true;
}

// d = a * r (limbs), with s = 5 r folding the terms from 2^130 up; then one carry pass. The
// vector type and operations (VEC, VMUL, VADD, VAND, VSRL, VSLL) are the caller's.
#define POLY_MUL(a, r, s, d)                                                                                  \
    do {                                                                                                      \
        VEC d0_ = VADD(VADD(VMUL(a[0], r[0]), VMUL(a[1], s[4])), \
                                       VADD(VMUL(a[2], s[3]),                          \
                                                        VADD(VMUL(a[3], s[2]),         \
                                                                         VMUL(a[4], s[1]))));      \
        VEC d1_ = VADD(VADD(VMUL(a[0], r[1]), VMUL(a[1], r[0])), \
                                       VADD(VMUL(a[2], s[4]),                          \
                                                        VADD(VMUL(a[3], s[3]),         \
                                                                         VMUL(a[4], s[2]))));      \
        VEC d2_ = VADD(VADD(VMUL(a[0], r[2]), VMUL(a[1], r[1])), \
                                       VADD(VMUL(a[2], r[0]),                          \
                                                        VADD(VMUL(a[3], s[4]),         \
                                                                         VMUL(a[4], s[3]))));      \
        VEC d3_ = VADD(VADD(VMUL(a[0], r[3]), VMUL(a[1], r[2])), \
                                       VADD(VMUL(a[2], r[1]),                          \
                                                        VADD(VMUL(a[3], r[0]),         \
                                                                         VMUL(a[4], s[4]))));      \
        VEC d4_ = VADD(VADD(VMUL(a[0], r[4]), VMUL(a[1], r[3])), \
                                       VADD(VMUL(a[2], r[2]),                          \
                                                        VADD(VMUL(a[3], r[1]),         \
                                                                         VMUL(a[4], r[0]))));      \
        d1_ = VADD(d1_, VSRL(d0_, 26));                                              \
        d0_ = VAND(d0_, m26);                                                                     \
        d4_ = VADD(d4_, VSRL(d3_, 26));                                              \
        d3_ = VAND(d3_, m26);                                                                     \
        d2_ = VADD(d2_, VSRL(d1_, 26));                                              \
        d1_ = VAND(d1_, m26);                                                                     \
        const VEC c4_ = VSRL(d4_, 26);                                                       \
        d4_ = VAND(d4_, m26);                                                                     \
        d0_ = VADD(d0_, VADD(c4_, VSLL(c4_, 2)));                        \
        d3_ = VADD(d3_, VSRL(d2_, 26));                                              \
        d2_ = VAND(d2_, m26);                                                                     \
        d1_ = VADD(d1_, VSRL(d0_, 26));                                              \
        d0_ = VAND(d0_, m26);                                                                     \
        d4_ = VADD(d4_, VSRL(d3_, 26));                                              \
        d3_ = VAND(d3_, m26);                                                                     \
        d[0] = d0_;                                                                                           \
        d[1] = d1_;                                                                                           \
        d[2] = d2_;                                                                                           \
        d[3] = d3_;                                                                                           \
        d[4] = d4_;                                                                                           \
    } while (0)

#define VEC __m512i
#define VMUL _mm512_mul_epu32
#define VADD _mm512_add_epi64
#define VAND _mm512_and_si512
#define VSRL _mm512_srli_epi64
#define VSLL _mm512_slli_epi64

// Adds the eight blocks at p to the lanes (their padding bit included).
POLY_AVX512 inline void AddBlocks8(__m512i a[5], const std::uint8_t* p, __m512i m26) {
    const __m512i x = _mm512_loadu_si512(p), y = _mm512_loadu_si512(p + 64);
    const __m512i lo = _mm512_unpacklo_epi64(x, y), hi = _mm512_unpackhi_epi64(x, y);
    a[0] = _mm512_add_epi64(a[0], _mm512_and_si512(lo, m26));
    a[1] = _mm512_add_epi64(a[1], _mm512_and_si512(_mm512_srli_epi64(lo, 26), m26));
    a[2] = _mm512_add_epi64(a[2], _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 52), _mm512_slli_epi64(hi, 12)), m26));
    a[3] = _mm512_add_epi64(a[3], _mm512_and_si512(_mm512_srli_epi64(hi, 14), m26));
    a[4] = _mm512_add_epi64(a[4], _mm512_or_si512(_mm512_srli_epi64(hi, 40), _mm512_set1_epi64(1 << 24)));
}

// nblocks: a multiple of 8, at least 8.
POLY_AVX512 void BlocksAvx512(State& st, const std::uint8_t* p, std::size_t nblocks) {
    if (!st.powers) MakePowers(st);
    const __m512i m26 = _mm512_set1_epi64(Mask26);
    __m512i r8[5], s8[5], a[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = _mm512_set1_epi64(std::int64_t(st.pw[7][i]));
        s8[i] = _mm512_set1_epi64(std::int64_t(st.pw[7][i] * 5));
    }
    // The running h goes into the first block's lane.
    std::uint64_t h[5];
    Limbs26(st.h0, st.h1, st.h2, h);
    for (int i = 0; i < 5; ++i) a[i] = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, std::int64_t(h[i]));
    AddBlocks8(a, p, m26);
    for (nblocks -= 8, p += 128; nblocks > 0; nblocks -= 8, p += 128) {
        POLY_MUL(a, r8, s8, a);
        AddBlocks8(a, p, m26);
    }
    // Lane order 0 4 1 5 2 6 3 7: block j of the last eight needs r^(8-j).
    static constexpr int power[8] = {8, 4, 7, 3, 6, 2, 5, 1};
    __m512i rl[5], sl[5];
    for (int i = 0; i < 5; ++i) {
        alignas(64) std::int64_t v[8], w[8];
        for (int l = 0; l < 8; ++l) {
            v[l] = std::int64_t(st.pw[power[l] - 1][i]);
            w[l] = v[l] * 5;
        }
        rl[i] = _mm512_load_si512(v);
        sl[i] = _mm512_load_si512(w);
    }
    POLY_MUL(a, rl, sl, a);
    std::uint64_t l[5];
    for (int i = 0; i < 5; ++i) l[i] = std::uint64_t(_mm512_reduce_add_epi64(a[i]));
    FromLanes(st, l);
}

#undef VSLL
#undef VSRL
#undef VAND
#undef VADD
#undef VMUL
#undef VEC

// The same with AVX2, four lanes to a vector. Two 32-byte loads unpack into the lane order
// 0 2 1 3.

#define POLY_AVX2 __attribute__((target("avx2")))
#define VEC __m256i
#define VMUL _mm256_mul_epu32
#define VADD _mm256_add_epi64
#define VAND _mm256_and_si256
#define VSRL _mm256_srli_epi64
#define VSLL _mm256_slli_epi64

POLY_AVX2 inline void AddBlocks4(__m256i a[5], const std::uint8_t* p, __m256i m26) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i lo = _mm256_unpacklo_epi64(x, y), hi = _mm256_unpackhi_epi64(x, y);
    a[0] = VADD(a[0], VAND(lo, m26));
    a[1] = VADD(a[1], VAND(VSRL(lo, 26), m26));
    a[2] = VADD(a[2], VAND(_mm256_or_si256(VSRL(lo, 52), VSLL(hi, 12)), m26));
    a[3] = VADD(a[3], VAND(VSRL(hi, 14), m26));
    a[4] = VADD(a[4], _mm256_or_si256(VSRL(hi, 40), _mm256_set1_epi64x(1 << 24)));
}

// nblocks: a multiple of 8, at least 8. Two accumulators take four blocks each per step (the
// halves of every 128 bytes), so that their products overlap instead of waiting on one
// carry chain.
POLY_AVX2 void BlocksAvx2(State& st, const std::uint8_t* p, std::size_t nblocks) {
    if (!st.powers) MakePowers(st);
    const __m256i m26 = _mm256_set1_epi64x(Mask26);
    __m256i r8[5], s8[5], a[5], b[5];
    for (int i = 0; i < 5; ++i) {
        r8[i] = _mm256_set1_epi64x(std::int64_t(st.pw[7][i]));
        s8[i] = _mm256_set1_epi64x(std::int64_t(st.pw[7][i] * 5));
    }
    std::uint64_t h[5];
    Limbs26(st.h0, st.h1, st.h2, h);
    for (int i = 0; i < 5; ++i) {
        a[i] = _mm256_set_epi64x(0, 0, 0, std::int64_t(h[i]));
        b[i] = _mm256_setzero_si256();
    }
    AddBlocks4(a, p, m26);
    AddBlocks4(b, p + 64, m26);
    for (nblocks -= 8, p += 128; nblocks > 0; nblocks -= 8, p += 128) {
        POLY_MUL(a, r8, s8, a);
        POLY_MUL(b, r8, s8, b);
        AddBlocks4(a, p, m26);
        AddBlocks4(b, p + 64, m26);
    }
    // Lane order 0 2 1 3: block j of the last eight needs r^(8-j).
    static constexpr int powerA[4] = {8, 6, 7, 5}, powerB[4] = {4, 2, 3, 1};
    __m256i ra[5], sa[5], rb[5], sb[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) std::int64_t v[4], w[4], x[4], y[4];
        for (int l = 0; l < 4; ++l) {
            v[l] = std::int64_t(st.pw[powerA[l] - 1][i]);
            w[l] = v[l] * 5;
            x[l] = std::int64_t(st.pw[powerB[l] - 1][i]);
            y[l] = x[l] * 5;
        }
        ra[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
        sa[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
        rb[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(x));
        sb[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(y));
    }
    POLY_MUL(a, ra, sa, a);
    POLY_MUL(b, rb, sb, b);
    std::uint64_t l[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) std::uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), _mm256_add_epi64(a[i], b[i]));
        l[i] = lane[0] + lane[1] + lane[2] + lane[3];
    }
    FromLanes(st, l);
}

#undef VSLL
#undef VSRL
#undef VAND
#undef VADD
#undef VMUL
#undef VEC
#undef POLY_MUL

// hibit: 1 for whole message blocks (the 2^128 of the padding), 0 for the final partial one
// whose padding byte is already in place.
void Blocks(State& st, const std::uint8_t* p, std::size_t n, std::uint64_t hibit) {
    std::uint64_t h0 = st.h0, h1 = st.h1, h2 = st.h2;
    const std::uint64_t r0 = st.r0, r1 = st.r1, s1 = st.s1;
    for (; n > 0; --n, p += 16) {
        U128 t = U128(h0) + LoadLE64(p);
        h0 = std::uint64_t(t);
        t = U128(h1) + LoadLE64(p + 8) + (t >> 64);
        h1 = std::uint64_t(t);
        h2 += std::uint64_t(t >> 64) + hibit;
        MulR(h0, h1, h2, r0, r1, s1);
    }
    st.h0 = h0;
    st.h1 = h1;
    st.h2 = h2;
}

void Update(State& st, const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;  // p may then be null
    if (st.used > 0) {
        const std::size_t take = std::min(n, 16 - st.used);
        std::memcpy(st.buf + st.used, p, take);
        st.used += take;
        p += take;
        n -= take;
        if (st.used < 16) return;
        Blocks(st, st.buf, 1, 1);
        st.used = 0;
    }
    if (n >= 16 * 16 && CpuFeatures::Use(CpuFeatures::Feature::Avx512)) {
        const std::size_t wide = n / 128 * 8;
        BlocksAvx512(st, p, wide);
        p += 16 * wide;
        n -= 16 * wide;
    } else if (n >= 16 * 8 && CpuFeatures::Use(CpuFeatures::Feature::Avx2)) {
        const std::size_t wide = n / 128 * 8;
        BlocksAvx2(st, p, wide);
        p += 16 * wide;
        n -= 16 * wide;
    }
    if (n >= 16) {
        Blocks(st, p, n / 16, 1);
        p += n / 16 * 16;
        n %= 16;
    }
    std::memcpy(st.buf, p, n);
    st.used = n;
}

void Final(State& st, std::uint8_t* tag) {
    if (st.used > 0) {
        st.buf[st.used] = 1;
        std::memset(st.buf + st.used + 1, 0, 16 - st.used - 1);
        Blocks(st, st.buf, 1, 0);
    }
    std::uint64_t h0 = st.h0, h1 = st.h1, h2 = st.h2;
    FullyReduce(h0, h1, h2);
    U128 t = U128(h0) + st.pad0;
    CryptUtil::StoreLE64(tag, std::uint64_t(t));
    CryptUtil::StoreLE64(tag + 8, h1 + st.pad1 + std::uint64_t(t >> 64));
    platform::SecureWipe(&st, sizeof st);
}

}  // namespace

bool Mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg, std::span<std::uint8_t, TagSize> tag) {
    if (key.size() != KeySize) return false;
    State st;
    Init(st, key.data());
    Update(st, msg.data(), msg.size());
    Final(st, tag.data());
    return true;
}

}  // namespace Poly1305

namespace ChaCha20Poly1305 {
namespace {

// RFC 8439 2.8: the one-time key from block 0, then the tag over aad, cipher text (each padded
// to 16 bytes) and both lengths.
void Tag(const std::uint8_t* key, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
         std::span<const std::uint8_t> ct, std::uint8_t tag[16]) {
    std::uint8_t otk[64] = {};
    ChaCha20::Xor(std::span(key, KeySize), std::span(nonce, NonceSize), 0, otk, otk);
    Poly1305::State st;
    Poly1305::Init(st, otk);
    platform::SecureWipe(otk, sizeof otk);
    static constexpr std::uint8_t zeros[16] = {};
    Poly1305::Update(st, aad.data(), aad.size());
    Poly1305::Update(st, zeros, (16 - aad.size() % 16) % 16);
    Poly1305::Update(st, ct.data(), ct.size());
    Poly1305::Update(st, zeros, (16 - ct.size() % 16) % 16);
    std::uint8_t lens[16];
    CryptUtil::StoreLE64(lens, aad.size());
    CryptUtil::StoreLE64(lens + 8, ct.size());
    Poly1305::Update(st, lens, 16);
    Poly1305::Final(st, tag);
}

bool Fits(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in,
          std::span<std::uint8_t> out) {
    if (key.size() != KeySize || nonce.size() != NonceSize || out.size() < in.size()) return false;
    if ((std::uint64_t(in.size()) + 63) / 64 > 0xFFFFFFFFu) return false;
    return !CipherStream::OverlapRefused(in.data(), in.size(), out.data(), in.size(), true);
}

}  // namespace

bool Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
          std::span<std::uint8_t, TagSize> tag) {
    if (!Fits(key, nonce, plaintext, out)) return false;
    ChaCha20::Xor(key, nonce, 1, plaintext, out.first(plaintext.size()));
    Tag(key.data(), nonce.data(), aad, out.first(plaintext.size()), tag.data());
    return true;
}

bool Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, TagSize> tag,
          std::span<std::uint8_t> out) {
    if (!Fits(key, nonce, ciphertext, out)) return false;
    std::uint8_t expected[16];
    Tag(key.data(), nonce.data(), aad, ciphertext, expected);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < TagSize; ++i) diff |= std::uint8_t(expected[i] ^ tag[i]);
    platform::SecureWipe(expected, sizeof expected);
    // The verdict is public; which byte differed is not, and nothing above branched on it.
    SecretMarks::Public(&diff, sizeof diff);
    if (diff != 0) return false;
    ChaCha20::Xor(key, nonce, 1, ciphertext, out.first(ciphertext.size()));
    return true;
}

}  // namespace ChaCha20Poly1305
