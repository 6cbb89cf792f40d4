// Montgomery products, squares and exponentiation on 64-bit limbs (separated product and
// reduction, so that squaring can halve the cross products).
#include "Montgomery.h"

#include "CpuFeatures.h"
#include "Ifma.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#define KELVOR_MONT_ADX 1
#endif

namespace Montgomery {

namespace {

using U128 = unsigned __int128;

// A Context reads this once to pick mul_ and sqr_, so a later SelectEngine leaves those as they
// are; IfmaAllowed reads it afresh for each exponentiation.
std::atomic<int> gEngine{0};  // Engine as int

// All-ones when x == y, zero otherwise, without a branch.
inline Limb EqMask(Limb x, Limb y) {
    Limb d = x ^ y;
    // d | -d has its top bit set exactly when d is nonzero. Equal inputs give 0 - 1, all ones; d =
    // 4 gives 1 - 1 = 0.
    return ((d | (Limb(0) - d)) >> 63) - 1;
}

// r := (top:t[k..2k)) - m when that is not negative, else t[k..2k); the choice is applied by mask.
inline void FinalSubtract(Limb* r, const Limb* t, const Limb* m, std::size_t k, Limb top) {
    Limb borrow = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const U128 d = U128(t[k + j]) - m[j] - borrow;
        r[j] = Limb(d);
        borrow = Limb(d >> 64) & 1;
    }
    // The value must be below 2m for one subtraction to be enough. A set top means it is at least
    // 2^(64k), hence above m, and the borrow out of the low limbs merely cancels top.
    const Limb keepDiff = Limb(0) - Limb((top | (borrow ^ 1)) & 1);
    for (std::size_t j = 0; j < k; ++j) r[j] = (r[j] & keepDiff) | (t[k + j] & ~keepDiff);
}

// t[0..2k) holds a double-width value T < m*R; r := T/R mod m, with a subtraction whose
// outcome is applied by mask.
template <int KT>
inline void Reduce(Limb* r, Limb* t, const Limb* m, Limb minv, std::size_t kd) {
    const std::size_t k = KT ? std::size_t(KT) : kd;
    Limb top = 0;
    for (std::size_t i = 0; i < k; ++i) {
        // minv is -m^-1 mod 2^64, so adding u*m at limb i turns t[i] into zero, and dividing by R
        // is then just reading the upper half. With 4-bit limbs and m = 7, minv is 9; t[i] = 5
        // gives u = 45 mod 16 = 13, and 5 + 13*7 = 96 = 6*16.
        const Limb u = t[i] * minv;
        U128 c = 0;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < k; ++j) {
            // The largest sum, (2^64-1)^2 + 2*(2^64-1), is 2^128 - 1, so c cannot overflow.
            c += U128(u) * m[j] + t[i + j];
            t[i + j] = Limb(c);
            c >>= 64;
        }
        // The bit carried out here belongs to limb i+k+1, which the next row completes, so top
        // takes it there; after the last row FinalSubtract receives it.
        U128 s = U128(t[i + k]) + Limb(c) + top;
        t[i + k] = Limb(s);
        top = Limb(s >> 64);
    }
    FinalSubtract(r, t, m, k, top);
}

// Schoolbook product into t, then Reduce. r is written only at the very end, so it may be a or b,
// but t needs 2k limbs apart from the operands. With a and b below m the product is under m*R.
template <int KT>
void MulImpl(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb minv, std::size_t kd,
             Limb* t) {
    const std::size_t k = KT ? std::size_t(KT) : kd;
    {
        const Limb b0 = b[0];
        U128 c = 0;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < k; ++j) {
            c += U128(a[j]) * b0;
            t[j] = Limb(c);
            c >>= 64;
        }
        t[k] = Limb(c);
    }
    for (std::size_t i = 1; i < k; ++i) {
        const Limb bi = b[i];
        U128 c = 0;
#pragma GCC unroll 16
        for (std::size_t j = 0; j < k; ++j) {
            c += U128(a[j]) * bi + t[i + j];
            t[i + j] = Limb(c);
            c >>= 64;
        }
        t[i + k] = Limb(c);
    }
    Reduce<KT>(r, t, m, minv, k);
}

