// Curve arithmetic on fixed 64-bit limbs: Montgomery field and order
// arithmetic, complete projective formulas and fixed-window scalar
// multiplication with constant-time table look-up for every curve, and one
// faster path for P-256 (its own field arithmetic in assembly, Jacobian
// coordinates, signed windows, a comb for the generator, and a variable-time
// width-5 NAF for verification's public scalars).
#include "ECCurves.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "OSRandom.h"
#include "SecretMarks.h"
#include "Wipe.h"

namespace ECCurves {

namespace {

// ---------------------------------------------------------------- masks

// Hides a value from the optimiser so that mask arithmetic stays branch-free.
template <typename T>
inline T Barrier(T x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(x));
#endif
    return x;
}

// All ones when x is zero.
inline std::uint64_t ZeroMask64(std::uint64_t x) noexcept {
    x = Barrier(x);
    return static_cast<std::uint64_t>(0) - ((~x & (x - 1)) >> 63);
}
inline std::uint64_t EqualMask(std::uint32_t a, std::uint32_t b) noexcept { return ZeroMask64(a ^ b); }

using u64 = std::uint64_t;
using u128 = unsigned __int128;

#if defined(__GNUC__) || defined(__clang__)
#define EC_INLINE [[gnu::always_inline]] inline
#else
#define EC_INLINE inline
#endif

// Field elements as little-endian 64-bit limbs. Indexing is forced inline so
// that unoptimised (debug and sanitizer) builds stay usable.
template <std::size_t N>
struct Limbs {
    u64 v[N];
    EC_INLINE constexpr u64& operator[](std::size_t i) noexcept { return v[i]; }
    EC_INLINE constexpr const u64& operator[](std::size_t i) const noexcept { return v[i]; }
    constexpr u64* data() noexcept { return v; }
    constexpr const u64* data() const noexcept { return v; }
};

// ---------------------------------------------------------------- constants

constexpr u64 HexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<u64>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<u64>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<u64>(c - 'a' + 10);
    return 0;
}

template <std::size_t N>
constexpr Limbs<N> FromHex(std::string_view hex) {
    Limbs<N> r{};
    std::size_t bit = 0;
    for (std::size_t i = hex.size(); i-- > 0;) {
        r[bit / 64] |= HexDigit(hex[i]) << (bit % 64);
        bit += 4;
    }
    return r;
}

// ---------------------------------------------------------------- field

template <std::size_t N>
struct Field {
    Limbs<N> p{};
    u64 n0 = 0;       // -p^-1 mod 2^64
    Limbs<N> one{};   // 1 in the field's representation (R mod p for Montgomery)
    Limbs<N> r2{};    // converts into that representation (R^2 mod p)
};

