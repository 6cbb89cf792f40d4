// SHA-384 and SHA-512 (FIPS 180-4).
#include "SHA512.h"

#include <immintrin.h>

#include <cstring>

#include "CryptCpu.h"

namespace SHA512 {
namespace {

using CryptUtil::LoadBE64;
using CryptUtil::Rotr64;

constexpr std::uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// One body, compiled twice: as plain x86-64 and for processors with BMI2,
// whose three-operand rotate (rorx) saves most of the register copies the
// many rotations of each round would otherwise need.
__attribute__((always_inline)) inline void CompressBody(std::uint64_t state[8], const std::uint8_t* p,
                                                        std::size_t nblocks) noexcept {
    std::uint64_t W[16];
    while (nblocks-- > 0) {
        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 16; ++i) W[i] = LoadBE64(p + 8 * i);

#define S0(x) (Rotr64((x), 28) ^ Rotr64((x), 34) ^ Rotr64((x), 39))
#define S1(x) (Rotr64((x), 14) ^ Rotr64((x), 18) ^ Rotr64((x), 41))
#define s0(x) (Rotr64((x), 1) ^ Rotr64((x), 8) ^ ((x) >> 7))
#define s1(x) (Rotr64((x), 19) ^ Rotr64((x), 61) ^ ((x) >> 6))
#define CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define RND(a, b, c, d, e, f, g, h, k, w)                        \
    do {                                                         \
        std::uint64_t t1 = (h) + S1(e) + CH(e, f, g) + (k) + (w); \
        (d) += t1;                                               \
        (h) = t1 + S0(a) + MAJ(a, b, c);                         \
    } while (0)
#define WX(t) \
    (W[(t) & 15] += s1(W[((t) + 14) & 15]) + W[((t) + 9) & 15] + s0(W[((t) + 1) & 15]))
#define ROUND8(t, WF)                                     \
    RND(a, b, c, d, e, f, g, h, K[(t)], WF((t)));         \
    RND(h, a, b, c, d, e, f, g, K[(t) + 1], WF((t) + 1)); \
    RND(g, h, a, b, c, d, e, f, K[(t) + 2], WF((t) + 2)); \
    RND(f, g, h, a, b, c, d, e, K[(t) + 3], WF((t) + 3)); \
    RND(e, f, g, h, a, b, c, d, K[(t) + 4], WF((t) + 4)); \
    RND(d, e, f, g, h, a, b, c, K[(t) + 5], WF((t) + 5)); \
    RND(c, d, e, f, g, h, a, b, K[(t) + 6], WF((t) + 6)); \
    RND(b, c, d, e, f, g, h, a, K[(t) + 7], WF((t) + 7))
#define W0(t) W[t]

        ROUND8(0, W0);
        ROUND8(8, W0);
        ROUND8(16, WX);
        ROUND8(24, WX);
        ROUND8(32, WX);
        ROUND8(40, WX);
        ROUND8(48, WX);
        ROUND8(56, WX);
        ROUND8(64, WX);
        ROUND8(72, WX);

#undef S0
#undef S1
#undef s0
#undef s1
#undef CH
#undef MAJ
#undef RND
#undef WX
#undef ROUND8
#undef W0

        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        p += BlockLength;
    }
}

void CompressGeneric(std::uint64_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    CompressBody(state, p, nblocks);
}

__attribute__((target("bmi2"))) void CompressBmi2(std::uint64_t state[8], const std::uint8_t* p,
                                                  std::size_t nblocks) noexcept {
    CompressBody(state, p, nblocks);
}

// Four blocks at a time: their message schedules side by side in the four
// lanes of 256-bit registers (lane j is block j), K added, so that the scalar
// rounds that follow, block after block, do only the round function: the
// schedule's shifts and rotations no longer compete with it for the scalar
// units. AVX-512VL
// brings the 64-bit rotation and the 32 registers that keep the window of
// sixteen words out of memory.
struct VecSchedule {
    __m256i W[16];
};

#define SHA512_VEC_TARGET __attribute__((target("avx2,avx512f,avx512vl,bmi,bmi2")))

SHA512_VEC_TARGET __attribute__((always_inline)) inline void VecLoad(VecSchedule& s, const std::uint8_t* p) {
    const __m256i bswap = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3,
                                           2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    for (int i = 0; i < 16; i += 4) {
        // Words i..i+3 of each block, then a 4x4 transpose to one word per register.
        const __m256i r0 =
            _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i)), bswap);
        const __m256i r1 = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + BlockLength + 8 * i)), bswap);
        const __m256i r2 = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2 * BlockLength + 8 * i)), bswap);
        const __m256i r3 = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * BlockLength + 8 * i)), bswap);
        const __m256i t0 = _mm256_unpacklo_epi64(r0, r1);  // b0w0 b1w0 b0w2 b1w2
        const __m256i t1 = _mm256_unpackhi_epi64(r0, r1);  // b0w1 b1w1 b0w3 b1w3
        const __m256i t2 = _mm256_unpacklo_epi64(r2, r3);
        const __m256i t3 = _mm256_unpackhi_epi64(r2, r3);
        s.W[i] = _mm256_permute2x128_si256(t0, t2, 0x20);
        s.W[i + 1] = _mm256_permute2x128_si256(t1, t3, 0x20);
        s.W[i + 2] = _mm256_permute2x128_si256(t0, t2, 0x31);
        s.W[i + 3] = _mm256_permute2x128_si256(t1, t3, 0x31);
    }
}