template <int KT>
void SqrImpl(Limb* r, const Limb* a, const Limb* m, Limb minv, std::size_t kd, Limb* t) {
    const std::size_t k = KT ? std::size_t(KT) : kd;
    // The rows below add into t, and none of them reaches t[0] or t[2k-1]. For k = 4 they cover
    // t[1..4], t[3..5] and t[5..6], carries included.
    for (std::size_t i = 0; i < 2 * k; ++i) t[i] = 0;
    // Cross products a[i]*a[j], i < j.
    for (std::size_t i = 0; i + 1 < k; ++i) {
        const Limb ai = a[i];
        U128 c = 0;
#pragma GCC unroll 16
        for (std::size_t j = i + 1; j < k; ++j) {
            c += U128(ai) * a[j] + t[i + j];
            t[i + j] = Limb(c);
            c >>= 64;
        }
        t[i + k] = Limb(c);
    }
    // Double them and add the squares.
    Limb carryBit = 0;
    U128 c = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const U128 sq = U128(a[i]) * a[i];
        const Limb lo = t[2 * i], hi = t[2 * i + 1];
        const Limb dlo = (lo << 1) | carryBit;
        const Limb dhi = (hi << 1) | (lo >> 63);
        carryBit = hi >> 63;
        c += U128(dlo) + Limb(sq);
        t[2 * i] = Limb(c);
        c >>= 64;
        c += U128(dhi) + Limb(sq >> 64);
        t[2 * i + 1] = Limb(c);
        c >>= 64;
    }
    Reduce<KT>(r, t, m, minv, k);
}


#if KELVOR_MONT_ADX
// t[0..n) += a[0..n) * b; returns the carry limb. Two carry chains (adcx for the low halves,
// adox for the high halves) let the products overlap; the loops step with lea/jrcxz, which
// leave both flags alone.
inline Limb MulAddRow(Limb* t, const Limb* a, Limb b, std::size_t n) {
    std::size_t n4 = n / 4, n1 = n % 4;
    Limb lo, h0, h1, x;
    // The opening xor zeroes h0 and clears CF and OF, starting both chains. mov and mulx leave the
    // flags alone too, so the carries survive from limb to limb. At the end x is zeroed by mov, as
    // another xor would wipe the two pending carries before they are added to h0.
    asm volatile(
        "xor %k[h0], %k[h0]\n\t"
        "jrcxz 2f\n\t"
        "1:\n\t"
        "mulx 0(%[a]), %[lo], %[h1]\n\t"
        "mov 0(%[t]), %[x]\n\t"
        "adcx %[lo], %[x]\n\t"
        "adox %[h0], %[x]\n\t"
        "mov %[x], 0(%[t])\n\t"
        "mulx 8(%[a]), %[lo], %[h0]\n\t"
        "mov 8(%[t]), %[x]\n\t"
        "adcx %[lo], %[x]\n\t"
        "adox %[h1], %[x]\n\t"
        "mov %[x], 8(%[t])\n\t"
        "mulx 16(%[a]), %[lo], %[h1]\n\t"
        "mov 16(%[t]), %[x]\n\t"
        "adcx %[lo], %[x]\n\t"
        "adox %[h0], %[x]\n\t"
        "mov %[x], 16(%[t])\n\t"
        "mulx 24(%[a]), %[lo], %[h0]\n\t"
        "mov 24(%[t]), %[x]\n\t"
        "adcx %[lo], %[x]\n\t"
        "adox %[h1], %[x]\n\t"
        "mov %[x], 24(%[t])\n\t"
        "lea 32(%[a]), %[a]\n\t"
        "lea 32(%[t]), %[t]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "mov %[n1], %%rcx\n\t"
        "jrcxz 4f\n\t"
        "3:\n\t"
        "mulx 0(%[a]), %[lo], %[h1]\n\t"
        "mov 0(%[t]), %[x]\n\t"
        "adcx %[lo], %[x]\n\t"
        "adox %[h0], %[x]\n\t"
        "mov %[x], 0(%[t])\n\t"
        "mov %[h1], %[h0]\n\t"
        "lea 8(%[a]), %[a]\n\t"
        "lea 8(%[t]), %[t]\n\t"
        "lea -1(%%rcx), %%rcx\n\t"
        "jrcxz 4f\n\t"
        "jmp 3b\n\t"
        "4:\n\t"
        "mov $0, %k[x]\n\t"
        "adcx %[x], %[h0]\n\t"
        "adox %[x], %[h0]\n\t"
        : [a] "+r"(a), [t] "+r"(t), "+c"(n4), [lo] "=&r"(lo), [h0] "=&r"(h0), [h1] "=&r"(h1),
          [x] "=&r"(x)
        : "d"(b), [n1] "r"(n1)
        : "cc", "memory");
    return h0;
}