// a + b mod p for a, b < p; no branch on the values.
template <std::size_t N>
constexpr Limbs<N> AddMod(const Limbs<N>& a, const Limbs<N>& b, const Limbs<N>& p) {
    Limbs<N> r{}, t{};
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 s = static_cast<u128>(a[i]) + b[i] + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(r[i]) - p[i] - borrow;
        t[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    const u64 mask = static_cast<u64>(0) - (carry | (borrow ^ 1));
    for (std::size_t i = 0; i < N; ++i) r[i] = (t[i] & mask) | (r[i] & ~mask);
    return r;
}

template <std::size_t N>
constexpr Limbs<N> SubMod(const Limbs<N>& a, const Limbs<N>& b, const Limbs<N>& p) {
    Limbs<N> r{};
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        r[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    const u64 mask = static_cast<u64>(0) - borrow;
    u64 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 s = static_cast<u128>(r[i]) + (p[i] & mask) + carry;
        r[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    return r;
}

// Montgomery product a * b / R mod p (CIOS), for a, b < p. Kept out of line: inlined into
// the point formulas it ran slower (the compiler spilled its carries).
template <std::size_t N>
[[gnu::noinline]] constexpr Limbs<N> MontMul(const Limbs<N>& a, const Limbs<N>& b, const Field<N>& f) {
    u64 t[N + 2] = {};
    for (std::size_t i = 0; i < N; ++i) {
        u64 c = 0;
        for (std::size_t j = 0; j < N; ++j) {
            const u128 s = static_cast<u128>(a[j]) * b[i] + t[j] + c;
            t[j] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        u128 s = static_cast<u128>(t[N]) + c;
        t[N] = static_cast<u64>(s);
        t[N + 1] = static_cast<u64>(s >> 64);

        const u64 m = t[0] * f.n0;
        s = static_cast<u128>(m) * f.p[0] + t[0];
        c = static_cast<u64>(s >> 64);
        for (std::size_t j = 1; j < N; ++j) {
            s = static_cast<u128>(m) * f.p[j] + t[j] + c;
            t[j - 1] = static_cast<u64>(s);
            c = static_cast<u64>(s >> 64);
        }
        s = static_cast<u128>(t[N]) + c;
        t[N - 1] = static_cast<u64>(s);
        t[N] = t[N + 1] + static_cast<u64>(s >> 64);
    }
    // t < 2p: subtract p once, keep the difference unless it went negative.
    Limbs<N> r{}, d{};
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 x = static_cast<u128>(t[i]) - f.p[i] - borrow;
        d[i] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;
    }
    const u64 useDiff = ((t[N] | (static_cast<u64>(0) - t[N])) >> 63) | (borrow ^ 1);
    const u64 mask = static_cast<u64>(0) - useDiff;
    for (std::size_t i = 0; i < N; ++i) r[i] = (d[i] & mask) | (t[i] & ~mask);
    return r;
}




template <std::size_t N>
constexpr Field<N> MakeField(std::string_view pHex) {
    Field<N> f;
    f.p = FromHex<N>(pHex);
    u64 inv = 1;  // Newton iteration for p^-1 mod 2^64: each step doubles the good bits
    for (int i = 0; i < 6; ++i) inv *= 2 - f.p[0] * inv;
    f.n0 = static_cast<u64>(0) - inv;
    Limbs<N> x{};
    x[0] = 1;
    for (std::size_t i = 0; i < 64 * N; ++i) x = AddMod(x, x, f.p);
    f.one = x;
    for (std::size_t i = 0; i < 64 * N; ++i) x = AddMod(x, x, f.p);
    f.r2 = x;
    return f;
}


// ---------------------------------------------------------------- curves

// SEC 2 domain parameters; a = p - 3 on all three.
constexpr Descriptor kDescriptors[] = {
    {CurveId::P256, "P-256", 32, 256, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"},
    {CurveId::P384, "P-384", 48, 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F"},
    {CurveId::P521, "P-521", 66, 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"
     "FFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF8"
     "83D2C34F1EF451FD46B503F00",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8"
     "899C47AEBB6FB71E91386409",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C"
     "1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C708"
     "6A272C24088BE94769FD16650"},
};

// The descriptor in limbs: the field and the order, each with its Montgomery
// constants, and b and G in Montgomery form. The point formulas assume
// a = -3, which MakeCurve checks.
template <std::size_t N>
struct Curve {
    Field<N> f;  // modulo p
    Field<N> o;  // modulo n
    Limbs<N> b, gx, gy;
    std::size_t fieldBytes;
    CurveId id;
};

template <std::size_t N>
constexpr Curve<N> MakeCurve(const Descriptor& d) {
    Curve<N> c{};
    c.f = MakeField<N>(d.p);
    c.o = MakeField<N>(d.n);
    Limbs<N> three{};
    three[0] = 3;
    const Limbs<N> minus3 = SubMod(Limbs<N>{}, three, c.f.p);
    const Limbs<N> a = FromHex<N>(d.a);
    for (std::size_t i = 0; i < N; ++i)
        if (a[i] != minus3[i]) throw "the point formulas need a = -3";
    c.b = MontMul(FromHex<N>(d.b), c.f.r2, c.f);
    c.gx = MontMul(FromHex<N>(d.gx), c.f.r2, c.f);
    c.gy = MontMul(FromHex<N>(d.gy), c.f.r2, c.f);
    c.fieldBytes = d.fieldBytes;
    c.id = d.id;
    return c;
}

constexpr Curve<4> kP256 = MakeCurve<4>(kDescriptors[0]);
constexpr Curve<6> kP384 = MakeCurve<6>(kDescriptors[1]);
constexpr Curve<9> kP521 = MakeCurve<9>(kDescriptors[2]);


// ---------------------------------------------------------------- P-256 field

// P-256: p = 2^256 - 2^224 + 2^192 + 2^96 - 1, so -p^-1 mod 2^64 is 1 and
// each Montgomery step adds m * p with m the lowest limb itself: m * 2^96 is
// two shifted words and only m * (2^64 - 2^32 + 1), the top limb of p, needs
// a multiplication. Elements are in Montgomery form with R = 2^256.
constexpr u64 kP256p3 = 0xFFFFFFFF00000001;

#if defined(__x86_64__)
using CarryWord = unsigned long long;

// Montgomery product, row by row with one reduction step per row, in assembly: compiled
// from carry intrinsics, the point formulas that inline it spilled every carry word to the
// stack and ran several times slower. The last step subtracts p unless that borrows.
EC_INLINE Limbs<4> MulP256(const Limbs<4>& a, const Limbs<4>& b) {
    u64 t0, t1, t2, t3, t4, t5, c, bi;
    const u64* pa = a.v;
    const u64* pb = b.v;
    asm volatile(
        "movq 0(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "movq %%rax, %[t0]\n\t"
        "movq %%rdx, %[t1]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t2]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t3]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[t4]\n\t"
        "xorl %k[t5], %k[t5]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[t0]\n\t"
        "movq %[t0], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[t0]\n\t"
        "addq %[c], %[t1]\n\t"
        "adcq %[t0], %[t2]\n\t"
        "adcq %%rax, %[t3]\n\t"
        "adcq %%rdx, %[t4]\n\t"
        "adcq $0, %[t5]\n\t"
        "xorl %k[t0], %k[t0]\n\t"
        "movq 8(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t2]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[t5]\n\t"
        "adcq $0, %[t0]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[t1]\n\t"
        "movq %[t1], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[t1]\n\t"
        "addq %[c], %[t2]\n\t"
        "adcq %[t1], %[t3]\n\t"
        "adcq %%rax, %[t4]\n\t"
        "adcq %%rdx, %[t5]\n\t"
        "adcq $0, %[t0]\n\t"
        "xorl %k[t1], %k[t1]\n\t"
        "movq 16(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[t0]\n\t"
        "adcq $0, %[t1]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[t2]\n\t"
        "movq %[t2], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[t2]\n\t"
        "addq %[c], %[t3]\n\t"
        "adcq %[t2], %[t4]\n\t"
        "adcq %%rax, %[t5]\n\t"
        "adcq %%rdx, %[t0]\n\t"
        "adcq $0, %[t1]\n\t"
        "xorl %k[t2], %k[t2]\n\t"
        "movq 24(%[b]), %[bi]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %%rax, %[t3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t5]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t5]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %[bi]\n\t"
        "addq %[c], %[t0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[t0]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rdx, %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[t3]\n\t"
        "movq %[t3], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[t3]\n\t"
        "addq %[c], %[t4]\n\t"
        "adcq %[t3], %[t5]\n\t"
        "adcq %%rax, %[t0]\n\t"
        "adcq %%rdx, %[t1]\n\t"
        "adcq $0, %[t2]\n\t"
        "movq %[t4], %%rax\n\t"
        "subq $-1, %%rax\n\t"
        "movl $0xFFFFFFFF, %k[c]\n\t"
        "movq %[t5], %%rdx\n\t"
        "sbbq %[c], %%rdx\n\t"
        "movq %[t0], %[bi]\n\t"
        "sbbq $0, %[bi]\n\t"
        "movabsq $0xFFFFFFFF00000001, %[c]\n\t"
        "movq %[t1], %[b]\n\t"
        "sbbq %[c], %[b]\n\t"
        "sbbq $0, %[t2]\n\t"
        "cmovcq %[t4], %%rax\n\t"
        "cmovcq %[t5], %%rdx\n\t"
        "cmovcq %[t0], %[bi]\n\t"
        "cmovcq %[t1], %[b]\n\t"
        "movq %%rax, %[t0]\n\t"
        "movq %%rdx, %[t1]\n\t"
        "movq %[bi], %[t2]\n\t"
        "movq %[b], %[t3]\n\t"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
          [c] "=&r"(c), [bi] "=&r"(bi), [a] "+r"(pa), [b] "+r"(pb)
        :
        : "rax", "rdx", "cc", "memory");
    return {{t0, t1, t2, t3}};
}

// a^2: the six cross products once, doubled, the four squares added, four reduction steps
// on the low half (m p3 < 2^128 - 2^96 leaves no carry out of it), then the high half.
EC_INLINE Limbs<4> SqrP256(const Limbs<4>& a) {
    u64 r0, r1, r2, r3, r4, r5, r6, r7, c;
    asm volatile(
        "movq 8(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "movq %%rax, %[r1]\n\t"
        "movq %%rdx, %[r2]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "addq %%rax, %[r2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r3]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 0(%[a])\n\t"
        "addq %%rax, %[r3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r4]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq 8(%[a])\n\t"
        "addq %%rax, %[r3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 8(%[a])\n\t"
        "addq %%rax, %[r4]\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %[c], %[r4]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r5]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq 16(%[a])\n\t"
        "addq %%rax, %[r5]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r6]\n\t"
        "xorl %k[r7], %k[r7]\n\t"
        "addq %[r1], %[r1]\n\t"
        "adcq %[r2], %[r2]\n\t"
        "adcq %[r3], %[r3]\n\t"
        "adcq %[r4], %[r4]\n\t"
        "adcq %[r5], %[r5]\n\t"
        "adcq %[r6], %[r6]\n\t"
        "adcq $0, %[r7]\n\t"
        "movq 0(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "movq %%rax, %[r0]\n\t"
        "movq %%rdx, %[c]\n\t"
        "movq 8(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "addq %[c], %[r1]\n\t"
        "adcq %%rax, %[r2]\n\t"
        "adcq %%rdx, %[r3]\n\t"
        "movl $0, %k[c]\n\t"
        "adcq $0, %[c]\n\t"
        "movq 16(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "addq %[c], %%rax\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[r4]\n\t"
        "adcq %%rdx, %[r5]\n\t"
        "movl $0, %k[c]\n\t"
        "adcq $0, %[c]\n\t"
        "movq 24(%[a]), %%rax\n\t"
        "mulq %%rax\n\t"
        "addq %[c], %%rax\n\t"
        "adcq $0, %%rdx\n\t"
        "addq %%rax, %[r6]\n\t"
        "adcq %%rdx, %[r7]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[r0]\n\t"
        "movq %[r0], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[r0]\n\t"
        "addq %[c], %[r1]\n\t"
        "adcq %[r0], %[r2]\n\t"
        "adcq %%rax, %[r3]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r0]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[r1]\n\t"
        "movq %[r1], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[r1]\n\t"
        "addq %[c], %[r2]\n\t"
        "adcq %[r1], %[r3]\n\t"
        "adcq %%rax, %[r0]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r1]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[r2]\n\t"
        "movq %[r2], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[r2]\n\t"
        "addq %[c], %[r3]\n\t"
        "adcq %[r2], %[r0]\n\t"
        "adcq %%rax, %[r1]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r2]\n\t"
        "movabsq $0xFFFFFFFF00000001, %%rax\n\t"
        "mulq %[r3]\n\t"
        "movq %[r3], %[c]\n\t"
        "shlq $32, %[c]\n\t"
        "shrq $32, %[r3]\n\t"
        "addq %[c], %[r0]\n\t"
        "adcq %[r3], %[r1]\n\t"
        "adcq %%rax, %[r2]\n\t"
        "adcq $0, %%rdx\n\t"
        "movq %%rdx, %[r3]\n\t"
        "addq %[r4], %[r0]\n\t"
        "adcq %[r5], %[r1]\n\t"
        "adcq %[r6], %[r2]\n\t"
        "adcq %[r7], %[r3]\n\t"
        "movl $0, %k[r4]\n\t"
        "adcq $0, %[r4]\n\t"
        "movq %[r0], %%rax\n\t"
        "subq $-1, %%rax\n\t"
        "movl $0xFFFFFFFF, %k[c]\n\t"
        "movq %[r1], %%rdx\n\t"
        "sbbq %[c], %%rdx\n\t"
        "movq %[r2], %[r5]\n\t"
        "sbbq $0, %[r5]\n\t"
        "movabsq $0xFFFFFFFF00000001, %[c]\n\t"
        "movq %[r3], %[r6]\n\t"
        "sbbq %[c], %[r6]\n\t"
        "sbbq $0, %[r4]\n\t"
        "cmovcq %[r0], %%rax\n\t"
        "cmovcq %[r1], %%rdx\n\t"
        "cmovcq %[r2], %[r5]\n\t"
        "cmovcq %[r3], %[r6]\n\t"
        "movq %%rax, %[r0]\n\t"
        "movq %%rdx, %[r1]\n\t"
        "movq %[r5], %[r2]\n\t"
        "movq %[r6], %[r3]\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
          [r6] "=&r"(r6), [r7] "=&r"(r7), [c] "=&r"(c)
        : [a] "r"(a.v)
        : "rax", "rdx", "cc", "memory");
    return {{r0, r1, r2, r3}};
}

#else
EC_INLINE Limbs<4> MulP256(const Limbs<4>& a, const Limbs<4>& b) { return MontMul(a, b, kP256.f); }
EC_INLINE Limbs<4> SqrP256(const Limbs<4>& a) { return MontMul(a, a, kP256.f); }
#endif

// ---------------------------------------------------------------- byte forms

template <std::size_t N>
Limbs<N> LimbsFromBytes(const std::uint8_t* in, std::size_t len) {
    Limbs<N> r{};
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t bit = 8 * (len - 1 - i);
        r[bit / 64] |= static_cast<u64>(in[i]) << (bit % 64);
    }
    return r;
}

template <std::size_t N>
void LimbsToBytes(const Limbs<N>& a, std::uint8_t* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) {
        const std::size_t bit = 8 * (len - 1 - i);
        out[i] = static_cast<std::uint8_t>(a[bit / 64] >> (bit % 64));
    }
}

// a < b, time independent of the values.
template <std::size_t N>
u64 LessThan(const Limbs<N>& a, const Limbs<N>& b) {
    u64 borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        borrow = static_cast<u64>(d >> 64) & 1;
    }
    return borrow;
}

template <std::size_t N>
u64 IsZeroLimbs(const Limbs<N>& a) {
    u64 acc = 0;
    for (std::size_t i = 0; i < N; ++i) acc |= a[i];
    return ZeroMask64(acc) & 1;
}

// ---------------------------------------------------------------- points

// Homogeneous projective coordinates (X:Y:Z) in Montgomery form; the
// identity is (0:1:0). The formulas below are the complete ones of Renes,
// Costello and Batina (2016) for a = -3: they are correct for every pair of
// inputs, identity and doubling included, so no input decides a branch.
template <std::size_t N>
struct Point {
    Limbs<N> X, Y, Z;
};

template <std::size_t N>
class Arith {
public:
    explicit Arith(const Curve<N>& c) : c_(c) {}

    EC_INLINE Limbs<N> Mul(const Limbs<N>& a, const Limbs<N>& b) const { return MontMul(a, b, c_.f); }
    EC_INLINE Limbs<N> Add(const Limbs<N>& a, const Limbs<N>& b) const { return AddMod(a, b, c_.f.p); }
    EC_INLINE Limbs<N> Sub(const Limbs<N>& a, const Limbs<N>& b) const { return SubMod(a, b, c_.f.p); }
    Limbs<N> ToMont(const Limbs<N>& a) const { return Mul(a, c_.f.r2); }
    Limbs<N> FromMont(const Limbs<N>& a) const {
        Limbs<N> one{};
        one[0] = 1;
        return Mul(a, one);
    }

    EC_INLINE Limbs<N> Sqr(const Limbs<N>& a) const { return MontMul(a, a, c_.f); }

    // a^(p-2): the exponent is public, so its bits may steer the loop.
    Limbs<N> Invert(const Limbs<N>& a) const {
        Limbs<N> e = c_.f.p;
        u64 borrow = 2;
        for (std::size_t i = 0; i < N && borrow; ++i) {
            const u64 old = e[i];
            e[i] = old - borrow;
            borrow = old < borrow ? 1 : 0;
        }
        Limbs<N> r = c_.f.one;
        for (std::size_t i = 64 * N; i-- > 0;) {
            r = Mul(r, r);
            if ((e[i / 64] >> (i % 64)) & 1) r = Mul(r, a);
        }
        return r;
    }

    Point<N> Identity() const { return {Limbs<N>{}, c_.f.one, Limbs<N>{}}; }

    Point<N> Generator() const { return {c_.gx, c_.gy, c_.f.one}; }

    Point<N> AddPoints(const Point<N>& P, const Point<N>& Q) const {
        const auto& X1 = P.X; const auto& Y1 = P.Y; const auto& Z1 = P.Z;
        const auto& X2 = Q.X; const auto& Y2 = Q.Y; const auto& Z2 = Q.Z;
        const auto& b = c_.b;
        Limbs<N> t0 = Mul(X1, X2), t1 = Mul(Y1, Y2), t2 = Mul(Z1, Z2);
        Limbs<N> t3 = Add(X1, Y1), t4 = Add(X2, Y2);
        t3 = Mul(t3, t4);
        t4 = Add(t0, t1);
        t3 = Sub(t3, t4);
        t4 = Add(Y1, Z1);
        Limbs<N> X3 = Add(Y2, Z2);
        t4 = Mul(t4, X3);
        X3 = Add(t1, t2);
        t4 = Sub(t4, X3);
        X3 = Add(X1, Z1);
        Limbs<N> Y3 = Add(X2, Z2);
        X3 = Mul(X3, Y3);
        Y3 = Add(t0, t2);
        Y3 = Sub(X3, Y3);
        Limbs<N> Z3 = Mul(b, t2);
        X3 = Sub(Y3, Z3);
        Z3 = Add(X3, X3);
        X3 = Add(X3, Z3);
        Z3 = Sub(t1, X3);
        X3 = Add(t1, X3);
        Y3 = Mul(b, Y3);
        t1 = Add(t2, t2);
        t2 = Add(t1, t2);
        Y3 = Sub(Y3, t2);
        Y3 = Sub(Y3, t0);
        t1 = Add(Y3, Y3);
        Y3 = Add(t1, Y3);
        t1 = Add(t0, t0);
        t0 = Add(t1, t0);
        t0 = Sub(t0, t2);
        t1 = Mul(t4, Y3);
        t2 = Mul(t0, Y3);
        Y3 = Mul(X3, Z3);
        Y3 = Add(Y3, t2);
        X3 = Mul(t3, X3);
        X3 = Sub(X3, t1);
        Z3 = Mul(t4, Z3);
        t1 = Mul(t3, t0);
        Z3 = Add(Z3, t1);
        return {X3, Y3, Z3};
    }

    Point<N> DoublePoint(const Point<N>& P) const {
        const auto& X = P.X; const auto& Y = P.Y; const auto& Z = P.Z;
        const auto& b = c_.b;
        Limbs<N> t0 = Mul(X, X), t1 = Mul(Y, Y), t2 = Mul(Z, Z);
        Limbs<N> t3 = Mul(X, Y);
        t3 = Add(t3, t3);
        Limbs<N> Z3 = Mul(X, Z);
        Z3 = Add(Z3, Z3);
        Limbs<N> Y3 = Mul(b, t2);
        Y3 = Sub(Y3, Z3);
        Limbs<N> X3 = Add(Y3, Y3);
        Y3 = Add(X3, Y3);
        X3 = Sub(t1, Y3);
        Y3 = Add(t1, Y3);
        Y3 = Mul(X3, Y3);
        X3 = Mul(X3, t3);
        t3 = Add(t2, t2);
        t2 = Add(t2, t3);
        Z3 = Mul(b, Z3);
        Z3 = Sub(Z3, t2);
        Z3 = Sub(Z3, t0);
        t3 = Add(Z3, Z3);
        Z3 = Add(Z3, t3);
        t3 = Add(t0, t0);
        t0 = Add(t3, t0);
        t0 = Sub(t0, t2);
        t0 = Mul(t0, Z3);
        Y3 = Add(Y3, t0);
        t0 = Mul(Y, Z);
        t0 = Add(t0, t0);
        Z3 = Mul(t0, Z3);
        X3 = Sub(X3, Z3);
        Z3 = Mul(t0, t1);
        Z3 = Add(Z3, Z3);
        Z3 = Add(Z3, Z3);
        return {X3, Y3, Z3};
    }

    // k * P with a 4-bit fixed window; every window costs four doublings,
    // one addition and a scan of the whole table, whatever the scalar.
    Point<N> ScalarMul(const std::uint8_t* scalar, std::size_t len, const Point<N>& P) const {
        std::array<Point<N>, 16> table;
        table[0] = Identity();
        table[1] = P;
        for (std::size_t i = 2; i < 16; ++i)
            table[i] = (i % 2 == 0) ? DoublePoint(table[i / 2]) : AddPoints(table[i - 1], P);
        Point<N> R = Identity();
        for (std::size_t i = 0; i < 2 * len; ++i) {
            const std::uint32_t nibble = (i % 2 == 0) ? (scalar[i / 2] >> 4) : (scalar[i / 2] & 0x0F);
            if (i != 0)
                for (int k = 0; k < 4; ++k) R = DoublePoint(R);
            R = AddPoints(R, Lookup(table, nibble));
        }
        platform::SecureWipe(table.data(), sizeof(table));
        return R;
    }

    // Affine coordinates (plain form); FALSE for the identity.
    bool ToAffine(const Point<N>& P, Limbs<N>& x, Limbs<N>& y) const {
        if (IsZeroLimbs(P.Z)) return false;
        const Limbs<N> zi = Invert(P.Z);
        x = FromMont(Mul(P.X, zi));
        y = FromMont(Mul(P.Y, zi));
        return true;
    }

    // y^2 = x^3 - 3x + b for plain x, y < p.
    bool OnCurve(const Limbs<N>& x, const Limbs<N>& y) const {
        const Limbs<N> mx = ToMont(x), my = ToMont(y);
        const Limbs<N> lhs = Mul(my, my);
        Limbs<N> rhs = Mul(Mul(mx, mx), mx);
        const Limbs<N> three = Add(Add(mx, mx), mx);
        rhs = Add(Sub(rhs, three), c_.b);
        Limbs<N> diff{};
        for (std::size_t i = 0; i < N; ++i) diff[i] = lhs[i] ^ rhs[i];
        return IsZeroLimbs(diff) != 0;
    }

    const Curve<N>& curve() const { return c_; }

private:
    static Point<N> Lookup(const std::array<Point<N>, 16>& table, std::uint32_t index) {
        Point<N> r{};
        for (std::uint32_t k = 0; k < 16; ++k) {
            const u64 mask = static_cast<u64>(0) - (EqualMask(k, index) & 1);
            for (std::size_t i = 0; i < N; ++i) {
                r.X[i] |= table[k].X[i] & mask;
                r.Y[i] |= table[k].Y[i] & mask;
                r.Z[i] |= table[k].Z[i] & mask;
            }
        }
        return r;
    }

    const Curve<N>& c_;
};


// ---------------------------------------------------------------- P-256

// The curve of nearly every handshake gets its own point arithmetic: Jacobian
// coordinates for the variable point (a doubling is 3M+5S against about 13
// products for the complete formulas), signed 5-bit windows, and a comb of
// precomputed multiples for the generator.
using Fe = Limbs<4>;

#if defined(__x86_64__)
// In assembly like the products: from carry intrinsics the compiler rebuilt each carry
// with setb, and the doubling took twice its time.
// p's limbs 1 and 3 as memory operands: unoptimised builds have no registers to spare.
constexpr u64 kP256p1Mem = 0xFFFFFFFF, kP256p3Mem = kP256p3;

EC_INLINE Fe FeAdd(const Fe& a, const Fe& b) {
    u64 r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], d0 = b[0], d1 = b[1], d2 = b[2], d3 = b[3], top;
    asm("addq %[d0], %[r0]\n\t"
        "adcq %[d1], %[r1]\n\t"
        "adcq %[d2], %[r2]\n\t"
        "adcq %[d3], %[r3]\n\t"
        "movl $0, %k[top]\n\t"
        "adcq $0, %[top]\n\t"
        // Subtract p; keep the sum when that borrows (the sum was below p).
        "movq %[r0], %[d0]\n\t"
        "subq $-1, %[d0]\n\t"
        "movq %[r1], %[d1]\n\t"
        "sbbq %[p1], %[d1]\n\t"
        "movq %[r2], %[d2]\n\t"
        "sbbq $0, %[d2]\n\t"
        "movq %[r3], %[d3]\n\t"
        "sbbq %[p3], %[d3]\n\t"
        "sbbq $0, %[top]\n\t"
        "cmovcq %[r0], %[d0]\n\t"
        "cmovcq %[r1], %[d1]\n\t"
        "cmovcq %[r2], %[d2]\n\t"
        "cmovcq %[r3], %[d3]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [d0] "+&r"(d0), [d1] "+&r"(d1),
          [d2] "+&r"(d2), [d3] "+&r"(d3), [top] "=&r"(top)
        : [p1] "m"(kP256p1Mem), [p3] "m"(kP256p3Mem)
        : "cc");
    return {{d0, d1, d2, d3}};
}

EC_INLINE Fe FeSub(const Fe& a, const Fe& b) {
    u64 r0 = a[0], r1 = a[1], r2 = a[2], r3 = a[3], m, t1, t3;
    asm("subq %[b0], %[r0]\n\t"
        "sbbq %[b1], %[r1]\n\t"
        "sbbq %[b2], %[r2]\n\t"
        "sbbq %[b3], %[r3]\n\t"
        // Add p back under the borrow mask.
        "sbbq %[m], %[m]\n\t"
        "movl %k[m], %k[t1]\n\t"
        "movq %[m], %[t3]\n\t"
        "andq %[p3], %[t3]\n\t"
        "addq %[m], %[r0]\n\t"
        "adcq %[t1], %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "adcq %[t3], %[r3]\n\t"
        : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m), [t1] "=&r"(t1),
          [t3] "=&r"(t3)
        : [b0] "r"(b[0]), [b1] "r"(b[1]), [b2] "r"(b[2]), [b3] "r"(b[3]), [p3] "m"(kP256p3Mem)
        : "cc");
    return {{r0, r1, r2, r3}};
}
#else
EC_INLINE Fe FeAdd(const Fe& a, const Fe& b) { return AddMod(a, b, kP256.f.p); }
EC_INLINE Fe FeSub(const Fe& a, const Fe& b) { return SubMod(a, b, kP256.f.p); }
#endif
EC_INLINE Fe FeNeg(const Fe& a) { return FeSub(Fe{}, a); }

