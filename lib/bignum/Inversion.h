// Modular inversion for odd moduli by batched division steps (Bernstein and Yang, "Fast
// constant-time gcd computation and modular inversion", 2019), variable-time form.
#pragma once
#include <cstdint>
#include <span>

#include "BigNum.h"

namespace Inversion {

// out := x^-1 mod m for odd m >= 3 and 0 <= x < m (digits little-endian). False when
// gcd(x, m) != 1. The running time depends on x and m: callers mask secret inputs.
bool InvertOdd(std::span<const std::uint32_t> x, std::span<const std::uint32_t> m,
               BigNum::DigitStore& out);

}  // namespace Inversion