// Word t of the schedule plus K[t], into WK[t]. The sixteen-word window is
// indexed by slot = t mod 16, known when compiling, so that it stays in
// registers while t itself may be known only when running.
SHA512_VEC_TARGET __attribute__((always_inline)) inline void VecWord(VecSchedule& s, int slot, std::size_t t,
                                                                      std::uint64_t (*WK)[4]) {
    __m256i w;
    if (t < 16) {
        w = s.W[slot];
    } else {
        const __m256i w2 = s.W[(slot - 2) & 15], w15 = s.W[(slot - 15) & 15];
        const __m256i s1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_ror_epi64(w2, 19), _mm256_ror_epi64(w2, 61)),
                                            _mm256_srli_epi64(w2, 6));
        const __m256i s0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_ror_epi64(w15, 1), _mm256_ror_epi64(w15, 8)),
                                            _mm256_srli_epi64(w15, 7));
        w = _mm256_add_epi64(_mm256_add_epi64(s.W[slot], s0), _mm256_add_epi64(s1, s.W[(slot - 7) & 15]));
        s.W[slot] = w;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(WK[t]),
                       _mm256_add_epi64(w, _mm256_set1_epi64x(static_cast<long long>(K[t]))));
}

// The schedule of the next four blocks is computed while the rounds of the
// current four run (sixteen words beside each block's rounds, two every eight
// rounds), so the vector units work beside the scalar ones instead of
// before them. After the last group the schedule is made once more of that
// same group and not used: cheaper than a second copy of the rounds.
SHA512_VEC_TARGET void CompressVec(std::uint64_t state[8], const std::uint8_t* p, std::size_t ngroups) noexcept {
    alignas(32) std::uint64_t WK[2][80][4];
    VecSchedule sched;
    VecLoad(sched, p);
#pragma GCC unroll 80
    for (int t = 0; t < 80; ++t) VecWord(sched, t & 15, std::size_t(t), WK[0]);
    for (std::size_t g = 0; g < ngroups; ++g) {
        std::uint64_t(*cur)[4] = WK[g & 1];
        std::uint64_t(*next)[4] = WK[(g + 1) & 1];
        VecLoad(sched, g + 1 < ngroups ? p + 4 * BlockLength : p);
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) VecWord(sched, t, std::size_t(t), next);
        std::uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint64_t e = state[4], f = state[5], g_ = state[6], h = state[7];
#define S0(x) (Rotr64((x), 28) ^ Rotr64((x), 34) ^ Rotr64((x), 39))
#define S1(x) (Rotr64((x), 14) ^ Rotr64((x), 18) ^ Rotr64((x), 41))
// Ordered for latency: what does not depend on this round's e and a is
// summed first. Ch(e, f, g) = (e & f) + (~e & g), the two having no bit in
// common; Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's b ^ c is
// the previous round's a ^ b.
#define RND(a, b, c, d, e, f, g, h, t)                                         \
    do {                                                                       \
        const std::uint64_t hk = (h) + cur[(t)][j] + ((f) & (e));              \
        const std::uint64_t t1 = (hk + (~(e) & (g))) + S1(e);                  \
        (d) += t1;                                                             \
        const std::uint64_t ab = (a) ^ (b);                                    \
        (h) = t1 + (S0(a) + ((b) ^ (ab & bc)));                                \
        bc = ab;                                                               \
    } while (0)
        for (std::size_t j = 0; j < 4; ++j) {
            std::uint64_t bc = b ^ c;
#pragma GCC unroll 10
            for (int t = 0; t < 80; t += 8) {
                if (t < 64) {
                    VecWord(sched, t / 4, 16 + 16 * j + std::size_t(t / 4), next);
                    VecWord(sched, t / 4 + 1, 17 + 16 * j + std::size_t(t / 4), next);
                }
                RND(a, b, c, d, e, f, g_, h, t);
                RND(h, a, b, c, d, e, f, g_, t + 1);
                RND(g_, h, a, b, c, d, e, f, t + 2);
                RND(f, g_, h, a, b, c, d, e, t + 3);
                RND(e, f, g_, h, a, b, c, d, t + 4);
                RND(d, e, f, g_, h, a, b, c, t + 5);
                RND(c, d, e, f, g_, h, a, b, t + 6);
                RND(b, c, d, e, f, g_, h, a, t + 7);
            }
            a = state[0] += a;
            b = state[1] += b;
            c = state[2] += c;
            d = state[3] += d;
            e = state[4] += e;
            f = state[5] += f;
            g_ = state[6] += g_;
            h = state[7] += h;
        }
#undef S0
#undef S1
#undef RND
        p += 4 * BlockLength;
    }
    platform::SecureWipe(WK, sizeof WK);
}