EC_INLINE Fe FeSqrN(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = SqrP256(a);
    return a;
}

// mask ? a : b for an all-ones or all-zeros mask.
EC_INLINE Fe FeSelect(u64 mask, const Fe& a, const Fe& b) {
    Fe r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
    return r;
}

u64 ZeroMask(const Fe& a) { return static_cast<u64>(0) - IsZeroLimbs(a); }

// a^(p-2) by a fixed chain: 255 squarings and 12 products.
Fe InvertP256(const Fe& a) {
    const Fe x2 = MulP256(SqrP256(a), a);
    const Fe x3 = MulP256(SqrP256(x2), a);
    const Fe x6 = MulP256(FeSqrN(x3, 3), x3);
    const Fe x12 = MulP256(FeSqrN(x6, 6), x6);
    const Fe x15 = MulP256(FeSqrN(x12, 3), x3);
    const Fe x30 = MulP256(FeSqrN(x15, 15), x15);
    const Fe x32 = MulP256(FeSqrN(x30, 2), x2);
    // p - 2 = ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd
    Fe t = MulP256(FeSqrN(x32, 32), a);
    t = FeSqrN(t, 96);
    t = MulP256(FeSqrN(t, 32), x32);
    t = MulP256(FeSqrN(t, 32), x32);
    t = MulP256(FeSqrN(t, 30), x30);
    return MulP256(FeSqrN(t, 2), a);
}