// Same contract as MulImpl, with both phases run through MulAddRow. It executes ADX instructions,
// so the constructor installs it only after asking CpuFeatures.
void MulAdx(Limb* r, const Limb* a, const Limb* b, const Limb* m, Limb minv, std::size_t k,
            Limb* t) {
    std::fill(t, t + 2 * k, 0);
    for (std::size_t i = 0; i < k; ++i) t[i + k] = MulAddRow(t + i, a, b[i], k);
    Limb top = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Limb c = MulAddRow(t + i, m, t[i] * minv, k);
        U128 s = U128(t[i + k]) + c + top;
        t[i + k] = Limb(s);
        top = Limb(s >> 64);
    }
    FinalSubtract(r, t, m, k, top);
}

void SqrAdx(Limb* r, const Limb* a, const Limb* m, Limb minv, std::size_t k, Limb* t) {
    std::fill(t, t + 2 * k, 0);
    // Cross products once, then doubled, then the squares on the diagonal.
    for (std::size_t i = 0; i + 1 < k; ++i) t[i + k] = MulAddRow(t + 2 * i + 1, a + i + 1, a[i], k - i - 1);
    Limb carryBit = 0;
    U128 c = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const U128 sq = U128(a[i]) * a[i];
        const Limb lo = t[2 * i], hi = t[2 * i + 1];
        const Limb dlo = (lo << 1) | carryBit;
        const Limb dhi = (hi << 1) | (lo >> 63);
        carryBit = hi >> 63;
        c += U128(dlo) + Limb(sq);
        t[2 * i] = Limb(c);
        c >>= 64;
        c += U128(dhi) + Limb(sq >> 64);
        t[2 * i + 1] = Limb(c);
        c >>= 64;
    }
    Limb top = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Limb cc = MulAddRow(t + i, m, t[i] * minv, k);
        U128 s = U128(t[i + k]) + cc + top;
        t[i + k] = Limb(s);
        top = Limb(s >> 64);
    }
    FinalSubtract(r, t, m, k, top);
}

#endif

// MulAdx and SqrAdx share these signatures, so a Context can hold either kind in the same two
// pointers; fixed-size kernels ignore the size argument.
struct Kernel {
    std::size_t k;
    void (*mul)(Limb*, const Limb*, const Limb*, const Limb*, Limb, std::size_t, Limb*);
    void (*sqr)(Limb*, const Limb*, const Limb*, Limb, std::size_t, Limb*);
};

// Fully unrolled kernels for the sizes RSA and DH use most; any other size runs the loop form.
constexpr Kernel kKernels[] = {
    {4, MulImpl<4>, SqrImpl<4>},    {6, MulImpl<6>, SqrImpl<6>},    {8, MulImpl<8>, SqrImpl<8>},
    {12, MulImpl<12>, SqrImpl<12>}, {16, MulImpl<16>, SqrImpl<16>}, {24, MulImpl<24>, SqrImpl<24>},
    {32, MulImpl<32>, SqrImpl<32>}, {48, MulImpl<48>, SqrImpl<48>}, {64, MulImpl<64>, SqrImpl<64>},
};