bool UseVec() noexcept {
    using CpuFeatures::Feature;
    return CpuFeatures::Use(Feature::Avx2) && CpuFeatures::Use(Feature::Avx512) && CryptCpu::UseBmi2();
}

void Compress(std::uint64_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    if (nblocks >= 4 && UseVec()) {
        CompressVec(state, p, nblocks / 4);
        p += (nblocks / 4) * 4 * BlockLength;
        nblocks %= 4;
        if (nblocks == 0) return;
    }
    if (CryptCpu::UseBmi2())
        CompressBmi2(state, p, nblocks);
    else
        CompressGeneric(state, p, nblocks);
}

constexpr std::uint64_t IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                                    0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                                    0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr std::uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                                    0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                                    0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

}  // namespace

void CompressBlocks(std::uint64_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept {
    Compress(state, p, nblocks);
}

void Start(SHA512_CTX_RECORD& r, std::uint32_t variant) noexcept {
    r.variant = variant == 12 ? 12 : 16;
    std::memcpy(r.state, r.variant == 12 ? IV384 : IV512, sizeof r.state);
    r.bytecountLow = 0;
    r.bytecountHigh = 0;
}

void Absorb(SHA512_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept {
    if (len == 0) return;
    std::size_t used = static_cast<std::size_t>(r.bytecountLow % BlockLength);
    std::uint64_t before = r.bytecountLow;
    r.bytecountLow += len;
    if (r.bytecountLow < before) ++r.bytecountHigh;
    if (used != 0) {
        std::size_t fill = BlockLength - used;
        if (len < fill) {
            std::memcpy(r.buffer + used, data, len);
            return;
        }
        std::memcpy(r.buffer + used, data, fill);
        Compress(r.state, r.buffer, 1);
        data += fill;
        len -= fill;
    }
    std::size_t n = len / BlockLength;
    if (n != 0) Compress(r.state, data, n);
    data += n * BlockLength;
    len -= n * BlockLength;
    if (len != 0) std::memcpy(r.buffer, data, len);
}

void Finish(SHA512_CTX_RECORD& r, std::uint8_t* out) noexcept {
    std::size_t used = static_cast<std::size_t>(r.bytecountLow % BlockLength);
    r.buffer[used++] = 0x80;
    if (used > BlockLength - 16) {
        std::memset(r.buffer + used, 0, BlockLength - used);
        Compress(r.state, r.buffer, 1);
        used = 0;
    }
    std::memset(r.buffer + used, 0, BlockLength - 16 - used);
    // The 128-bit bit count: byte count times 8.
    CryptUtil::StoreBE64(r.buffer + BlockLength - 16, (r.bytecountHigh << 3) | (r.bytecountLow >> 61));
    CryptUtil::StoreBE64(r.buffer + BlockLength - 8, r.bytecountLow << 3);
    Compress(r.state, r.buffer, 1);
    std::uint8_t full[64];
    for (int i = 0; i < 8; ++i) CryptUtil::StoreBE64(full + 8 * i, r.state[i]);
    std::memcpy(out, full, 4 * r.variant);
    platform::SecureWipe(full, sizeof full);
}

SHA512_CTX SHA384Init() {
    SHA512_CTX ctx = CryptUtil::MakeWiped<SHA512_CTX_RECORD>();
    Start(*ctx, 12);
    return ctx;
}

SHA512_CTX SHA512Init() {
    SHA512_CTX ctx = CryptUtil::MakeWiped<SHA512_CTX_RECORD>();
    Start(*ctx, 16);
    return ctx;
}

void SHA512Update(const SHA512_CTX& ctx, std::span<const std::uint8_t> data) {
    if (ctx) Absorb(*ctx, data.data(), data.size());
}

std::size_t SHA512Final(SHA512_CTX& ctx, std::span<std::uint8_t> digest) {
    if (!ctx) return 0;
    std::uint8_t out[64];
    Finish(*ctx, out);
    std::size_t len = 4 * ctx->variant;
    std::size_t n = digest.size() < len ? digest.size() : len;
    if (n != 0) std::memcpy(digest.data(), out, n);
    platform::SecureWipe(out, sizeof out);
    ctx.reset();
    return n;
}

}  // namespace SHA512