// (X:Y:Z) stands for (X/Z^2, Y/Z^3); Z = 0 is the identity.
struct Jacobian {
    Fe X, Y, Z;
};

struct Affine {
    Fe x, y;
};

// 2P for a = -3 (the 2001 formulas of Bernstein's database, "dbl-2001-b").
// The identity stays the identity (Z3 = 2YZ = 0).
Jacobian DoubleJ(const Jacobian& P) {
    const Fe delta = SqrP256(P.Z);
    const Fe gamma = SqrP256(P.Y);
    const Fe beta = MulP256(P.X, gamma);
    Fe alpha = MulP256(FeSub(P.X, delta), FeAdd(P.X, delta));
    alpha = FeAdd(FeAdd(alpha, alpha), alpha);
    Fe beta4 = FeAdd(beta, beta);
    beta4 = FeAdd(beta4, beta4);
    const Fe X3 = FeSub(SqrP256(alpha), FeAdd(beta4, beta4));
    Fe yz = MulP256(P.Y, P.Z);
    const Fe Z3 = FeAdd(yz, yz);
    Fe g8 = SqrP256(gamma);
    g8 = FeAdd(g8, g8);
    g8 = FeAdd(g8, g8);
    g8 = FeAdd(g8, g8);
    const Fe Y3 = FeSub(MulP256(alpha, FeSub(beta4, X3)), g8);
    return {X3, Y3, Z3};
}

// P + Q for P != +-Q ("add-1998-cmo-2"); either input may be the identity,
// which masks, not branches, take care of. The callers rule out P = +-Q for
// non-identity inputs (see ScalarMulP256).
Jacobian AddJ(const Jacobian& P, const Jacobian& Q) {
    const Fe z1z1 = SqrP256(P.Z), z2z2 = SqrP256(Q.Z);
    const Fe u1 = MulP256(P.X, z2z2), u2 = MulP256(Q.X, z1z1);
    const Fe s1 = MulP256(P.Y, MulP256(Q.Z, z2z2)), s2 = MulP256(Q.Y, MulP256(P.Z, z1z1));
    const Fe h = FeSub(u2, u1), r = FeSub(s2, s1);
    const Fe hh = SqrP256(h), hhh = MulP256(hh, h), v = MulP256(u1, hh);
    const Fe X3 = FeSub(FeSub(SqrP256(r), hhh), FeAdd(v, v));
    const Fe Y3 = FeSub(MulP256(r, FeSub(v, X3)), MulP256(s1, hhh));
    const Fe Z3 = MulP256(MulP256(P.Z, Q.Z), h);
    const u64 pInf = ZeroMask(P.Z), qInf = ZeroMask(Q.Z);
    Jacobian R;
    R.X = FeSelect(pInf, Q.X, FeSelect(qInf, P.X, X3));
    R.Y = FeSelect(pInf, Q.Y, FeSelect(qInf, P.Y, Y3));
    R.Z = FeSelect(pInf, Q.Z, FeSelect(qInf, P.Z, Z3));
    return R;
}

