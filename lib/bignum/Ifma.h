// Montgomery exponentiation on AVX-512 IFMA (52-bit limbs, eight per vector), used where the
// processor has it: one exponentiation, or two in lockstep for the two halves of an RSA CRT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace Ifma {

// The processor has AVX-512F, IFMA and VL, the OS saves the vector state, and
// CpuFeatures::ForcePortable is off.
bool Available();

// Largest modulus handled, in 64-bit limbs.
constexpr std::size_t kMaxLimbs64 = 64;

// r = a^e mod m for odd m >= 3 of k limbs (64-bit, little-endian) and a < m. Same fixed-window,
// all-entries table reads as the scalar engine. False when the size is not handled here.
bool PowConstTime(std::uint64_t* r, const std::uint64_t* a, std::span<const std::uint32_t> e,
                  const std::uint64_t* m, std::size_t k);

// Same result by square-and-multiply over the significant bits: for public exponents only.
bool PowVarTime(std::uint64_t* r, const std::uint64_t* a, std::span<const std::uint32_t> e,
                const std::uint64_t* m, std::size_t k);

// Two such exponentiations at once (their moduli of the same size in 52-bit limbs); the
// exponents are read over the longer one's digit count. False when not handled here.
bool PowConstTime2(std::uint64_t* r1, const std::uint64_t* a1, std::span<const std::uint32_t> e1,
                   const std::uint64_t* m1, std::size_t k1, std::uint64_t* r2,
                   const std::uint64_t* a2, std::span<const std::uint32_t> e2,
                   const std::uint64_t* m2, std::size_t k2);

}  // namespace Ifma