// Window width for a fixed-window exponentiation over nbits exponent bits: the one with the
// fewest products (squarings are the same for every width).
unsigned ChooseWindow(std::size_t nbits) {
    unsigned best = 1;
    std::size_t bestCost = SIZE_MAX;
    for (unsigned w = 1; w <= 6; ++w) {
        // One product per window plus one per table entry. 2048 bits cost 442 at w = 5 and 406 at
        // w = 6, so 6 wins; 512 bits cost 135 and 150, so 5 does.
        std::size_t cost = (nbits + w - 1) / w + (std::size_t(1) << w);
        if (cost < bestCost) {
            bestCost = cost;
            best = w;
        }
    }
    return best;
}

// Bits [pos, pos+w) of the exponent; positions past its end read as zero.
inline unsigned WindowBits(std::span<const std::uint32_t> e, std::size_t pos, unsigned w) {
    const std::size_t di = pos / 32;
    const unsigned sh = unsigned(pos % 32);
    std::uint64_t v = di < e.size() ? e[di] : 0;
    // A window may straddle two digits: pos = 30 with w = 5 takes two bits from one and three from
    // the next.
    if (di + 1 < e.size()) v |= std::uint64_t(e[di + 1]) << 32;
    return unsigned(v >> sh) & ((1u << w) - 1);
}

// out := table[idx], reading every entry.
inline void SelectEntry(Limb* out, const Limb* table, std::size_t entries, std::size_t k,
                        unsigned idx) {
    for (std::size_t j = 0; j < k; ++j) out[j] = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        // The mask is all ones for the row at idx and zero for the others, so the memory touched
        // is the same whatever idx is.
        const Limb mask = EqMask(i, idx);
        const Limb* row = table + i * k;
        for (std::size_t j = 0; j < k; ++j) out[j] |= row[j] & mask;
    }
}

// x := 2x mod m for x < m, the subtraction chosen by mask.
void DoubleMod(Limb* x, const Limb* m, std::size_t k, Limb* tmp) {
    Limb carry = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const Limb v = x[j];
        x[j] = (v << 1) | carry;
        carry = v >> 63;
    }
    Limb borrow = 0;
    for (std::size_t j = 0; j < k; ++j) {
        const U128 d = U128(x[j]) - m[j] - borrow;
        tmp[j] = Limb(d);
        borrow = Limb(d >> 64) & 1;
    }
    // As x < m, 2x is below 2m and one subtraction is enough. With one 4-bit limb, m = 13 and x =
    // 9, 18 leaves carry 1 and x = 2; 2 - 13 wraps to 5, and carry selects it.
    const Limb keepDiff = Limb(0) - Limb((carry | (borrow ^ 1)) & 1);
    for (std::size_t j = 0; j < k; ++j) x[j] = (tmp[j] & keepDiff) | (x[j] & ~keepDiff);
}

}  // namespace

void SelectEngine(Engine e) { gEngine.store(int(e), std::memory_order_relaxed); }

namespace {
// A true result only permits the attempt: the Ifma functions can still return false, and callers
// then go on with the scalar path.
bool IfmaAllowed(std::size_t k) {
    // Below 512 bits the scalar kernels are as fast.
    return k >= 8 && gEngine.load(std::memory_order_relaxed) == int(Engine::Best) &&
           Ifma::Available();
}
}  // namespace

void PowConstTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e, std::span<const Limb> m) {
    if (IfmaAllowed(m.size()) && Ifma::PowConstTime(r, a, e, m.data(), m.size())) return;
    Context c(m);
    c.PowConstTime(r, a, e);
}

void PowVarTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e, std::span<const Limb> m) {
    if (IfmaAllowed(m.size()) && Ifma::PowVarTime(r, a, e, m.data(), m.size())) return;
    Context c(m);
    c.PowVarTime(r, a, e);
}

