// Almost-Montgomery multiplication with 52-bit limbs on AVX-512 IFMA (vpmadd52luq/huq), after
// Gueron and Krasnov, "Accelerating Big Integer Arithmetic Using Intel IFMA Extensions" (2016).
// Products stay in [0, 2m) with R = 2^(52K) > 4m; only the final result is fully reduced.
#include "Ifma.h"

#include <algorithm>
#include <vector>

#include "BigNum.h"
#include "CpuFeatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KELVOR_IFMA 1
// GCC 12's AVX-512 intrinsics start from an "undefined" vector it then warns about.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

namespace Ifma {

#if KELVOR_IFMA

namespace {

constexpr std::uint64_t kMask52 = (std::uint64_t(1) << 52) - 1;
constexpr int kMaxVectors = 10;  // 80 limbs of 52 bits: moduli up to 4158 bits
using Store = std::vector<std::uint64_t, BigNum::WipingAllocator<std::uint64_t>>;

inline std::uint64_t EqMask(std::uint64_t x, std::uint64_t y) {
    const std::uint64_t d = x ^ y;
    return ((d | (std::uint64_t(0) - d)) >> 63) - 1;
}

// Cost in products of K limbs: one squaring per bit, a multiplication per window, the table,
// and the all-entries read per window (an entry read costs about 1/(4K) of a product).
unsigned ChooseWindow(std::size_t nbits, std::size_t K) {
    unsigned best = 1;
    std::size_t bestCost = SIZE_MAX;
    for (unsigned w = 1; w <= 6; ++w) {
        const std::size_t windows = (nbits + w - 1) / w, entries = std::size_t(1) << w;
        const std::size_t cost = 4 * K * (windows + entries) + windows * entries;
        if (cost < bestCost) {
            bestCost = cost;
            best = w;
        }
    }
    return best;
}

inline unsigned WindowBits(std::span<const std::uint32_t> e, std::size_t pos, unsigned w) {
    const std::size_t di = pos / 32;
    const unsigned sh = unsigned(pos % 32);
    std::uint64_t v = di < e.size() ? e[di] : 0;
    if (di + 1 < e.size()) v |= std::uint64_t(e[di + 1]) << 32;
    return unsigned(v >> sh) & ((1u << w) - 1);
}

std::size_t BitLength(const std::uint64_t* m, std::size_t k) {
    while (k > 0 && m[k - 1] == 0) --k;
    if (k == 0) return 0;
    return 64 * (k - 1) + 64 - std::size_t(__builtin_clzll(m[k - 1]));
}

void To52(const std::uint64_t* in, std::size_t k, std::uint64_t* out, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t bit = 52 * j, idx = bit / 64;
        const unsigned sh = unsigned(bit % 64);
        std::uint64_t v = idx < k ? in[idx] >> sh : 0;
        if (sh > 12 && idx + 1 < k) v |= in[idx + 1] << (64 - sh);
        out[j] = v & kMask52;
    }
}

void From52(const std::uint64_t* in, std::size_t n, std::uint64_t* out, std::size_t k) {
    std::fill(out, out + k, 0);
    for (std::size_t j = 0; j < n; ++j) {
        const std::size_t bit = 52 * j, idx = bit / 64;
        const unsigned sh = unsigned(bit % 64);
        if (idx < k) out[idx] |= in[j] << sh;
        if (sh > 12 && idx + 1 < k) out[idx + 1] |= in[j] >> (64 - sh);
    }
}

// A modulus in 52-bit limbs with R^2 mod m and -m^-1 mod 2^52.
struct Mod52 {
    std::size_t K = 0, NV = 0;
    Store m, rr;
    std::uint64_t k0 = 0;
    std::size_t bits = 0;  // of m: public, like the key size
};

// Everything but R^2 mod m, which needs the vector kernels (SetRR).
bool Setup(Mod52& c, const std::uint64_t* m64, std::size_t k) {
    const std::size_t bits = BitLength(m64, k);
    if (bits < 2 || (m64[0] & 1) == 0) return false;
    c.K = (bits + 2 + 51) / 52;  // R = 2^(52K) >= 4m
    c.NV = (c.K + 7) / 8;
    if (c.NV > std::size_t(kMaxVectors)) return false;
    const std::size_t lanes = 8 * c.NV;
    c.m.assign(lanes, 0);
    To52(m64, k, c.m.data(), c.K);
    std::uint64_t inv = m64[0];
    for (int i = 0; i < 6; ++i) inv *= 2 - m64[0] * inv;
    c.k0 = (std::uint64_t(0) - inv) & kMask52;
    c.bits = bits;
    return true;
}

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

// One multiplication in progress: x holds acc + a*b_i's low halves for the current step i
// (lane 0 at position i, exact), and w's lane 0 holds lane 0 of x again, produced by a short
// path so that the next step's u need not wait for the lane shift.
template <int NV>
struct AmmState {
    __m512i x[NV];
    __m128i w;
};

template <int NV>
IFMA_TARGET inline void AmmStart(AmmState<NV>& s, const __m512i* A, std::uint64_t b0) {
    const __m512i zero = _mm512_setzero_si512(), B = _mm512_set1_epi64((long long)b0);
    for (int v = 0; v < NV; ++v) s.x[v] = _mm512_madd52lo_epu64(zero, A[v], B);
    s.w = _mm512_castsi512_si128(s.x[0]);
}

// One step: acc := (acc + a*b_i + u*m) / 2^52 with u chosen so that the division is exact.
// The step is bound by its chain of latencies, so everything that does not wait for u is done
// beside it (the high halves of a*b_i and the low halves of a*b_(i+1), which join after the
// shift). The chain: broadcast, u, the low halves of u*m, then lane 1 and the carry out of
// lane 0 taken within the low 128 bits; the lane shift of the whole accumulator runs beside it.
template <int NV>
IFMA_TARGET inline void AmmStep(AmmState<NV>& s, const __m512i* A, const __m512i* M,
                                __m512i K0, std::uint64_t bi, std::uint64_t bnext) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i B = _mm512_set1_epi64((long long)bi), Bn = _mm512_set1_epi64((long long)bnext);
    __m512i P[NV];
    for (int v = 0; v < NV; ++v) P[v] = _mm512_madd52lo_epu64(zero, A[v], Bn);
    for (int v = 0; v < NV; ++v) P[v] = _mm512_madd52hi_epu64(P[v], A[v], B);
    const __m512i u = _mm512_madd52lo_epu64(zero, _mm512_broadcastq_epi64(s.w), K0);
    for (int v = 0; v < NV; ++v) s.x[v] = _mm512_madd52lo_epu64(s.x[v], M[v], u);
    for (int v = 0; v < NV; ++v) P[v] = _mm512_madd52hi_epu64(P[v], M[v], u);
    const __m128i y = _mm512_castsi512_si128(s.x[0]);
    s.w = _mm_add_epi64(_mm_add_epi64(_mm_unpackhi_epi64(y, y), _mm_srli_epi64(y, 52)),
                        _mm512_castsi512_si128(P[0]));
    P[0] = _mm512_add_epi64(P[0], _mm512_maskz_srli_epi64(1, s.x[0], 52));
    for (int v = 0; v + 1 < NV; ++v) s.x[v] = _mm512_alignr_epi64(s.x[v + 1], s.x[v], 1);
    s.x[NV - 1] = _mm512_alignr_epi64(zero, s.x[NV - 1], 1);
    for (int v = 0; v < NV; ++v) s.x[v] = _mm512_add_epi64(s.x[v], P[v]);
}

