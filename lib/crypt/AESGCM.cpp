// AES-GCM. Three paths, chosen when a context is opened: AES-NI counter mode eight blocks
// at a time with a PCLMULQDQ hash; the same with VAES and VPCLMULQDQ on 512-bit vectors
// (sixteen blocks a step); and portable code whose hash multiplies without tables, so that
// no memory index depends on the hash key.
//
// The hash works on blocks as 128-bit integers loaded big-endian (hi = bytes 0..7). In that
// form GCM's bit-reflected field product is the carry-less product shifted left by one,
// reduced by folding the low half with x^128 = x^7 + x^2 + x + 1 mirrored.
#include "AESGCM.h"

#include <cstring>
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from _mm512_undefined_*, which it then reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "AES.h"
#include "CipherStream.h"
#include "CryptCpu.h"
#include "CryptUtil.h"
#include "SecretMarks.h"

namespace AESGCM {

namespace {

// Memory order low word first, so that a 16-byte load gives the SIMD form (lane 0 = lo).
struct alignas(16) U128 {
    std::uint64_t lo, hi;
};

enum class Path : std::uint8_t { Portable, Ni, Wide };

}  // namespace

struct GCMRecord {
    AES::AEScontext aes;  // ECB encryption, the portable path's block cipher
    Path path = Path::Portable;
    std::uint32_t Nr = 0;
    alignas(64) std::uint8_t rk[15 * 16];
    alignas(64) U128 hp[16];  // hp[i] = H^(i+1)
    alignas(16) U128 hk[8];   // both halves of hp[i] added: the middle products (Karatsuba)
    alignas(64) U128 hz[16];  // the 512-bit path's powers: hz[4j+l] = H^(16-4j-l)
};

void GCMDelete::operator()(GCMRecord* p) const noexcept {
    if (p == nullptr) return;
    p->aes.reset();  // before the wipe clears the pointer
    CryptUtil::WipeDelete<GCMRecord>{}(p);
}

namespace {

using CryptUtil::LoadBE64;
using CryptUtil::StoreBE64;

// ---- Portable field product. Carry-less multiplication from integer products on operands
// with three-bit holes between their bits: each 32x32 partial product sums at most eight ones
// per bit position, which stays within the hole, so the carries never reach another bit.

std::uint64_t Clmul32(std::uint32_t x, std::uint32_t y) {
    constexpr std::uint64_t m0 = 0x1111111111111111, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
    const std::uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const std::uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const std::uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const std::uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const std::uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const std::uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

U128 Clmul64(std::uint64_t x, std::uint64_t y) {
    const auto xl = std::uint32_t(x), xh = std::uint32_t(x >> 32);
    const auto yl = std::uint32_t(y), yh = std::uint32_t(y >> 32);
    const std::uint64_t p0 = Clmul32(xl, yl), p2 = Clmul32(xh, yh);
    const std::uint64_t p1 = Clmul32(xl ^ xh, yl ^ yh) ^ p0 ^ p2;
    return {p0 ^ (p1 << 32), p2 ^ (p1 >> 32)};
}

U128 GfMul(U128 a, U128 b) {
    const U128 p0 = Clmul64(a.lo, b.lo), p2 = Clmul64(a.hi, b.hi);
    U128 p1 = Clmul64(a.lo ^ a.hi, b.lo ^ b.hi);
    p1.lo ^= p0.lo ^ p2.lo;
    p1.hi ^= p0.hi ^ p2.hi;
    std::uint64_t v0 = p0.lo, v1 = p0.hi ^ p1.lo, v2 = p2.lo ^ p1.hi, v3 = p2.hi;
    v3 = (v3 << 1) | (v2 >> 63);
    v2 = (v2 << 1) | (v1 >> 63);
    v1 = (v1 << 1) | (v0 >> 63);
    v0 <<= 1;
    v2 ^= v0 ^ (v0 >> 1) ^ (v0 >> 2) ^ (v0 >> 7);
    v1 ^= (v0 << 63) ^ (v0 << 62) ^ (v0 << 57);
    v3 ^= v1 ^ (v1 >> 1) ^ (v1 >> 2) ^ (v1 >> 7);
    v2 ^= (v1 << 63) ^ (v1 << 62) ^ (v1 << 57);
    return {v2, v3};
}

U128 LoadBlock(const std::uint8_t* p) { return {LoadBE64(p + 8), LoadBE64(p)}; }

void GhashPortable(const GCMRecord& c, U128& y, const std::uint8_t* p, std::size_t nblocks) {
    for (; nblocks > 0; --nblocks, p += 16) {
        const U128 x = LoadBlock(p);
        y = GfMul({y.lo ^ x.lo, y.hi ^ x.hi}, c.hp[0]);
    }
}

// ---- AES-NI and PCLMULQDQ.

#define GCMNI __attribute__((target("aes,pclmul,sse4.1")))

GCMNI inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
GCMNI inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
GCMNI inline __m128i Bswap(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

GCMNI inline void MulAcc(__m128i a, __m128i h, __m128i& lo, __m128i& mid, __m128i& hi) {
    lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(a, h, 0x00));
    hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(a, h, 0x11));
    mid = _mm_xor_si128(mid, _mm_xor_si128(_mm_clmulepi64_si128(a, h, 0x01), _mm_clmulepi64_si128(a, h, 0x10)));
}

GCMNI inline __m128i Fold3(__m128i x) {
    return _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(x, 63), _mm_slli_epi64(x, 62)), _mm_slli_epi64(x, 57));
}