void PowConstTimePair(Limb* r1, const Limb* a1, std::span<const std::uint32_t> e1,
                      std::span<const Limb> m1, Limb* r2, const Limb* a2,
                      std::span<const std::uint32_t> e2, std::span<const Limb> m2) {
    // Both moduli must reach the size threshold. In the fallback r1 is written before a2, e2 and
    // m2 are read, so it must not overlap them.
    if (IfmaAllowed(std::min(m1.size(), m2.size())) &&
        Ifma::PowConstTime2(r1, a1, e1, m1.data(), m1.size(), r2, a2, e2, m2.data(), m2.size()))
        return;
    Context c1(m1);
    c1.PowConstTime(r1, a1, e1);
    Context c2(m2);
    c2.PowConstTime(r2, a2, e2);
}

void ToLimbs(std::span<const std::uint32_t> digits, Limb* out, std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) {
        Limb lo = 2 * i < digits.size() ? digits[2 * i] : 0;
        Limb hi = 2 * i + 1 < digits.size() ? digits[2 * i + 1] : 0;
        out[i] = lo | (hi << 32);
    }
}

void FromLimbs(const Limb* in, std::size_t k, BigNum::DigitStore& digits) {
    digits.resize(2 * k);
    for (std::size_t i = 0; i < k; ++i) {
        digits[2 * i] = std::uint32_t(in[i]);
        digits[2 * i + 1] = std::uint32_t(in[i] >> 32);
    }
    while (digits.size() > 1 && digits.back() == 0) digits.pop_back();
}

// The modulus must be odd and at least 3. The kernels and minv_ have to be set before R^2 is
// computed, because that step already calls Sqr.
Context::Context(std::span<const Limb> modulus)
    : k_(modulus.size()), m_(modulus.begin(), modulus.end()), rr_(k_), scratch_(2 * k_ + 2) {
    while (k_ > 1 && m_[k_ - 1] == 0) --k_;
    m_.resize(k_);
    rr_.resize(k_);
    mul_ = MulImpl<0>;
    sqr_ = SqrImpl<0>;
    for (const Kernel& kn : kKernels)
        if (kn.k == k_) {
            mul_ = kn.mul;
            sqr_ = kn.sqr;
        }
#if KELVOR_MONT_ADX
    if (CpuFeatures::Use(CpuFeatures::Feature::Adx) &&
        gEngine.load(std::memory_order_relaxed) != int(Engine::Portable)) {
        mul_ = MulAdx;
        sqr_ = SqrAdx;
    }
#endif
    // -m^-1 mod 2^64 by Newton's iteration (each step doubles the correct low bits).
    const Limb m0 = m_[0];
    // An odd m0 is its own inverse modulo 8, so three bits are right at the start; the steps raise
    // that to 6, 12, 24, 48 and then past 64.
    Limb inv = m0;
    for (int i = 0; i < 6; ++i) inv *= 2 - m0 * inv;
    minv_ = Limb(0) - inv;

    // R mod m: start below m at 2^(bits-1) and double up to 2^(64k).
    const unsigned topBits = 64 - unsigned(__builtin_clzll(m_[k_ - 1]));
    // The bit length of m. 2^(bits-1) is then below m, as DoubleMod requires: equality would need
    // a power of two, and m is odd and above 1.
    const std::size_t bits = 64 * (k_ - 1) + topBits;
    LimbStore x(k_, 0), tmp(k_);
    x[(bits - 1) / 64] = Limb(1) << ((bits - 1) % 64);
    for (std::size_t i = bits - 1; i < 64 * k_; ++i) DoubleMod(x.data(), m_.data(), k_, tmp.data());
    // R^2 mod m = Mont(2^(64k)): 64k = t*2^s; double t times for Mont(2^t), square s times.
    std::size_t t = 64 * k_;
    // For k = 8, 512 = 1*2^9 means one doubling and nine squarings; for k = 6, 384 = 3*2^7 means
    // three and seven.
    unsigned s = 0;
    while ((t & 1) == 0) {
        t >>= 1;
        ++s;
    }
    for (std::size_t i = 0; i < t; ++i) DoubleMod(x.data(), m_.data(), k_, tmp.data());
    // Sqr turns 2^t*R into 2^(2t)*R, so s rounds end at 2^(64k)*R = R^2.
    for (unsigned i = 0; i < s; ++i) Sqr(x.data(), x.data());
    std::copy(x.begin(), x.end(), rr_.begin());
}