// The scalar as limbs, reduced below n and replaced by n - k when k > n/2;
// the returned mask is all ones in that case (the result is then negated).
// Keeping k <= n/2 bounds every partial sum of the window methods below n,
// which is what rules out the exceptional additions.
u64 HalfScalar(const std::uint8_t* k32, Fe& k) {
    const Fe& n = kP256.o.p;
    k = LimbsFromBytes<4>(k32, 32);
    Fe d{};
    u64 borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const u128 x = static_cast<u128>(k[i]) - n[i] - borrow;
        d[i] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;
    }
    k = FeSelect(static_cast<u64>(0) - borrow, k, d);  // k mod n (k < 2^256 < 2n)
    Fe half{};                                           // (n - 1) / 2
    for (std::size_t i = 0; i < 4; ++i) half[i] = (n[i] >> 1) | (i < 3 ? n[i + 1] << 63 : 0);
    const u64 big = LessThan(half, k);
    const u64 mask = static_cast<u64>(0) - big;
    Fe m{};
    borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const u128 x = static_cast<u128>(n[i]) - k[i] - borrow;
        m[i] = static_cast<u64>(x);
        borrow = static_cast<u64>(x >> 64) & 1;
    }
    k = FeSelect(mask, m, k);
    platform::SecureWipe(d.data(), sizeof(d));
    platform::SecureWipe(m.data(), sizeof(m));
    return mask;
}

// Bits [pos, pos + width) of k (zero past the top).
EC_INLINE u64 Bits(const Fe& k, std::size_t pos, std::size_t width) {
    const std::size_t limb = pos / 64, shift = pos % 64;
    if (limb >= 4) return 0;
    u64 v = k[limb] >> shift;
    if (shift + width > 64 && limb + 1 < 4) v |= k[limb + 1] << (64 - shift);
    return v & ((static_cast<u64>(1) << width) - 1);
}

// Signed digits d[i] in [-2^(w-1) + 1, 2^(w-1)] with k = sum d[i] 2^(wi),
// for k < 2^(w*count - 1); stored as magnitude and sign mask. No branch.
template <std::size_t W, std::size_t Count>
void Recode(const Fe& k, std::array<std::uint32_t, Count>& mag, std::array<u64, Count>& neg) {
    u64 carry = 0;
    for (std::size_t i = 0; i < Count; ++i) {
        const u64 v = Bits(k, W * i, W) + carry;            // 0 .. 2^W
        carry = ((static_cast<u64>(1) << (W - 1)) - v) >> 63;  // v > 2^(W-1)
        const u64 d = v - (carry << W);                      // two's complement digit
        const u64 sign = static_cast<u64>(0) - (d >> 63);
        mag[i] = static_cast<std::uint32_t>((d ^ sign) - sign);
        neg[i] = sign;
    }
}

// k * P for a validated P: 5-bit signed windows over a table of 1P .. 16P,
// every window five doublings, a full table scan and one addition.
//
// With k <= n/2, the value m accumulated before a window's addition
// satisfies 0 <= 32m < n - 16 while the digit d has |d| <= 16, so 32m*P =
// +-d*P only when both are zero, and those cases are the identity inputs
// AddJ masks. The doubling case of the addition formula is never reached.
Jacobian ScalarMulP256(const std::uint8_t* k32, const Jacobian& P) {
    constexpr std::size_t kWindows = 52;  // 260 bits
    Fe k;
    const u64 negate = HalfScalar(k32, k);
    std::array<std::uint32_t, kWindows> mag;
    std::array<u64, kWindows> neg;
    Recode<5, kWindows>(k, mag, neg);

    std::array<Jacobian, 16> table;
    table[0] = P;
    table[1] = DoubleJ(P);
    for (std::size_t i = 2; i < 16; ++i) table[i] = (i % 2 == 1) ? DoubleJ(table[i / 2]) : AddJ(table[i - 1], P);

    auto select = [&](std::size_t w) {
        Jacobian r{};
        for (std::uint32_t j = 0; j < 16; ++j) {
            const u64 mask = static_cast<u64>(0) - (EqualMask(j + 1, mag[w]) & 1);
            for (std::size_t i = 0; i < 4; ++i) {
                r.X[i] |= table[j].X[i] & mask;
                r.Y[i] |= table[j].Y[i] & mask;
                r.Z[i] |= table[j].Z[i] & mask;
            }
        }
        r.Y = FeSelect(neg[w], FeNeg(r.Y), r.Y);
        return r;
    };

    Jacobian R = select(kWindows - 1);
    for (std::size_t w = kWindows - 1; w-- > 0;) {
        for (int i = 0; i < 5; ++i) R = DoubleJ(R);
        R = AddJ(R, select(w));
    }
    R.Y = FeSelect(negate, FeNeg(R.Y), R.Y);

    platform::SecureWipe(table.data(), sizeof(table));
    platform::SecureWipe(mag.data(), sizeof(mag));
    platform::SecureWipe(neg.data(), sizeof(neg));
    platform::SecureWipe(k.data(), sizeof(k));
    return R;
}

// The generator's comb: kComb[i][j] = (j + 1) * 64^i * G in affine Montgomery
// form, 43 rows of 32 (88 KiB). Made once, at first use, with the complete formulas and
// one shared inversion.
constexpr std::size_t kCombBits = 6, kCombRows = 43, kCombCols = std::size_t(1) << (kCombBits - 1);
using CombTable = std::array<std::array<Affine, kCombCols>, kCombRows>;

const CombTable& Comb() {
    static const CombTable table = [] {
        const Arith<4> A(kP256);
        std::vector<Point<4>> pts(kCombRows * kCombCols);
        Point<4> base = A.Generator();
        for (std::size_t i = 0; i < kCombRows; ++i) {
            Point<4>* row = &pts[i * kCombCols];
            row[0] = base;
            for (std::size_t j = 1; j < kCombCols; ++j) row[j] = A.AddPoints(row[j - 1], base);
            for (std::size_t d = 0; d < kCombBits; ++d) base = A.DoublePoint(base);
        }
        // Montgomery's trick: one inversion for all the Z coordinates.
        std::vector<Fe> prefix(pts.size());
        Fe acc = kP256.f.one;
        for (std::size_t i = 0; i < pts.size(); ++i) {
            prefix[i] = acc;
            acc = MulP256(acc, pts[i].Z);
        }
        Fe inv = InvertP256(acc);
        CombTable t{};
        for (std::size_t i = pts.size(); i-- > 0;) {
            const Fe zi = MulP256(inv, prefix[i]);
            inv = MulP256(inv, pts[i].Z);
            t[i / kCombCols][i % kCombCols] = {MulP256(pts[i].X, zi), MulP256(pts[i].Y, zi)};
        }
        return t;
    }();
    return table;
}

// Jacobian (X:Y:Z) as homogeneous (XZ:Y:Z^3); the identity becomes (0:1:0),
// which the complete formulas need.
Point<4> FromJacobian(const Jacobian& J) {
    const Fe z2 = SqrP256(J.Z);
    const u64 inf = ZeroMask(J.Z);
    return {MulP256(J.X, J.Z), FeSelect(inf, kP256.f.one, J.Y), MulP256(z2, J.Z)};
}

// R + (x, y) in Jacobian coordinates ("madd-2004-hmv" shape, 8M + 3S) for the comb. With
// k <= n/2, the sum m before row i has |m| < 64^i <= |d| 64^i for the row's digit d, and
// both stay below n/2, so m G = +-d 64^i G never holds: the doubling and opposite cases of
// the formula cannot occur. The one special input left, R the identity, is masked.
Jacobian AddAffineCt(const Jacobian& P, const Affine& Q) {
    const Fe z1z1 = SqrP256(P.Z);
    const Fe u2 = MulP256(Q.x, z1z1), s2 = MulP256(Q.y, MulP256(P.Z, z1z1));
    const Fe h = FeSub(u2, P.X), r = FeSub(s2, P.Y);
    const Fe hh = SqrP256(h), hhh = MulP256(hh, h), v = MulP256(P.X, hh);
    const Fe X3 = FeSub(FeSub(SqrP256(r), hhh), FeAdd(v, v));
    const Fe Y3 = FeSub(MulP256(r, FeSub(v, X3)), MulP256(P.Y, hhh));
    const Fe Z3 = MulP256(P.Z, h);
    const u64 inf = ZeroMask(P.Z);
    return {FeSelect(inf, Q.x, X3), FeSelect(inf, Q.y, Y3), FeSelect(inf, kP256.f.one, Z3)};
}