// The scalar GfMul's shift and reduction, on the 64-bit lanes.
GCMNI inline __m128i Reduce(__m128i lo, __m128i mid, __m128i hi) {
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
    const __m128i cl = _mm_srli_epi64(lo, 63), ch = _mm_srli_epi64(hi, 63);
    lo = _mm_or_si128(_mm_slli_epi64(lo, 1), _mm_slli_si128(cl, 8));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi64(hi, 1), _mm_slli_si128(ch, 8)), _mm_srli_si128(cl, 8));
    lo = _mm_xor_si128(lo, _mm_slli_si128(Fold3(lo), 8));
    const __m128i b = _mm_xor_si128(_mm_xor_si128(lo, _mm_srli_epi64(lo, 1)),
                                    _mm_xor_si128(_mm_srli_epi64(lo, 2), _mm_srli_epi64(lo, 7)));
    return _mm_xor_si128(_mm_xor_si128(hi, b), _mm_srli_si128(Fold3(lo), 8));
}

// Up to eight blocks per reduction: Y = (Y ^ X1) H^n ^ X2 H^(n-1) ^ ... ^ Xn H.
GCMNI void GhashNi(const GCMRecord& c, U128& ystate, const std::uint8_t* p, std::size_t nblocks) {
    __m128i y = Load(&ystate);
    while (nblocks > 0) {
        const std::size_t n = nblocks < 8 ? nblocks : 8;
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        for (std::size_t i = 0; i < n; ++i) {
            __m128i x = Bswap(Load(p + 16 * i));
            if (i == 0) x = _mm_xor_si128(x, y);
            MulAcc(x, Load(&c.hp[n - 1 - i]), lo, mid, hi);
        }
        y = Reduce(lo, mid, hi);
        p += 16 * n;
        nblocks -= n;
    }
    Store(&ystate, y);
}

GCMNI inline __m128i CounterBlock(__m128i ctr, int i) { return Bswap(_mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, i))); }

// Counter mode from the counter block whose integer form is ctr (the 32-bit counter in
// dword 0, so that a lane add wraps it as GCM's inc32 does). Returns the next counter.
GCMNI __m128i CtrNi(const GCMRecord& c, __m128i ctr, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    const std::uint32_t Nr = c.Nr;
    __m128i k[15];
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(c.rk + 16 * i);
#define EIGHT(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7)
#define INIT(i) __m128i x##i = _mm_xor_si128(CounterBlock(ctr, i), k[0]);
#define ROUND(i) x##i = _mm_aesenc_si128(x##i, kr);
#define LAST(i) Store(out + 16 * i, _mm_xor_si128(_mm_aesenclast_si128(x##i, k[Nr]), Load(in + 16 * i)));
    for (; len >= 128; len -= 128, in += 128, out += 128) {
        EIGHT(INIT)
        for (std::uint32_t r = 1; r < Nr; ++r) {
            const __m128i kr = k[r];
            EIGHT(ROUND)
        }
        EIGHT(LAST)
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 8));
    }
