// Base64 text of RFC 4648 (standard alphabet, "=" padding): whole texts and
// texts that arrive line by line.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Base64 {

// Value 0..63 of a Base64 character, 0xFF for any other character.
std::uint8_t DecodeChar(char c) noexcept;

// The bytes of data as one unbroken Base64 text in result, followed by a NUL
// if room remains. When result holds fewer than 4*ceil(N/3) characters only
// the whole 3-byte groups that fit are encoded. Returns the number of
// characters written, NUL not counted.
std::size_t Encode(std::span<const std::uint8_t> data, std::span<char> result);
std::string Encode(std::span<const std::uint8_t> data);

// Decodes a whole Base64 text: characters outside the alphabet are skipped,
// decoding ends at "=", NUL or the end of data. Writes at most result.size()
// bytes (then a zero byte if room remains) and returns the count written; a
// result too small for the text gives a short count.
std::uint32_t Decode(std::string_view data, std::span<std::uint8_t> result);
std::vector<std::uint8_t> Decode(std::string_view data);

// Decodes one piece (one PEM line) of a longer text and appends its bytes at
// result[pos], pos advancing. Characters that do not complete a 4-character
// group are kept in excess for the next call (clear excess before the
// first). Returns the number of bytes added. Never writes past result.
std::uint32_t DecodePart(std::string_view data, std::string& excess,
                         std::span<std::uint8_t> result, std::size_t& pos);

}  // namespace Base64
