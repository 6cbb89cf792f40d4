// Unpredictable bytes from the operating system; safe from any thread.
#pragma once
#include <cstdint>
#include <span>

namespace platform {

// Fills the whole span from getrandom(); ends the program if the kernel
// cannot deliver, since no secret may ever come from a weaker source.
void RandomBytes(std::span<std::uint8_t> out);

std::uint32_t RandomU32();

// Uniform in [0, bound) without modulo bias; bound 0 gives 0.
std::uint32_t RandomBelow(std::uint32_t bound);

}  // namespace platform