// Lanes back to 52-bit limbs (the value is below 2m < R, so no carry leaves the top). One
// round of shifted carries leaves each lane below 2^53; the carries that remain are
// single bits, which ripple through lanes of all ones: found at once by adding bit masks
// (lanes that carry out, shifted up, plus lanes that pass a carry on), as in an adder.
template <int NV>
IFMA_TARGET inline void Normalize(std::uint64_t* r, const __m512i* acc) {
    const __m512i mask = _mm512_set1_epi64((long long)kMask52), zero = _mm512_setzero_si512();
    __m512i x[NV], c[NV];
    for (int v = 0; v < NV; ++v) {
        c[v] = _mm512_srli_epi64(acc[v], 52);
        x[v] = _mm512_and_si512(acc[v], mask);
    }
    for (int v = NV - 1; v > 0; --v) c[v] = _mm512_alignr_epi64(c[v], c[v - 1], 7);
    c[0] = _mm512_alignr_epi64(c[0], zero, 7);
    unsigned __int128 out = 0, pass = 0;
    for (int v = 0; v < NV; ++v) {
        x[v] = _mm512_add_epi64(x[v], c[v]);
        out |= (unsigned __int128)_mm512_cmpgt_epu64_mask(x[v], mask) << (8 * v);
        pass |= (unsigned __int128)_mm512_cmpeq_epu64_mask(x[v], mask) << (8 * v);
    }
    const unsigned __int128 in = ((out << 1) + pass) ^ pass;
    const __m512i one = _mm512_set1_epi64(1);
    for (int v = 0; v < NV; ++v) {
        const __m512i y = _mm512_mask_add_epi64(x[v], __mmask8(in >> (8 * v)), x[v], one);
        _mm512_storeu_si512(r + 8 * v, _mm512_and_si512(y, mask));
    }
}