#undef LAST
#undef ROUND
#undef INIT
#undef EIGHT
    for (; len > 0; in += 16, out += 16) {
        __m128i x = _mm_xor_si128(CounterBlock(ctr, 0), k[0]);
        for (std::uint32_t r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, k[r]);
        x = _mm_aesenclast_si128(x, k[Nr]);
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
        if (len >= 16) {
            Store(out, _mm_xor_si128(x, Load(in)));
            len -= 16;
        } else {
            alignas(16) std::uint8_t ks[16];
            Store(ks, x);
            for (std::size_t i = 0; i < len; ++i) out[i] = in[i] ^ ks[i];
            platform::SecureWipe(ks, sizeof ks);
            len = 0;
        }
    }
    return ctr;
}

// Counter mode and the hash of its own output in one pass, eight blocks a step: the hash of
// the step before runs between the rounds of the next, three products a block (Karatsuba)
// and one reduction a step, so that the AES and carry-less units work side by side.
// len: a multiple of 128, at least 256. Returns the next counter; y takes in the cipher text.
GCMNI __m128i SealStitchedNi(const GCMRecord& c, __m128i ctr, const std::uint8_t* in, std::uint8_t* out,
                             std::size_t len, U128& ystate) {
    const std::uint32_t Nr = c.Nr;
    __m128i k[15];
    for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Load(c.rk + 16 * i);
    ctr = CtrNi(c, ctr, in, out, 128);
    const std::uint8_t* prev = out;
    in += 128;
    out += 128;
    len -= 128;
    __m128i y = Load(&ystate);
#define EIGHT(OP) OP(0) OP(1) OP(2) OP(3) OP(4) OP(5) OP(6) OP(7)
#define INIT(i) __m128i x##i = _mm_xor_si128(CounterBlock(ctr, i), k[0]);
#define ROUND(i) x##i = _mm_aesenc_si128(x##i, kr);
#define LAST(i) Store(out + 16 * i, _mm_xor_si128(_mm_aesenclast_si128(x##i, k[Nr]), Load(in + 16 * i)));
    for (; len >= 128; len -= 128, in += 128, out += 128) {
        EIGHT(INIT)
        __m128i lo = _mm_setzero_si128(), mid = lo, hi = lo;
        for (std::uint32_t r = 1; r < Nr; ++r) {
            const __m128i kr = k[r];
            EIGHT(ROUND)
            if (r <= 8) {  // every key length has at least nine middle rounds
                const std::uint32_t b = r - 1;
                __m128i d = Bswap(Load(prev + 16 * b));
                if (b == 0) d = _mm_xor_si128(d, y);
                const __m128i h = Load(&c.hp[7 - b]);
                lo = _mm_xor_si128(lo, _mm_clmulepi64_si128(d, h, 0x00));
                hi = _mm_xor_si128(hi, _mm_clmulepi64_si128(d, h, 0x11));
                const __m128i dk = _mm_xor_si128(d, _mm_shuffle_epi32(d, 0x4E));
                mid = _mm_xor_si128(mid, _mm_clmulepi64_si128(dk, Load(&c.hk[7 - b]), 0x00));
            }
        }
        EIGHT(LAST)
        y = Reduce(lo, _mm_xor_si128(mid, _mm_xor_si128(lo, hi)), hi);
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 8));
        prev = out;
    }
#undef LAST
#undef ROUND
#undef INIT
#undef EIGHT
    Store(&ystate, y);
    GhashNi(c, ystate, prev, 8);
    return ctr;
}

// ---- VAES and VPCLMULQDQ on 512-bit vectors: four blocks per instruction.

#define GCMWIDE __attribute__((target("aes,pclmul,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes,vpclmulqdq")))

GCMWIDE inline __m512i Broadcast(__m128i x) { return _mm512_broadcast_i32x4(x); }

