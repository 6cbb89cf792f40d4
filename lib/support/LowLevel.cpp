// Bit and memory primitives.
#include "LowLevel.h"

#include <algorithm>
#include <cstring>

namespace LowLevel {

// Wraps standard byte reversal, moves, fills and allocation; zero-length copies and fills skip the
// C library call, so null pointers are acceptable with a count of 0.
void SwapIt(std::span<std::uint8_t> bytes) noexcept { std::reverse(bytes.begin(), bytes.end()); }

void Copy(const void* source, void* destination, std::size_t count) noexcept {
    if (count != 0) std::memmove(destination, source, count);
}

void CopyUp(const void* source, void* destination, std::size_t count) noexcept {
    if (count != 0) std::memmove(destination, source, count);
}

void BlockFill(void* destination, std::size_t count, std::uint8_t value) noexcept {
    if (count != 0) std::memset(destination, value, count);
}

// make_unique value-initialises the array, so the caller receives and owns zeroed bytes.
std::unique_ptr<std::uint8_t[]> ALLOCATE64(std::size_t amount) {
    if (amount == 0) return nullptr;
    return std::make_unique<std::uint8_t[]>(amount);
}

}  // namespace LowLevel