// b's limb after i, or zero after the last (b may have no lane there).
inline std::uint64_t NextLimb(const std::uint64_t* b, std::size_t i, std::size_t K) {
    return i + 1 < K ? b[i + 1] : 0;
}

// r = a*b/R mod m, in [0, 2m); r may alias a or b.
template <int NV>
IFMA_TARGET void Amm(std::uint64_t* r, const std::uint64_t* a, const std::uint64_t* b,
                     const Mod52& c) {
    __m512i A[NV], M[NV];
    for (int v = 0; v < NV; ++v) {
        A[v] = _mm512_loadu_si512(a + 8 * v);
        M[v] = _mm512_loadu_si512(c.m.data() + 8 * v);
    }
    const __m512i K0 = _mm512_set1_epi64((long long)c.k0);
    AmmState<NV> s;
    AmmStart<NV>(s, A, b[0]);
    for (std::size_t i = 0; i < c.K; ++i) AmmStep<NV>(s, A, M, K0, b[i], NextLimb(b, i, c.K));
    Normalize<NV>(r, s.x);
}

// Two independent products in one loop, so that their latencies overlap.
template <int NV>
IFMA_TARGET void Amm2(std::uint64_t* r1, const std::uint64_t* a1, const std::uint64_t* b1,
                      const Mod52& c1, std::uint64_t* r2, const std::uint64_t* a2,
                      const std::uint64_t* b2, const Mod52& c2) {
    __m512i A1[NV], M1[NV], A2[NV], M2[NV];
    for (int v = 0; v < NV; ++v) {
        A1[v] = _mm512_loadu_si512(a1 + 8 * v);
        M1[v] = _mm512_loadu_si512(c1.m.data() + 8 * v);
        A2[v] = _mm512_loadu_si512(a2 + 8 * v);
        M2[v] = _mm512_loadu_si512(c2.m.data() + 8 * v);
    }
    const __m512i K1 = _mm512_set1_epi64((long long)c1.k0), K2 = _mm512_set1_epi64((long long)c2.k0);
    AmmState<NV> s1, s2;
    AmmStart<NV>(s1, A1, b1[0]);
    AmmStart<NV>(s2, A2, b2[0]);
    for (std::size_t i = 0; i < c1.K; ++i) {
        AmmStep<NV>(s1, A1, M1, K1, b1[i], NextLimb(b1, i, c1.K));
        AmmStep<NV>(s2, A2, M2, K2, b2[i], NextLimb(b2, i, c1.K));
    }
    Normalize<NV>(r1, s1.x);
    Normalize<NV>(r2, s2.x);
}

