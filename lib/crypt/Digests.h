// Digests as lower-case hexadecimal text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace Digests {

// Writes the first N bytes of digest (N at most 64, at most digest.size(),
// and cut to the whole bytes that fit in result) as 2N lower-case hex
// characters, high digit first, then a NUL if result has room. Returns the
// number of characters written, NUL not counted.
std::size_t DigestToString(std::size_t N, std::span<const std::uint8_t> digest,
                           std::span<char> result);

// The whole digest (at most 64 bytes) as text.
std::string DigestToString(std::span<const std::uint8_t> digest);

}  // namespace Digests