// The product is built in the shared scratch_, so calls on one Context must not overlap in time.
void Context::Mul(Limb* r, const Limb* a, const Limb* b) {
    mul_(r, a, b, m_.data(), minv_, k_, scratch_.data());
}

void Context::Sqr(Limb* r, const Limb* a) { sqr_(r, a, m_.data(), minv_, k_, scratch_.data()); }

void Context::ToMont(Limb* r, const Limb* a) { Mul(r, a, rr_.data()); }

// Reduces a as a double-width value with a zero upper half, which gives a/R. The copy is needed
// because Reduce overwrites its input.
void Context::FromMont(Limb* r, const Limb* a) {
    Limb* t = scratch_.data();
    std::copy(a, a + k_, t);
    std::fill(t + k_, t + 2 * k_, 0);
    Reduce<0>(r, t, m_.data(), minv_, k_);
}

void Context::PowConstTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e) {
    const std::size_t k = k_;
    if (IfmaAllowed(k) && Ifma::PowConstTime(r, a, e, m_.data(), k)) return;
    // Sized by the digit count, not the highest set bit, so leading zeros do not shorten the run.
    // An empty exponent counts as 32 zero bits and yields 1.
    const std::size_t nbits = std::max<std::size_t>(e.size(), 1) * 32;
    const unsigned w = ChooseWindow(nbits);
    const std::size_t entries = std::size_t(1) << w;
    LimbStore table(entries * k), acc(k), sel(k), one(k, 0);
    one[0] = 1;
    // Entry 0 is 1 in Montgomery form, so a zero window still has a real factor.
    ToMont(&table[0], one.data());
    ToMont(&table[k], a);
    for (std::size_t i = 2; i < entries; ++i) {
        if (i % 2 == 0)
            Sqr(&table[i * k], &table[(i / 2) * k]);
        else
            Mul(&table[i * k], &table[(i - 1) * k], &table[k]);
    }
    const std::size_t nwin = (nbits + w - 1) / w;
    // The top window can be partial: 32 bits with w = 3 make 11 windows, the last holding bits 30
    // and 31 and a zero.
    SelectEntry(acc.data(), table.data(), entries, k, WindowBits(e, (nwin - 1) * w, w));
    for (std::size_t win = nwin - 1; win-- > 0;) {
        for (unsigned s = 0; s < w; ++s) Sqr(acc.data(), acc.data());
        SelectEntry(sel.data(), table.data(), entries, k, WindowBits(e, win * w, w));
        // Done for zero windows too, so the sequence of products does not depend on the exponent's
        // bits.
        Mul(acc.data(), acc.data(), sel.data());
    }
    FromMont(r, acc.data());
}

void Context::PowVarTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e) {
    const std::size_t k = k_;
    std::size_t top = e.size() * 32;
    while (top > 0 && ((e[(top - 1) / 32] >> ((top - 1) % 32)) & 1) == 0) --top;
    if (top == 0) {
        // a^0 = 1, and m >= 3.
        std::fill(r, r + k, 0);
        r[0] = 1;
        return;
    }
    LimbStore base(k), acc(k);
    ToMont(base.data(), a);
    // Accounts for the top set bit, so the loop starts one below it. For e = 5 it squares to a^2,
    // squares to a^4 and multiplies to a^5.
    acc = base;
    for (std::size_t bit = top - 1; bit-- > 0;) {
        Sqr(acc.data(), acc.data());
        if ((e[bit / 32] >> (bit % 32)) & 1) Mul(acc.data(), acc.data(), base.data());
    }
    FromMont(r, acc.data());
}

}  // namespace Montgomery
