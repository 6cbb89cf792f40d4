// 64-bit unsigned values with the high word first, and their conversion to
// and from the low-word-first form.
#pragma once
#include <cstdint>

#include "Arith64.h"

namespace Arith64BE {

struct CARD64BE {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    friend constexpr bool operator==(const CARD64BE&, const CARD64BE&) = default;
};

CARD64BE ToBE(Arith64::CARD64LE val);
Arith64::CARD64LE FromBE(CARD64BE val);

// number = quotient*10 + remainder.
void Div10BE(CARD64BE number, CARD64BE& quotient, std::uint32_t& remainder);

}  // namespace Arith64BE