// out := table[idx], reading every entry.
template <int NV>
IFMA_TARGET void Select(std::uint64_t* out, const std::uint64_t* table, std::size_t entries,
                        unsigned idx) {
    __m512i acc[NV];
    for (int v = 0; v < NV; ++v) acc[v] = _mm512_setzero_si512();
    for (std::size_t i = 0; i < entries; ++i) {
        const __m512i mask = _mm512_set1_epi64((long long)EqMask(i, idx));
        const std::uint64_t* row = table + i * 8 * NV;
        for (int v = 0; v < NV; ++v)
            acc[v] = _mm512_or_si512(acc[v], _mm512_and_si512(_mm512_loadu_si512(row + 8 * v), mask));
    }
    for (int v = 0; v < NV; ++v) _mm512_storeu_si512(out + 8 * v, acc[v]);
}

// x := x - m when x >= m (x < 2m), decided by mask.
void FinalReduce(std::uint64_t* x, const Mod52& c) {
    const std::size_t n = 8 * c.NV;
    Store d(n);
    std::uint64_t borrow = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t t = x[j] - c.m[j] - borrow;
        borrow = t >> 63;
        d[j] = t & kMask52;
    }
    const std::uint64_t keepDiff = borrow - 1;  // all ones when no borrow
    for (std::size_t j = 0; j < n; ++j) x[j] = (d[j] & keepDiff) | (x[j] & ~keepDiff);
}

// R^2 mod m without a division, whose time would depend on the (secret) prime: R mod m by
// doubling up from 2^(bits-1), then R^2 = Mont(2^(52K)) by square-and-double over the public
// bits of 52K in the Montgomery domain. Every step's subtraction is chosen by mask.
template <int NV>
IFMA_TARGET void SetRRN(Mod52& c) {
    constexpr std::size_t L = 8 * NV;
    Store x(L, 0);
    auto doubleMod = [&]() {
        // x < m and 2m < R: the doubled value fits the lanes, one subtraction reduces it.
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < L; ++j) {
            const std::uint64_t v = (x[j] << 1) | carry;
            carry = v >> 52;
            x[j] = v & kMask52;
        }
        FinalReduce(x.data(), c);
    };
    x[(c.bits - 1) / 52] = std::uint64_t(1) << ((c.bits - 1) % 52);
    for (std::size_t i = c.bits - 1; i < 52 * c.K; ++i) doubleMod();  // x = R mod m = Mont(1)
    const std::size_t E = 52 * c.K;
    const unsigned top = 63 - unsigned(__builtin_clzll(E));
    for (unsigned b = top + 1; b-- > 0;) {
        if (b != top) {
            Amm<NV>(x.data(), x.data(), x.data(), c);
            FinalReduce(x.data(), c);
        }
        if ((E >> b) & 1) doubleMod();
    }
    c.rr = std::move(x);
}