// k * G: one signed 6-bit digit per comb row, 43 mixed additions and no
// doubling. Each row is scanned whole; a zero digit keeps the sum.
Point<4> BaseMulP256(const std::uint8_t* k32) {
    const CombTable& comb = Comb();
    Fe k;
    const u64 negate = HalfScalar(k32, k);
    std::array<std::uint32_t, kCombRows> mag;
    std::array<u64, kCombRows> neg;
    Recode<kCombBits, kCombRows>(k, mag, neg);
    Jacobian R{kP256.f.one, kP256.f.one, Fe{}};
    for (std::size_t i = 0; i < kCombRows; ++i) {
        Affine q{};
        for (std::uint32_t j = 0; j < kCombCols; ++j) {
            const u64 mask = static_cast<u64>(0) - (EqualMask(j + 1, mag[i]) & 1);
            for (std::size_t l = 0; l < 4; ++l) {
                q.x[l] |= comb[i][j].x[l] & mask;
                q.y[l] |= comb[i][j].y[l] & mask;
            }
        }
        q.y = FeSelect(neg[i], FeNeg(q.y), q.y);
        const Jacobian S = AddAffineCt(R, q);
        const u64 zero = static_cast<u64>(0) - (ZeroMask64(mag[i]) & 1);
        R.X = FeSelect(zero, R.X, S.X);
        R.Y = FeSelect(zero, R.Y, S.Y);
        R.Z = FeSelect(zero, R.Z, S.Z);
    }
    R.Y = FeSelect(negate, FeNeg(R.Y), R.Y);
    const Point<4> out = FromJacobian(R);
    platform::SecureWipe(&R, sizeof(R));
    platform::SecureWipe(mag.data(), sizeof(mag));
    platform::SecureWipe(neg.data(), sizeof(neg));
    platform::SecureWipe(k.data(), sizeof(k));
    return out;
}

// ---------------------------------------------------------------- P-256, public scalars

// Signature verification sees only public values, so its steps may branch on
// them: the special cases of the addition formulas are tested, not masked,
// and tables are indexed directly.

