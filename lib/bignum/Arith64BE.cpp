// High-word-first 64-bit values.
#include "Arith64BE.h"

namespace Arith64BE {

// The two types declare their words in opposite order, so the initializer names each word
// explicitly to keep high as high.
CARD64BE ToBE(Arith64::CARD64LE val) { return CARD64BE{val.high, val.low}; }

Arith64::CARD64LE FromBE(CARD64BE val) { return Arith64::CARD64LE{val.low, val.high}; }

void Div10BE(CARD64BE number, CARD64BE& quotient, std::uint32_t& remainder) {
    Arith64::CARD64LE q;
    Arith64::Div10LE(FromBE(number), q, remainder);
    quotient = ToBE(q);
}

}  // namespace Arith64BE