GCMWIDE inline __m512i Bswap512(__m512i x) {
    const __m512i m = Broadcast(_mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    return _mm512_shuffle_epi8(x, m);
}

// The four lanes' products add up before the one reduction (it is linear).
GCMWIDE inline __m128i SumLanes(__m512i v) {
    const __m256i t = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_xor_si128(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

GCMWIDE void GhashWide(const GCMRecord& c, U128& ystate, const std::uint8_t* p, std::size_t nblocks) {
    if (nblocks >= 16) {
        __m128i y = Load(&ystate);
        const __m512i h0 = _mm512_load_si512(&c.hz[0]), h1 = _mm512_load_si512(&c.hz[4]);
        const __m512i h2 = _mm512_load_si512(&c.hz[8]), h3 = _mm512_load_si512(&c.hz[12]);
        for (; nblocks >= 16; nblocks -= 16, p += 256) {
            const __m512i d0 = _mm512_xor_si512(Bswap512(_mm512_loadu_si512(p)), _mm512_zextsi128_si512(y));
            const __m512i d1 = Bswap512(_mm512_loadu_si512(p + 64));
            const __m512i d2 = Bswap512(_mm512_loadu_si512(p + 128));
            const __m512i d3 = Bswap512(_mm512_loadu_si512(p + 192));
#define CL(d, h, imm) _mm512_clmulepi64_epi128(d, h, imm)
#define X4(a, b, cc, d) _mm512_ternarylogic_epi64(_mm512_xor_si512(a, b), cc, d, 0x96)
            const __m512i lo = X4(CL(d0, h0, 0x00), CL(d1, h1, 0x00), CL(d2, h2, 0x00), CL(d3, h3, 0x00));
            const __m512i hi = X4(CL(d0, h0, 0x11), CL(d1, h1, 0x11), CL(d2, h2, 0x11), CL(d3, h3, 0x11));
            const __m512i m0 = X4(CL(d0, h0, 0x01), CL(d1, h1, 0x01), CL(d2, h2, 0x01), CL(d3, h3, 0x01));
            const __m512i m1 = X4(CL(d0, h0, 0x10), CL(d1, h1, 0x10), CL(d2, h2, 0x10), CL(d3, h3, 0x10));
#undef X4
#undef CL
            const __m512i mid = _mm512_xor_si512(m0, m1);
            y = Reduce(SumLanes(lo), SumLanes(mid), SumLanes(hi));
        }
        Store(&ystate, y);
    }
    if (nblocks > 0) GhashNi(c, ystate, p, nblocks);
}

GCMWIDE __m128i CtrWide(const GCMRecord& c, __m128i ctr, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    const std::uint32_t Nr = c.Nr;
    if (len >= 256) {
        __m512i k[15];
        for (std::uint32_t i = 0; i <= Nr; ++i) k[i] = Broadcast(Load(c.rk + 16 * i));
        const __m512i step = _mm512_set_epi32(0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4);
        __m512i c0 = _mm512_add_epi32(Broadcast(ctr),
                                      _mm512_set_epi32(0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0));
        for (; len >= 256; len -= 256, in += 256, out += 256) {
            const __m512i c1 = _mm512_add_epi32(c0, step), c2 = _mm512_add_epi32(c1, step);
            const __m512i c3 = _mm512_add_epi32(c2, step);
            __m512i x0 = _mm512_xor_si512(Bswap512(c0), k[0]), x1 = _mm512_xor_si512(Bswap512(c1), k[0]);
            __m512i x2 = _mm512_xor_si512(Bswap512(c2), k[0]), x3 = _mm512_xor_si512(Bswap512(c3), k[0]);
            for (std::uint32_t r = 1; r < Nr; ++r) {
                x0 = _mm512_aesenc_epi128(x0, k[r]);
                x1 = _mm512_aesenc_epi128(x1, k[r]);
                x2 = _mm512_aesenc_epi128(x2, k[r]);
                x3 = _mm512_aesenc_epi128(x3, k[r]);
            }
            _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_aesenclast_epi128(x0, k[Nr]), _mm512_loadu_si512(in)));
            _mm512_storeu_si512(out + 64,
                                _mm512_xor_si512(_mm512_aesenclast_epi128(x1, k[Nr]), _mm512_loadu_si512(in + 64)));
            _mm512_storeu_si512(out + 128,
                                _mm512_xor_si512(_mm512_aesenclast_epi128(x2, k[Nr]), _mm512_loadu_si512(in + 128)));
            _mm512_storeu_si512(out + 192,
                                _mm512_xor_si512(_mm512_aesenclast_epi128(x3, k[Nr]), _mm512_loadu_si512(in + 192)));
            c0 = _mm512_add_epi32(c3, step);
            ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 16));
        }
    }
    return CtrNi(c, ctr, in, out, len);
}

// ---- Path dispatch.

void Ghash(const GCMRecord& c, U128& y, const std::uint8_t* p, std::size_t nblocks) {
    switch (c.path) {
        case Path::Wide: GhashWide(c, y, p, nblocks); break;
        case Path::Ni: GhashNi(c, y, p, nblocks); break;
        case Path::Portable: GhashPortable(c, y, p, nblocks); break;
    }
}

