// Small text and number helpers: ASCII case-insensitive comparison, decimal
// and hexadecimal appending and parsing, byte-order swaps.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace MiscFuncs {

// Equal ignoring the case of ASCII letters.
bool StringMatch(std::string_view a, std::string_view b);

// True when templ is a prefix of str, ASCII letters compared without case.
bool HeadMatch(std::string_view str, std::string_view templ);

// "A".."Z" become "a".."z" in place.
void ToLower(std::string& text);

// N's decimal digits written over text from `position` on (the text grows as
// needed; a gap before `position` is filled with blanks); position advances
// past them.
void ConvertCard(std::uint32_t N, std::string& text, std::size_t& position);

void AppendCard(std::uint32_t N, std::string& text);
// Upper-case hexadecimal without leading zeros ("0" for zero).
void AppendHex(std::uint32_t N, std::string& text);
// Exactly two upper-case hexadecimal digits.
void AppendHex2(std::uint8_t byte, std::string& text);

// Decimal digits from `position` on; position advances past them. No digit
// gives 0; a value above 32 bits saturates at 4294967295.
std::uint32_t GetNum(std::string_view text, std::size_t& position);

// Byte order swaps between network order and the machine's.
constexpr std::uint16_t Swap2(std::uint16_t v) noexcept {
    return static_cast<std::uint16_t>((v >> 8) | (v << 8));
}
constexpr std::uint16_t Swap2K(std::uint16_t v) noexcept { return Swap2(v); }
constexpr std::uint32_t Swap4(std::uint32_t v) noexcept {
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// The first N bytes (at most bytes.size(), and at most capacity/2 where the
// caller's text has a capacity) as upper-case hex pairs, high digit first.
std::string HexEncodeArray(std::span<const std::uint8_t> bytes, std::size_t N,
                           std::size_t capacity = SIZE_MAX);

// Hex digits from the start up to the first other character; only the last
// 8 digits count. No digit gives 0.
std::uint32_t DecodeHex(std::string_view text);

// Pairs of hex digits become bytes, until a non-hex character or until `bytes`
// is full; a lone last digit is a byte of its own value. Returns the count.
std::size_t DecodeHexString(std::string_view text, std::span<std::uint8_t> bytes);
std::vector<std::uint8_t> DecodeHexString(std::string_view text);

}  // namespace MiscFuncs