// One or two exponentiations; with two, both run the same sequence of steps.
template <int NV>
IFMA_TARGET void PowN(int count, std::uint64_t* const* r, const std::uint64_t* const* a,
                      std::span<const std::uint32_t> const* e, const Mod52* const* c) {
    constexpr std::size_t L = 8 * NV;
    std::size_t digits = std::max<std::size_t>(e[0].size(), 1);
    if (count == 2) digits = std::max(digits, e[1].size());
    const std::size_t nbits = digits * 32;
    const unsigned w = ChooseWindow(nbits, c[0]->K);
    const std::size_t entries = std::size_t(1) << w;
    Store table[2], acc[2], sel[2], base[2];
    Store one(L, 0);
    one[0] = 1;
    for (int s = 0; s < count; ++s) {
        table[s].assign(entries * L, 0);
        acc[s].assign(L, 0);
        sel[s].assign(L, 0);
        base[s].assign(L, 0);
        std::copy(a[s], a[s] + c[s]->K, base[s].begin());
    }
    auto mul = [&](std::uint64_t* x0, const std::uint64_t* y0, const std::uint64_t* z0,
                   std::uint64_t* x1, const std::uint64_t* y1, const std::uint64_t* z1) {
        if (count == 2)
            Amm2<NV>(x0, y0, z0, *c[0], x1, y1, z1, *c[1]);
        else
            Amm<NV>(x0, y0, z0, *c[0]);
    };
    auto T = [&](int s, std::size_t i) { return table[s].data() + i * L; };
    const int s1 = count == 2 ? 1 : 0;
    mul(T(0, 0), one.data(), c[0]->rr.data(), T(s1, 0), one.data(), c[s1]->rr.data());
    mul(T(0, 1), base[0].data(), c[0]->rr.data(), T(s1, 1), base[s1].data(), c[s1]->rr.data());
    for (std::size_t i = 2; i < entries; ++i)
        mul(T(0, i), T(0, i - 1), T(0, 1), T(s1, i), T(s1, i - 1), T(s1, 1));
    const std::size_t nwin = (nbits + w - 1) / w;
    for (int s = 0; s < count; ++s)
        Select<NV>(acc[s].data(), table[s].data(), entries, WindowBits(e[s], (nwin - 1) * w, w));
    for (std::size_t win = nwin - 1; win-- > 0;) {
        for (unsigned k = 0; k < w; ++k)
            mul(acc[0].data(), acc[0].data(), acc[0].data(), acc[s1].data(), acc[s1].data(),
                acc[s1].data());
        for (int s = 0; s < count; ++s)
            Select<NV>(sel[s].data(), table[s].data(), entries, WindowBits(e[s], win * w, w));
        mul(acc[0].data(), acc[0].data(), sel[0].data(), acc[s1].data(), acc[s1].data(),
            sel[s1].data());
    }
    mul(acc[0].data(), acc[0].data(), one.data(), acc[s1].data(), acc[s1].data(), one.data());
    for (int s = 0; s < count; ++s) {
        FinalReduce(acc[s].data(), *c[s]);
        std::copy(acc[s].begin(), acc[s].end(), r[s]);
    }
}

// Left-to-right square-and-multiply over the exponent's significant bits (public exponents).
template <int NV>
IFMA_TARGET void PowVarN(std::uint64_t* r, const std::uint64_t* a, std::span<const std::uint32_t> e,
                         const Mod52& c) {
    constexpr std::size_t L = 8 * NV;
    Store base(L, 0), acc(L, 0), one(L, 0);
    one[0] = 1;
    std::copy(a, a + c.K, base.begin());
    std::size_t top = e.size() * 32;
    while (top > 0 && ((e[(top - 1) / 32] >> ((top - 1) % 32)) & 1) == 0) --top;
    if (top == 0) {
        std::fill(r, r + L, 0);
        r[0] = 1;  // m >= 3
        return;
    }
    Amm<NV>(base.data(), base.data(), c.rr.data(), c);
    acc = base;
    for (std::size_t bit = top - 1; bit-- > 0;) {
        Amm<NV>(acc.data(), acc.data(), acc.data(), c);
        if ((e[bit / 32] >> (bit % 32)) & 1) Amm<NV>(acc.data(), acc.data(), base.data(), c);
    }
    Amm<NV>(acc.data(), acc.data(), one.data(), c);
    FinalReduce(acc.data(), c);
    std::copy(acc.begin(), acc.end(), r);
}

using SetRRFn = void (*)(Mod52&);
constexpr SetRRFn kSetRR[kMaxVectors + 1] = {nullptr,   SetRRN<1>, SetRRN<2>, SetRRN<3>,
                                             SetRRN<4>, SetRRN<5>, SetRRN<6>, SetRRN<7>,
                                             SetRRN<8>, SetRRN<9>, SetRRN<10>};

bool Prepare(Mod52& c, const std::uint64_t* m, std::size_t k) {
    if (!Setup(c, m, k)) return false;
    kSetRR[c.NV](c);
    return true;
}

using VarFn = void (*)(std::uint64_t*, const std::uint64_t*, std::span<const std::uint32_t>,
                       const Mod52&);
constexpr VarFn kPowVar[kMaxVectors + 1] = {nullptr,    PowVarN<1>, PowVarN<2>, PowVarN<3>,
                                            PowVarN<4>, PowVarN<5>, PowVarN<6>, PowVarN<7>,
                                            PowVarN<8>, PowVarN<9>, PowVarN<10>};

