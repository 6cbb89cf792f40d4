// Strict UTF-8 decoding, one character at a time, for every place that shows
// outside text: a terminal, a log, a text profile.
#pragma once
#include <cstddef>
#include <string_view>

namespace Utf8 {

// Length of the well-formed character at the front of s and its code point;
// 0 when there is none (empty, broken, overlong, a surrogate, past U+10FFFF).
std::size_t Decode(std::string_view s, char32_t& cp) noexcept;

// C0 and C1 controls and DEL: what may steer a terminal.
constexpr bool IsControl(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace Utf8
