// Montgomery arithmetic on 64-bit limbs for odd moduli: the engine under BigNum's exponentiation.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "BigNum.h"

namespace Montgomery {

using Limb = std::uint64_t;
using LimbStore = std::vector<Limb, BigNum::WipingAllocator<Limb>>;

// For tests: which engine new contexts use. Best: AVX-512 IFMA where present (Ifma.h), else
// the ADX/BMI2 scalar kernels, else portable C++. Scalar: no IFMA. Portable: C++ only.
enum class Engine { Best, Scalar, Portable };
void SelectEngine(Engine e);

// r = a^e mod m (odd m, a < m) in constant time, on the best engine allowed.
void PowConstTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e, std::span<const Limb> m);

// Same, with time depending on the exponent (public exponents).
void PowVarTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e, std::span<const Limb> m);

// r1 = a1^e1 mod m1 and r2 = a2^e2 mod m2 (odd moduli, a < m) in constant time; on the IFMA
// engine the two run in lockstep when their sizes allow.
void PowConstTimePair(Limb* r1, const Limb* a1, std::span<const std::uint32_t> e1,
                      std::span<const Limb> m1, Limb* r2, const Limb* a2,
                      std::span<const std::uint32_t> e2, std::span<const Limb> m2);

// Limbs <-> 32-bit digits (little-endian both). ToLimbs pads or cuts to k limbs.
void ToLimbs(std::span<const std::uint32_t> digits, Limb* out, std::size_t k);
void FromLimbs(const Limb* in, std::size_t k, BigNum::DigitStore& digits);

// One odd modulus m >= 3 with its constants. Values handed in must be below m.
// Not for concurrent use: it owns the scratch space of its products.
class Context {
public:
    explicit Context(std::span<const Limb> modulus);
    std::size_t Size() const { return k_; }
    const Limb* Modulus() const { return m_.data(); }

    // r = a*b/R mod m, R = 2^(64k); r may alias a or b.
    void Mul(Limb* r, const Limb* a, const Limb* b);
    void Sqr(Limb* r, const Limb* a);
    void ToMont(Limb* r, const Limb* a);
    void FromMont(Limb* r, const Limb* a);

    // r = a^e mod m for a < m (normal form). The exponent's bits are read in fixed windows
    // and every table entry is touched for each window, so the sequence of operations and
    // memory reads depends only on the exponent's digit count.
    void PowConstTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e);
    // Same result; square-and-multiply that skips zero bits (for public exponents).
    void PowVarTime(Limb* r, const Limb* a, std::span<const std::uint32_t> e);

private:
    using MulFn = void (*)(Limb*, const Limb*, const Limb*, const Limb*, Limb, std::size_t, Limb*);
    using SqrFn = void (*)(Limb*, const Limb*, const Limb*, Limb, std::size_t, Limb*);
    std::size_t k_;
    LimbStore m_;
    LimbStore rr_;       // R^2 mod m
    LimbStore scratch_;  // 2k+2 limbs for products
    Limb minv_;          // -m^-1 mod 2^64
    MulFn mul_;
    SqrFn sqr_;
};

}  // namespace Montgomery