using PowFn = void (*)(int, std::uint64_t* const*, const std::uint64_t* const*,
                       std::span<const std::uint32_t> const*, const Mod52* const*);
constexpr PowFn kPow[kMaxVectors + 1] = {nullptr,  PowN<1>, PowN<2>, PowN<3>, PowN<4>, PowN<5>,
                                         PowN<6>,  PowN<7>, PowN<8>, PowN<9>, PowN<10>};

}  // namespace

bool Available() { return CpuFeatures::Use(CpuFeatures::Feature::Avx512Ifma); }

bool PowConstTime(std::uint64_t* r, const std::uint64_t* a, std::span<const std::uint32_t> e,
                  const std::uint64_t* m, std::size_t k) {
    if (!Available() || k > kMaxLimbs64) return false;
    Mod52 c;
    if (!Prepare(c, m, k)) return false;
    Store a52(8 * c.NV, 0), r52(8 * c.NV, 0);
    To52(a, k, a52.data(), c.K);
    std::uint64_t* rs[1] = {r52.data()};
    const std::uint64_t* as[1] = {a52.data()};
    const Mod52* cs[1] = {&c};
    kPow[c.NV](1, rs, as, &e, cs);
    From52(r52.data(), c.K, r, k);
    return true;
}

bool PowVarTime(std::uint64_t* r, const std::uint64_t* a, std::span<const std::uint32_t> e,
                const std::uint64_t* m, std::size_t k) {
    if (!Available() || k > kMaxLimbs64) return false;
    Mod52 c;
    if (!Prepare(c, m, k)) return false;
    Store a52(8 * c.NV, 0), r52(8 * c.NV, 0);
    To52(a, k, a52.data(), c.K);
    kPowVar[c.NV](r52.data(), a52.data(), e, c);
    From52(r52.data(), c.K, r, k);
    return true;
}

bool PowConstTime2(std::uint64_t* r1, const std::uint64_t* a1, std::span<const std::uint32_t> e1,
                   const std::uint64_t* m1, std::size_t k1, std::uint64_t* r2,
                   const std::uint64_t* a2, std::span<const std::uint32_t> e2,
                   const std::uint64_t* m2, std::size_t k2) {
    if (!Available() || k1 > kMaxLimbs64 || k2 > kMaxLimbs64) return false;
    Mod52 c1, c2;
    if (!Setup(c1, m1, k1) || !Setup(c2, m2, k2) || c1.K != c2.K) return false;
    kSetRR[c1.NV](c1);
    kSetRR[c2.NV](c2);
    Store a152(8 * c1.NV, 0), a252(8 * c1.NV, 0), r152(8 * c1.NV, 0), r252(8 * c1.NV, 0);
    To52(a1, k1, a152.data(), c1.K);
    To52(a2, k2, a252.data(), c2.K);
    std::uint64_t* rs[2] = {r152.data(), r252.data()};
    const std::uint64_t* as[2] = {a152.data(), a252.data()};
    const std::span<const std::uint32_t> es[2] = {e1, e2};
    const Mod52* cs[2] = {&c1, &c2};
    kPow[c1.NV](2, rs, as, es, cs);
    From52(r152.data(), c1.K, r1, k1);
    From52(r252.data(), c2.K, r2, k2);
    return true;
}

#else  // no x86-64: the scalar engine does all the work

bool Available() { return false; }
bool PowConstTime(std::uint64_t*, const std::uint64_t*, std::span<const std::uint32_t>,
                  const std::uint64_t*, std::size_t) {
    return false;
}
bool PowConstTime2(std::uint64_t*, const std::uint64_t*, std::span<const std::uint32_t>,
                   const std::uint64_t*, std::size_t, std::uint64_t*, const std::uint64_t*,
                   std::span<const std::uint32_t>, const std::uint64_t*, std::size_t) {
    return false;
}
bool PowVarTime(std::uint64_t*, const std::uint64_t*, std::span<const std::uint32_t>,
                const std::uint64_t*, std::size_t) {
    return false;
}

#endif

}  // namespace Ifma