bool FeIsZeroVt(const Fe& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

Jacobian IdentityJ() { return {kP256.f.one, kP256.f.one, Fe{}}; }

// P + Q for any P, Q ("add-2007-bl" with the doubling and opposite cases).
Jacobian AddJVt(const Jacobian& P, const Jacobian& Q) {
    if (FeIsZeroVt(P.Z)) return Q;
    if (FeIsZeroVt(Q.Z)) return P;
    const Fe z1z1 = SqrP256(P.Z), z2z2 = SqrP256(Q.Z);
    const Fe u1 = MulP256(P.X, z2z2), u2 = MulP256(Q.X, z1z1);
    const Fe s1 = MulP256(P.Y, MulP256(Q.Z, z2z2)), s2 = MulP256(Q.Y, MulP256(P.Z, z1z1));
    const Fe h = FeSub(u2, u1), r = FeSub(s2, s1);
    if (FeIsZeroVt(h)) return FeIsZeroVt(r) ? DoubleJ(P) : IdentityJ();
    const Fe hh = SqrP256(h), hhh = MulP256(hh, h), v = MulP256(u1, hh);
    const Fe X3 = FeSub(FeSub(SqrP256(r), hhh), FeAdd(v, v));
    const Fe Y3 = FeSub(MulP256(r, FeSub(v, X3)), MulP256(s1, hhh));
    return {X3, Y3, MulP256(MulP256(P.Z, Q.Z), h)};
}

// P + (x, y) ("madd-2004-hmv" shape: 8M + 3S).
Jacobian AddAffineVt(const Jacobian& P, const Affine& Q) {
    if (FeIsZeroVt(P.Z)) return {Q.x, Q.y, kP256.f.one};
    const Fe z1z1 = SqrP256(P.Z);
    const Fe u2 = MulP256(Q.x, z1z1), s2 = MulP256(Q.y, MulP256(P.Z, z1z1));
    const Fe h = FeSub(u2, P.X), r = FeSub(s2, P.Y);
    if (FeIsZeroVt(h)) return FeIsZeroVt(r) ? DoubleJ(P) : IdentityJ();
    const Fe hh = SqrP256(h), hhh = MulP256(hh, h), v = MulP256(P.X, hh);
    const Fe X3 = FeSub(FeSub(SqrP256(r), hhh), FeAdd(v, v));
    const Fe Y3 = FeSub(MulP256(r, FeSub(v, X3)), MulP256(P.Y, hhh));
    return {X3, Y3, MulP256(P.Z, h)};
}

// Width-5 NAF of k < 2^256: digits odd in -15..15 or zero, no two non-zero
// digits within five places; 257 places suffice.
constexpr std::size_t kNafLen = 257;
void WNaf5(const Fe& k, std::array<std::int8_t, kNafLen>& naf) {
    u64 d[5] = {k[0], k[1], k[2], k[3], 0};
    naf.fill(0);
    for (std::size_t i = 0; i < kNafLen; ++i) {
        if ((d[0] | d[1] | d[2] | d[3] | d[4]) == 0) break;
        if (d[0] & 1) {
            int digit = static_cast<int>(d[0] & 31);
            if (digit >= 16) digit -= 32;
            naf[i] = static_cast<std::int8_t>(digit);
            // d -= digit: afterwards the low five bits are zero.
            if (digit > 0) {
                u64 borrow = static_cast<u64>(digit);
                for (std::size_t l = 0; l < 5 && borrow; ++l) {
                    const u64 old = d[l];
                    d[l] = old - borrow;
                    borrow = old < borrow ? 1 : 0;
                }
            } else {
                u64 carry = static_cast<u64>(-digit);
                for (std::size_t l = 0; l < 5 && carry; ++l) {
                    d[l] += carry;
                    carry = d[l] < carry ? 1 : 0;
                }
            }
        }
        for (std::size_t l = 0; l < 4; ++l) d[l] = (d[l] >> 1) | (d[l + 1] << 63);
        d[4] >>= 1;
    }
}

// u1*G + u2*Q: the comb gives u1*G without a doubling; u2*Q takes one chain
// of doublings with a width-5 NAF over 1Q, 3Q, .., 15Q.
Jacobian CombinationP256(const std::uint8_t* u1, const std::uint8_t* u2, const Jacobian& Q) {
    const CombTable& comb = Comb();
    std::array<std::uint32_t, kCombRows> mag;
    std::array<u64, kCombRows> neg;
    Recode<kCombBits, kCombRows>(LimbsFromBytes<4>(u1, 32), mag, neg);
    Jacobian G = IdentityJ();
    for (std::size_t i = 0; i < kCombRows; ++i) {
        if (mag[i] == 0) continue;
        Affine a = comb[i][mag[i] - 1];
        if (neg[i]) a.y = FeNeg(a.y);
        G = AddAffineVt(G, a);
    }

    std::array<Jacobian, 8> odd;  // (2i + 1) Q
    odd[0] = Q;
    const Jacobian q2 = DoubleJ(Q);
    for (std::size_t i = 1; i < 8; ++i) odd[i] = AddJVt(odd[i - 1], q2);
    std::array<std::int8_t, kNafLen> naf;
    WNaf5(LimbsFromBytes<4>(u2, 32), naf);
    std::size_t top = kNafLen;
    while (top > 0 && naf[top - 1] == 0) --top;
    Jacobian R = IdentityJ();
    for (std::size_t i = top; i-- > 0;) {
        R = DoubleJ(R);
        if (const int d = naf[i]; d != 0) {
            Jacobian t = odd[static_cast<std::size_t>((d < 0 ? -d : d) / 2)];
            if (d < 0) t.Y = FeNeg(t.Y);
            R = AddJVt(R, t);
        }
    }
    return AddJVt(R, G);
}

// ---------------------------------------------------------------- paths

// The same steps for every curve: constant-time fixed windows over the
// complete formulas.
struct GenericPath {
    template <std::size_t N>
    static Point<N> BaseMul(const Curve<N>& c, const std::uint8_t* k) {
        const Arith<N> A(c);
        return A.ScalarMul(k, c.fieldBytes, A.Generator());
    }
    template <std::size_t N>
    static Point<N> Mul(const Curve<N>& c, const std::uint8_t* k, const Point<N>& P) {
        return Arith<N>(c).ScalarMul(k, c.fieldBytes, P);
    }
    template <std::size_t N>
    static Limbs<N> Invert(const Curve<N>& c, const Limbs<N>& a) {
        return Arith<N>(c).Invert(a);
    }
    // u1*G + u2*Q for public scalars: both 4-bit windows share one chain of
    // doublings, and the tables are indexed directly.
    template <std::size_t N>
    static Point<N> Combination(const Curve<N>& c, const std::uint8_t* u1, const std::uint8_t* u2, const Point<N>& Q) {
        const Arith<N> A(c);
        std::array<Point<N>, 16> tg, tq;
        tg[0] = tq[0] = A.Identity();
        tg[1] = A.Generator();
        tq[1] = Q;
        for (std::size_t i = 2; i < 16; ++i) {
            tg[i] = A.AddPoints(tg[i - 1], tg[1]);
            tq[i] = A.AddPoints(tq[i - 1], tq[1]);
        }
        Point<N> R = A.Identity();
        for (std::size_t i = 0; i < 2 * c.fieldBytes; ++i) {
            const unsigned shift = (i % 2 == 0) ? 4 : 0;
            if (i != 0)
                for (int d = 0; d < 4; ++d) R = A.DoublePoint(R);
            R = A.AddPoints(R, tg[(u1[i / 2] >> shift) & 15]);
            R = A.AddPoints(R, tq[(u2[i / 2] >> shift) & 15]);
        }
        return R;
    }
};

// P-256, the curve of nearly every handshake and certificate: several times
// as fast as the generic steps on it.
struct P256Path {
    static Point<4> BaseMul(const Curve<4>&, const std::uint8_t* k) { return BaseMulP256(k); }
    // P in homogeneous form goes in as the Jacobian (XZ:YZ^2:Z).
    static Point<4> Mul(const Curve<4>&, const std::uint8_t* k, const Point<4>& P) {
        const Jacobian J{MulP256(P.X, P.Z), MulP256(P.Y, SqrP256(P.Z)), P.Z};
        Jacobian R = ScalarMulP256(k, J);
        const Point<4> out = FromJacobian(R);
        platform::SecureWipe(&R, sizeof(R));
        return out;
    }
    static Fe Invert(const Curve<4>&, const Fe& a) { return InvertP256(a); }
    // Public scalars: variable time (see CombinationP256).
    static Point<4> Combination(const Curve<4>&, const std::uint8_t* u1, const std::uint8_t* u2, const Point<4>& Q) {
        return FromJacobian(CombinationP256(u1, u2, {MulP256(Q.X, Q.Z), MulP256(Q.Y, SqrP256(Q.Z)), Q.Z}));
    }
};

// Each curve with the path that computes on it.
template <typename F>
auto WithCurve(CurveId id, F&& f) {
    switch (id) {
        case CurveId::P256: return f(kP256, P256Path{});
        case CurveId::P384: return f(kP384, GenericPath{});
        default: return f(kP521, GenericPath{});
    }
}

// ---------------------------------------------------------------- per curve

template <std::size_t N>
bool DecodePoint(const Curve<N>& c, std::span<const std::uint8_t> in, Point<N>& P) {
    const Arith<N> A(c);
    const std::size_t fb = c.fieldBytes;
    if (in.size() != 1 + 2 * fb || in[0] != 0x04) return false;
    const Limbs<N> x = LimbsFromBytes<N>(in.data() + 1, fb);
    const Limbs<N> y = LimbsFromBytes<N>(in.data() + 1 + fb, fb);
    if (!LessThan(x, c.f.p) || !LessThan(y, c.f.p)) return false;
    if (!A.OnCurve(x, y)) return false;
    P = {A.ToMont(x), A.ToMont(y), c.f.one};
    return true;
}

// Affine coordinates (plain form); FALSE for the identity.
template <std::size_t N, typename Path>
bool ToAffine(const Curve<N>& c, Path, const Point<N>& P, Limbs<N>& x, Limbs<N>& y) {
    if (IsZeroLimbs(P.Z)) return false;
    const Arith<N> A(c);
    const Limbs<N> zi = Path::Invert(c, P.Z);
    x = A.FromMont(A.Mul(P.X, zi));
    y = A.FromMont(A.Mul(P.Y, zi));
    return true;
}

template <std::size_t N, typename Path>
bool EncodePoint(const Curve<N>& c, Path path, const Point<N>& P, Bytes& out) {
    Limbs<N> x, y;
    if (!ToAffine(c, path, P, x, y)) return false;
    const std::size_t fb = c.fieldBytes;
    out.assign(1 + 2 * fb, 0);
    out[0] = 0x04;
    LimbsToBytes(x, out.data() + 1, fb);
    LimbsToBytes(y, out.data() + 1 + fb, fb);
    return true;
}

// A scalar of at most fieldBytes bytes as a fixed-length big-endian buffer.
template <std::size_t N>
bool PadScalar(const Curve<N>& c, std::span<const std::uint8_t> in, SecretBytes& k) {
    if (in.empty() || in.size() > c.fieldBytes) return false;
    k.assign(c.fieldBytes, 0);
    std::memcpy(k.data() + (c.fieldBytes - in.size()), in.data(), in.size());
    return true;
}

// As PadScalar, and FALSE unless 0 < k < n.
template <std::size_t N>
bool LoadScalar(const Curve<N>& c, std::span<const std::uint8_t> in, SecretBytes& k) {
    if (!PadScalar(c, in, k)) return false;
    Limbs<N> v = LimbsFromBytes<N>(k.data(), k.size());
    const bool ok = !IsZeroLimbs(v) && LessThan(v, c.o.p);
    platform::SecureWipe(v.data(), sizeof(v));
    return ok;
}

template <std::size_t N, typename Path>
bool DoPublic(const Curve<N>& c, Path path, std::span<const std::uint8_t> priv, Bytes& pub) {
    SecretBytes k;
    if (!LoadScalar(c, priv, k)) return false;
    Point<N> R = Path::BaseMul(c, k.data());
    const bool ok = EncodePoint(c, path, R, pub);
    platform::SecureWipe(&R, sizeof(R));
    return ok;
}

template <std::size_t N, typename Path>
bool DoMultiply(const Curve<N>& c, Path path, std::span<const std::uint8_t> scalar,
                std::span<const std::uint8_t> point, Bytes& out) {
    Point<N> P;
    SecretBytes k;
    if (!DecodePoint(c, point, P) || !PadScalar(c, scalar, k)) return false;
    Point<N> R = Path::Mul(c, k.data(), P);
    const bool ok = EncodePoint(c, path, R, out);
    platform::SecureWipe(&R, sizeof(R));
    return ok;
}

template <std::size_t N, typename Path>
bool DoShared(const Curve<N>& c, Path path, std::span<const std::uint8_t> priv, std::span<const std::uint8_t> peer,
              SecretBytes& secret) {
    Point<N> P;
    SecretBytes k;
    if (!DecodePoint(c, peer, P) || !LoadScalar(c, priv, k)) return false;
    Point<N> R = Path::Mul(c, k.data(), P);
    Limbs<N> x, y;
    const bool ok = ToAffine(c, path, R, x, y);
    if (ok) {
        secret.assign(c.fieldBytes, 0);
        LimbsToBytes(x, secret.data(), c.fieldBytes);
    }
    platform::SecureWipe(&R, sizeof(R));
    platform::SecureWipe(x.data(), sizeof(x));
    platform::SecureWipe(y.data(), sizeof(y));
    return ok;
}

template <std::size_t N, typename Path>
bool DoKeyPair(const Curve<N>& c, Path path, SecretBytes& priv, Bytes& pub) {
    // Draws outside 1..n-1 are thrown away, so the scalar is uniform.
    const std::size_t excess = 8 * c.fieldBytes - Describe(c.id).orderBits;
    const std::uint8_t topMask = static_cast<std::uint8_t>(0xFF >> excess);
    SecretBytes k(c.fieldBytes);
    for (;;) {
        platform::RandomBytes(k);
        k[0] &= topMask;
        Limbs<N> v = LimbsFromBytes<N>(k.data(), k.size());
        const bool ok = !IsZeroLimbs(v) && LessThan(v, c.o.p);
        platform::SecureWipe(v.data(), sizeof(v));
        if (ok) break;
    }
    if (!DoPublic(c, path, k, pub)) return false;
    priv = std::move(k);
    return true;
}

template <std::size_t N, typename Path>
bool DoCombination(const Curve<N>& c, Path path, std::span<const std::uint8_t> u1, std::span<const std::uint8_t> u2,
                   std::span<const std::uint8_t> q, Bytes& out) {
    Point<N> Q;
    SecretBytes k1, k2;
    if (!DecodePoint(c, q, Q) || !PadScalar(c, u1, k1) || !PadScalar(c, u2, k2)) return false;
    return EncodePoint(c, path, Path::Combination(c, k1.data(), k2.data(), Q), out);
}

// ---------------------------------------------------------------- modulo n

// a (below 2^(64N)) as a Montgomery residue modulo n: the product with R^2
// stays below 2n R, which one Montgomery step brings below n.
template <std::size_t N>
Limbs<N> ToOrder(const Curve<N>& c, std::span<const std::uint8_t> a) {
    SecretBytes k(c.fieldBytes, 0);
    const std::size_t len = std::min(a.size(), c.fieldBytes);
    if (len != 0) std::memcpy(k.data() + (c.fieldBytes - len), a.data() + (a.size() - len), len);
    Limbs<N> v = LimbsFromBytes<N>(k.data(), k.size());
    const Limbs<N> m = MontMul(v, c.o.r2, c.o);
    platform::SecureWipe(v.data(), sizeof(v));
    return m;
}

template <std::size_t N>
SecretBytes FromOrder(const Curve<N>& c, Limbs<N> m) {
    Limbs<N> one{};
    one[0] = 1;
    Limbs<N> v = MontMul(m, one, c.o);
    SecretBytes out(c.fieldBytes);
    LimbsToBytes(v, out.data(), out.size());
    platform::SecureWipe(v.data(), sizeof(v));
    platform::SecureWipe(m.data(), sizeof(m));
    return out;
}

// a^(n-2) with 4-bit windows of the public exponent; the table is read at
// positions that depend only on n.
template <std::size_t N>
Limbs<N> OrderPowerInverse(const Curve<N>& c, const Limbs<N>& a) {
    Limbs<N> e = c.o.p;
    e[0] -= 2;  // n is odd and far above 2: no borrow
    std::array<Limbs<N>, 16> table;
    table[0] = c.o.one;
    for (std::size_t i = 1; i < 16; ++i) table[i] = MontMul(table[i - 1], a, c.o);
    Limbs<N> r = c.o.one;
    for (std::size_t w = 16 * N; w-- > 0;) {
        for (int s = 0; s < 4; ++s) r = MontMul(r, r, c.o);
        r = MontMul(r, table[(e[w / 16] >> (4 * (w % 16))) & 15], c.o);
    }
    platform::SecureWipe(table.data(), sizeof(table));
    return r;
}

}  // namespace

