// Bit and memory primitives.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace LowLevel {

// Supplies constexpr bitwise, shift and rotate operations on 32-bit and 8-bit unsigned values,
// plus byte-wise pointer offsets and the declarations for block moves, fills and allocation. The
// inline helpers keep no state and depend only on their arguments. Shift and rotate counts of any
// size give a defined result: shifts run out to 0, while rotates wrap modulo 32.
constexpr std::uint32_t IAND(std::uint32_t a, std::uint32_t b) noexcept { return a & b; }
constexpr std::uint32_t IOR(std::uint32_t a, std::uint32_t b) noexcept { return a | b; }
constexpr std::uint32_t IXOR(std::uint32_t a, std::uint32_t b) noexcept { return a ^ b; }
constexpr std::uint32_t INOT(std::uint32_t a) noexcept { return ~a; }
constexpr std::uint8_t IANDB(std::uint8_t a, std::uint8_t b) noexcept { return a & b; }
constexpr std::uint8_t IORB(std::uint8_t a, std::uint8_t b) noexcept { return a | b; }
constexpr std::uint8_t IXORB(std::uint8_t a, std::uint8_t b) noexcept { return a ^ b; }
// The complement is computed as an int with its upper bits set; the cast keeps the low byte, so
// 0x0F gives 0xF0.
constexpr std::uint8_t INOTB(std::uint8_t a) noexcept { return static_cast<std::uint8_t>(~a); }

// Shifting a 32-bit value by 32 or more is undefined in C++, so such counts are answered with 0.
constexpr std::uint32_t LS(std::uint32_t v, unsigned count) noexcept { return count > 31 ? 0 : v << count; }
constexpr std::uint32_t RS(std::uint32_t v, unsigned count) noexcept { return count > 31 ? 0 : v >> count; }
constexpr std::uint8_t RSB(std::uint8_t v, unsigned count) noexcept {
    return count > 7 ? 0 : static_cast<std::uint8_t>(v >> count);
}
constexpr std::uint32_t ROL(std::uint32_t v, unsigned count) noexcept {
    count &= 31;
    // A count of 0 must not reach the second shift, because v >> 32 is undefined. With count 1,
    // 0x80000001 becomes 2 | 1 = 3.
    return count == 0 ? v : (v << count) | (v >> (32 - count));
}
constexpr std::uint32_t ROR(std::uint32_t v, unsigned count) noexcept {
    count &= 31;
    return count == 0 ? v : (v >> count) | (v << (32 - count));
}
constexpr std::uint16_t HighWord(std::uint32_t v) noexcept { return static_cast<std::uint16_t>(v >> 16); }
constexpr std::uint16_t LowWord(std::uint32_t v) noexcept { return static_cast<std::uint16_t>(v); }

// Reverses the bytes in place.
void SwapIt(std::span<std::uint8_t> bytes) noexcept;

// The offset counts bytes whatever p points to, and it may be negative.
inline void* AddOffset(void* p, std::ptrdiff_t n) noexcept { return static_cast<std::uint8_t*>(p) + n; }
inline const void* AddOffset(const void* p, std::ptrdiff_t n) noexcept {
    return static_cast<const std::uint8_t*>(p) + n;
}

// Both copy correctly when source and destination overlap.
void Copy(const void* source, void* destination, std::size_t count) noexcept;
void CopyUp(const void* source, void* destination, std::size_t count) noexcept;
void BlockFill(void* destination, std::size_t count, std::uint8_t value) noexcept;

// Plain owning allocation: the 64 KiB-segment rule only served 16-bit
// system services, which do not exist here. Amount 0 gives null.
std::unique_ptr<std::uint8_t[]> ALLOCATE64(std::size_t amount);

}  // namespace LowLevel
