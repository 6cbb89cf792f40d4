// The MAC types shared with the TLS record layer and their hash functions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "HashAlgs.h"

namespace HMACtype {

enum class HMACType : std::uint8_t {
    nullhmac = 0,
    hmacmd5 = 1,
    hmacmd5_96 = 2,
    hmacsha1 = 3,
    hmacsha1_96 = 4,
    hmacsha256 = 5,
    hmacsha256_96 = 6,
    hmacsha384 = 7,
    hmacsha384_96 = 8,
    hmacsha512 = 9,
    hmacsha512_96 = 10,
    none = 11,
};

// Appends the type's name ("hmacsha256", ...), or "unknown" for a code
// outside the table.
void AppendHMACName(HMACType mt, std::string& message);

// The hash under the MAC; none for nullhmac, none and unknown codes.
HashAlgs::HashAlgorithm MACfunction(HMACType mt) noexcept;

// Block size B of the HMAC pads (0 when there is no MAC).
std::size_t PadBlocksize(HMACType mt) noexcept;

// Length of the MAC: the full digest, or 12 bytes (96 bits) for the _96
// types; 0 when there is no MAC.
std::size_t MACLength(HMACType mt) noexcept;

}  // namespace HMACtype