// Whole blocks, then the tail padded with zeros.
void GhashPadded(const GCMRecord& c, U128& y, std::span<const std::uint8_t> data) {
    const std::size_t whole = data.size() / 16;
    if (whole > 0) Ghash(c, y, data.data(), whole);
    if (const std::size_t rest = data.size() % 16; rest != 0) {
        std::uint8_t block[16] = {};
        std::memcpy(block, data.data() + 16 * whole, rest);
        Ghash(c, y, block, 1);
    }
}

void EncryptBlocksPortable(const GCMRecord& c, std::uint8_t* blocks, std::size_t n) {
    std::size_t pos = 0;
    AES::AESprocess(c.aes, std::span<const std::uint8_t>(blocks, 16 * n), std::span<std::uint8_t>(blocks, 16 * n),
                    pos);
}

// Counter mode from counter block j (inc32 applied per block).
void Ctr(const GCMRecord& c, const std::uint8_t j[16], const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    if (len == 0) return;
    if (c.path != Path::Portable) {
        const __m128i ctr = Bswap(Load(j));
        if (c.path == Path::Wide)
            CtrWide(c, ctr, in, out, len);
        else
            CtrNi(c, ctr, in, out, len);
        return;
    }
    constexpr std::size_t Batch = 32;
    alignas(16) std::uint8_t ks[16 * Batch];
    std::uint32_t counter = CryptUtil::LoadBE32(j + 12);
    while (len > 0) {
        const std::size_t n = len >= sizeof ks ? Batch : (len + 15) / 16;
        for (std::size_t i = 0; i < n; ++i) {
            std::memcpy(ks + 16 * i, j, 12);
            CryptUtil::StoreBE32(ks + 16 * i + 12, counter++);
        }
        EncryptBlocksPortable(c, ks, n);
        const std::size_t m = len < 16 * n ? len : 16 * n;
        for (std::size_t i = 0; i < m; ++i) out[i] = in[i] ^ ks[i];
        in += m;
        out += m;
        len -= m;
    }
    platform::SecureWipe(ks, sizeof ks);
}

void EncryptOne(const GCMRecord& c, const std::uint8_t in[16], std::uint8_t out[16]) {
    if (c.path == Path::Portable) {
        std::memcpy(out, in, 16);
        EncryptBlocksPortable(c, out, 1);
        return;
    }
    // Counter mode on a zero block gives E(in) with in as the counter block.
    const std::uint8_t zero[16] = {};
    Ctr(c, in, zero, out, 16);
}

void StoreBlock(std::uint8_t* p, const U128& v) {
    StoreBE64(p, v.hi);
    StoreBE64(p + 8, v.lo);
}

// J0 (SP 800-38D 7.1 step 2).
void InitialCounter(const GCMRecord& c, std::span<const std::uint8_t> nonce, std::uint8_t j0[16]) {
    if (nonce.size() == 12) {
        std::memcpy(j0, nonce.data(), 12);
        CryptUtil::StoreBE32(j0 + 12, 1);
        return;
    }
    U128 y{0, 0};
    GhashPadded(c, y, nonce);
    std::uint8_t len[16] = {};
    StoreBE64(len + 8, std::uint64_t(nonce.size()) * 8);
    Ghash(c, y, len, 1);
    StoreBlock(j0, y);
}

void Inc32(std::uint8_t j[16]) { CryptUtil::StoreBE32(j + 12, CryptUtil::LoadBE32(j + 12) + 1); }

// The tag from the hash of A pad and C pad: the lengths block, then E(J0) ^ S.
void FinishTag(const GCMRecord& c, const std::uint8_t j0[16], U128 y, std::size_t aadLen, std::size_t ctLen,
               std::uint8_t tag[16]) {
    std::uint8_t len[16];
    StoreBE64(len, std::uint64_t(aadLen) * 8);
    StoreBE64(len + 8, std::uint64_t(ctLen) * 8);
    Ghash(c, y, len, 1);
    std::uint8_t s[16], ek[16];
    StoreBlock(s, y);
    EncryptOne(c, j0, ek);
    for (int i = 0; i < 16; ++i) tag[i] = s[i] ^ ek[i];
    platform::SecureWipe(ek, sizeof ek);
}

// S = GHASH(A pad, C pad, lengths); the tag is E(J0) ^ S.
void Tag(const GCMRecord& c, const std::uint8_t j0[16], std::span<const std::uint8_t> aad,
         std::span<const std::uint8_t> ct, std::uint8_t tag[16]) {
    U128 y{0, 0};
    GhashPadded(c, y, aad);
    GhashPadded(c, y, ct);
    FinishTag(c, j0, y, aad.size(), ct.size(), tag);
}

