// Decimal and real-number texts in fixed-width fields, and decimal parsing.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "Arith64.h"

namespace Conversions {

// Skips leading blanks, reads decimal digits up to the first other character;
// no digit gives 0, values above 4294967295 saturate.
std::uint32_t StringToCardinal(std::string_view text);

// N right-justified in exactly `places` characters, blank-padded; when N has
// more digits the field is "*" followed by N's last places-1 digits.
std::string CardinalToString(std::uint32_t N, unsigned places);

// N in decimal without padding.
std::string CardinalToStringLJ(std::uint32_t N);

// CardinalToString for a 64-bit value.
std::string Card64ToStringLE(Arith64::CARD64LE N, unsigned places);

// A real number in exactly `places` characters: fixed notation when it fits,
// else mantissa and "E<exp>"; a field of "*" when it cannot be shown.
std::string LongRealToString(double number, unsigned places);

}  // namespace Conversions
