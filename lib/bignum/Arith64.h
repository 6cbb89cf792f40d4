// Unsigned and signed 64-bit integers kept as two 32-bit words, with the
// 32x32 product and 64-by-32 division that the big-number digit steps need.
#pragma once
#include <cstdint>

namespace Arith64 {

struct CARD64LE {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    friend constexpr bool operator==(const CARD64LE&, const CARD64LE&) = default;
};

struct INT64LE {
    std::uint32_t low = 0;
    std::int32_t high = 0;
    friend constexpr bool operator==(const INT64LE&, const INT64LE&) = default;
};

// Bridges to native integers for callers that hold std::uint64_t.
constexpr std::uint64_t ToU64(CARD64LE v) noexcept {
    return (std::uint64_t{v.high} << 32) | v.low;
}
constexpr CARD64LE FromU64(std::uint64_t v) noexcept {
    return CARD64LE{static_cast<std::uint32_t>(v), static_cast<std::uint32_t>(v >> 32)};
}
constexpr std::int64_t ToI64(INT64LE v) noexcept {
    return static_cast<std::int64_t>((std::uint64_t{static_cast<std::uint32_t>(v.high)} << 32) | v.low);
}
constexpr INT64LE FromI64(std::int64_t v) noexcept {
    const auto u = static_cast<std::uint64_t>(v);
    return INT64LE{static_cast<std::uint32_t>(u), static_cast<std::int32_t>(static_cast<std::uint32_t>(u >> 32))};
}

bool IsZeroLE(CARD64LE val);

// -1, 0 or +1, unsigned.
std::int32_t Compare64LE(CARD64LE A, CARD64LE B);

// A := A + B / A := A - B, modulo 2^64 (callers never reach the ends).
void Add64LE(CARD64LE& A, std::uint32_t B);
void Sub64LE(CARD64LE& A, std::uint32_t B);
void INC64LE(CARD64LE& A);

// Magnitude of a signed value (2^63 for the most negative one).
CARD64LE ABS64(INT64LE A);

// Full 64-bit product of two 32-bit values.
CARD64LE Mul32LE(std::uint32_t A, std::uint32_t B);

// Products modulo 2^64.
CARD64LE Mul64LE(CARD64LE A, CARD64LE B);
CARD64LE ShortMul64LE(CARD64LE A, std::uint32_t B);

// A = quotient*B + remainder, remainder < B. B = 0 is a caller error.
void LongDiv64LE(CARD64LE A, std::uint32_t B, CARD64LE& quotient, std::uint32_t& remainder);
std::uint32_t ShortModLE(CARD64LE A, std::uint32_t B);
void Div10LE(CARD64LE number, CARD64LE& quotient, std::uint32_t& remainder);

}  // namespace Arith64