// SP 800-38D 5.2.1.1: at most 2^32 - 2 blocks of text, 2^61 - 1 bytes of AAD and nonce.
bool ArgumentsFit(const GCMcontext& ctx, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out, std::size_t tagSize) {
    if (!ctx || nonce.empty() || tagSize < MinTagSize || tagSize > TagSize) return false;
    if (std::uint64_t(in.size()) > (std::uint64_t(1) << 36) - 32) return false;
    if (std::uint64_t(aad.size()) >> 61 != 0 || std::uint64_t(nonce.size()) >> 61 != 0) return false;
    if (out.size() < in.size()) return false;
    return !CipherStream::OverlapRefused(in.data(), in.size(), out.data(), in.size(), true);
}

}  // namespace

GCMcontext GCMopen(std::span<const std::uint8_t> key) {
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) return nullptr;
    GCMcontext ctx(new GCMRecord());
    GCMRecord& c = *ctx;
    c.aes = AES::AESopen(false, false, std::uint32_t(key.size() * 8), key);
    if (!c.aes) return nullptr;
    using CpuFeatures::Feature;
    if (CpuFeatures::Use(Feature::Pclmul)) c.Nr = AES::EncryptionRoundKeysNi(c.aes, std::span<std::uint8_t, 240>(c.rk));
    if (c.Nr != 0)
        c.path = CpuFeatures::Use(Feature::Vaes512) && CpuFeatures::Use(Feature::Vpclmul512) ? Path::Wide : Path::Ni;

    std::uint8_t h[16] = {};
    EncryptOne(c, h, h);
    c.hp[0] = LoadBlock(h);
    platform::SecureWipe(h, sizeof h);
    for (int i = 1; i < 16; ++i) c.hp[i] = GfMul(c.hp[i - 1], c.hp[0]);
    for (int i = 0; i < 16; ++i) c.hz[i] = c.hp[15 - i];
    for (int i = 0; i < 8; ++i) c.hk[i].lo = c.hk[i].hi = c.hp[i].lo ^ c.hp[i].hi;
    return ctx;
}

bool Seal(const GCMcontext& ctx, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, std::span<std::uint8_t> tag) {
    if (!ArgumentsFit(ctx, nonce, aad, plaintext, out, tag.size())) return false;
    const GCMRecord& c = *ctx;
    std::uint8_t j0[16], j[16];
    InitialCounter(c, nonce, j0);
    std::memcpy(j, j0, 16);
    Inc32(j);
    std::uint8_t full[16];
    if (c.path == Path::Ni && plaintext.size() >= 256) {
        U128 y{0, 0};
        GhashPadded(c, y, aad);
        const std::size_t bulk = plaintext.size() / 128 * 128;
        Store(j, Bswap(SealStitchedNi(c, Bswap(Load(j)), plaintext.data(), out.data(), bulk, y)));
        Ctr(c, j, plaintext.data() + bulk, out.data() + bulk, plaintext.size() - bulk);
        GhashPadded(c, y, out.subspan(bulk, plaintext.size() - bulk));
        FinishTag(c, j0, y, aad.size(), plaintext.size(), full);
    } else {
        Ctr(c, j, plaintext.data(), out.data(), plaintext.size());
        Tag(c, j0, aad, out.first(plaintext.size()), full);
    }
    std::memcpy(tag.data(), full, tag.size());
    return true;
}

bool Open(const GCMcontext& ctx, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag, std::span<std::uint8_t> out) {
    if (!ArgumentsFit(ctx, nonce, aad, ciphertext, out, tag.size())) return false;
    const GCMRecord& c = *ctx;
    std::uint8_t j0[16], expected[16];
    InitialCounter(c, nonce, j0);
    Tag(c, j0, aad, ciphertext, expected);
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < tag.size(); ++i) diff |= std::uint8_t(expected[i] ^ tag[i]);
    platform::SecureWipe(expected, sizeof expected);
    // The verdict is public; which byte differed is not, and nothing above branched on it.
    SecretMarks::Public(&diff, sizeof diff);
    if (diff != 0) return false;
    Inc32(j0);
    Ctr(c, j0, ciphertext.data(), out.data(), ciphertext.size());
    return true;
}

}  // namespace AESGCM