// ---------------------------------------------------------------- interface

const Descriptor& Describe(CurveId c) {
    switch (c) {
        case CurveId::P256: return kDescriptors[0];
        case CurveId::P384: return kDescriptors[1];
        default: return kDescriptors[2];
    }
}

bool PointValid(CurveId id, std::span<const std::uint8_t> point) {
    return WithCurve(id, [&](const auto& c, auto) {
        decltype(Arith(c).Identity()) P;
        return DecodePoint(c, point, P);
    });
}

bool KeyPair(CurveId id, SecretBytes& privateKey, Bytes& publicPoint) {
    return WithCurve(id, [&](const auto& c, auto path) { return DoKeyPair(c, path, privateKey, publicPoint); });
}

bool PublicFromPrivate(CurveId id, std::span<const std::uint8_t> privateKey, Bytes& publicPoint) {
    return WithCurve(id, [&](const auto& c, auto path) { return DoPublic(c, path, privateKey, publicPoint); });
}

bool ScalarMultiply(CurveId id, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point,
                    Bytes& result) {
    return WithCurve(id, [&](const auto& c, auto path) { return DoMultiply(c, path, scalar, point, result); });
}

bool SharedSecret(CurveId id, std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> peerPoint,
                  SecretBytes& secret) {
    return WithCurve(id, [&](const auto& c, auto path) { return DoShared(c, path, privateKey, peerPoint, secret); });
}

bool PublicCombination(CurveId id, std::span<const std::uint8_t> u1, std::span<const std::uint8_t> u2,
                       std::span<const std::uint8_t> Q, Bytes& result) {
    return WithCurve(id, [&](const auto& c, auto path) { return DoCombination(c, path, u1, u2, Q, result); });
}

bool CombinationMatchesX(CurveId id, std::span<const std::uint8_t> u1, std::span<const std::uint8_t> u2,
                         std::span<const std::uint8_t> Q, std::span<const std::uint8_t> r) {
    const std::size_t fb = FieldBytes(id);
    if (r.size() > fb) return false;
    if (id != CurveId::P256) {
        Bytes X;
        if (!PublicCombination(id, u1, u2, Q, X)) return false;
        const SecretBytes v = OrderReduce(id, std::span<const std::uint8_t>(X).subspan(1, fb));
        const SecretBytes want = OrderReduce(id, r);
        return std::equal(v.begin(), v.end(), want.begin(), want.end());
    }
    Point<4> P;
    SecretBytes k1, k2;
    if (!DecodePoint(kP256, Q, P) || !PadScalar(kP256, u1, k1) || !PadScalar(kP256, u2, k2)) return false;
    const Jacobian R = CombinationP256(k1.data(), k2.data(), {P.X, P.Y, P.Z});
    if (FeIsZeroVt(R.Z)) return false;
    // x = X / Z^2 and x mod n = r: x is r or, when that stays below p, r + n.
    const Fe z2 = SqrP256(R.Z);
    const Fe rv = LimbsFromBytes<4>(r.data(), r.size());
    auto matches = [&](const Fe& x) {
        const Fe lhs = MulP256(MulP256(x, kP256.f.r2), z2);
        return std::equal(lhs.v, lhs.v + 4, R.X.v);
    };
    if (matches(rv)) return true;
    Fe rn{};
    u64 carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const u128 t = static_cast<u128>(rv[i]) + kP256.o.p[i] + carry;
        rn[i] = static_cast<u64>(t);
        carry = static_cast<u64>(t >> 64);
    }
    return carry == 0 && LessThan(rn, kP256.f.p) && matches(rn);
}

Bytes Order(CurveId id) {
    return WithCurve(id, [&](const auto& c, auto) {
        Bytes out(c.fieldBytes);
        LimbsToBytes(c.o.p, out.data(), out.size());
        return out;
    });
}

SecretBytes OrderReduce(CurveId id, std::span<const std::uint8_t> a) {
    return WithCurve(id, [&](const auto& c, auto) { return FromOrder(c, ToOrder(c, a)); });
}

SecretBytes OrderAdd(CurveId id, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return WithCurve(id, [&](const auto& c, auto) {
        return FromOrder(c, AddMod(ToOrder(c, a), ToOrder(c, b), c.o.p));
    });
}

SecretBytes OrderMul(CurveId id, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return WithCurve(id, [&](const auto& c, auto) { return FromOrder(c, MontMul(ToOrder(c, a), ToOrder(c, b), c.o)); });
}

SecretBytes OrderInvert(CurveId id, std::span<const std::uint8_t> a) {
    return WithCurve(id, [&](const auto& c, auto) { return FromOrder(c, OrderPowerInverse(c, ToOrder(c, a))); });
}

SecretBytes OrderInvertPublic(CurveId id, std::span<const std::uint8_t> a) {
    const std::size_t fb = FieldBytes(id);
    const Bytes n = Order(id);
    const SecretBytes r = OrderReduce(id, a);
    const BigNum::BN inv = BigNum::ModInverse(BigNum::BytesBEtoBN(r), BigNum::BytesBEtoBN(n));
    SecretBytes out(fb, 0);
    if (inv) {
        std::vector<std::uint8_t> tmp;
        BigNum::BNtoBytesExact(inv, static_cast<std::uint32_t>(fb), tmp);
        if (tmp.size() == fb) out.assign(tmp.begin(), tmp.end());
        platform::SecureWipe(std::span<std::uint8_t>(tmp));
    }
    return out;
}

SecretBytes OrderInvertBlinded(CurveId id, std::span<const std::uint8_t> a) {
    SecretBytes b(FieldBytes(id));
    do {
        platform::RandomBytes(b);
        b = OrderReduce(id, b);
    } while (!InOrderRange(id, b));
    SecretBytes ab = OrderMul(id, a, b);
    SecretMarks::Public(ab.data(), ab.size());  // uniform and independent of a
    return OrderMul(id, OrderInvertPublic(id, ab), b);
}

bool InOrderRange(CurveId id, std::span<const std::uint8_t> a) {
    return WithCurve(id, [&](const auto& c, auto) {
        using L = std::remove_cvref_t<decltype(c.o.p)>;
        std::uint8_t high = 0;  // bytes above the field length must all be zero
        const std::size_t extra = a.size() > c.fieldBytes ? a.size() - c.fieldBytes : 0;
        for (std::size_t i = 0; i < extra; ++i) high |= a[i];
        SecretBytes k(c.fieldBytes, 0);
        const std::size_t len = a.size() - extra;
        if (len != 0) std::memcpy(k.data() + (c.fieldBytes - len), a.data() + extra, len);
        L v = LimbsFromBytes<sizeof(L) / 8>(k.data(), k.size());
        // No short-circuit: the three tests take the same time whatever fails.
        const unsigned ok = unsigned(high == 0) & unsigned(!IsZeroLimbs(v)) & unsigned(LessThan(v, c.o.p) != 0);
        platform::SecureWipe(v.data(), sizeof(v));
        return ok != 0;
    });
}

}  // namespace ECCurves
