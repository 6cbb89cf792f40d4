// Constant-time helpers: masks, selection and comparison for every decision
// that depends on a secret (padding, MACs, pre-master secrets, EC scalars).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace TLSConstTime {

// Hides a value from the optimiser so that mask arithmetic is not turned
// back into a branch.
template <typename T>
inline T ValueBarrier(T x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(x));
#endif
    return x;
}

// All ones when x is zero, else zero.
inline std::uint32_t IsZero(std::uint32_t x) noexcept {
    x = ValueBarrier(x);
    return static_cast<std::uint32_t>(0) - ((~x & (x - 1)) >> 31);
}

inline std::uint64_t IsZero64(std::uint64_t x) noexcept {
    x = ValueBarrier(x);
    return static_cast<std::uint64_t>(0) - ((~x & (x - 1)) >> 63);
}

// All ones when a == b.
inline std::uint32_t IsEqual(std::uint32_t a, std::uint32_t b) noexcept { return IsZero(a ^ b); }

// All ones when a < b (unsigned).
inline std::uint32_t IsLess(std::uint32_t a, std::uint32_t b) noexcept {
    a = ValueBarrier(a);
    // Borrow of a - b, computed without a comparison.
    const std::uint32_t borrow = (a ^ ((a ^ b) | ((a - b) ^ b))) >> 31;
    return static_cast<std::uint32_t>(0) - borrow;
}

inline std::uint32_t IsLessOrEqual(std::uint32_t a, std::uint32_t b) noexcept {
    return ~IsLess(b, a);
}

// Mask from a 0/1 value.
inline std::uint32_t FromBit(std::uint32_t bit) noexcept {
    return static_cast<std::uint32_t>(0) - (ValueBarrier(bit) & 1u);
}

// mask ? a : b, for a mask that is all ones or all zeros.
inline std::uint32_t Select(std::uint32_t mask, std::uint32_t a, std::uint32_t b) noexcept {
    return (a & mask) | (b & ~mask);
}

inline std::uint8_t Select8(std::uint32_t mask, std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint8_t>(Select(mask, a, b));
}

inline std::uint64_t Select64(std::uint64_t mask, std::uint64_t a, std::uint64_t b) noexcept {
    return (a & mask) | (b & ~mask);
}

// All ones when the two equal-length byte ranges are equal; time depends
// only on the length.
inline std::uint32_t EqualBytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
    return IsZero(diff);
}

inline std::uint32_t EqualBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.size() != b.size()) return 0;
    return EqualBytes(a.data(), b.data(), a.size());
}

// dst := mask ? src : dst, byte for byte.
inline void ConditionalCopy(std::uint32_t mask, std::uint8_t* dst, const std::uint8_t* src,
                            std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = Select8(mask, src[i], dst[i]);
}

}  // namespace TLSConstTime
