// HKDF (RFC 5869) over HMAC-SHA-256 and HMAC-SHA-384.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "HMACtype.h"

namespace HKDF {

// The hashes offered: hmacsha256 and hmacsha384 (their full-length MAC types).
// HashLength: 32 or 48; 0 for any other type.
std::size_t HashLength(HMACtype::HMACType mac) noexcept;

// PRK = HMAC(salt, ikm), written to prk (HashLength bytes). An empty salt stands for
// HashLength zero bytes (RFC 5869 2.2). False, nothing written, for another MAC type or a
// prk shorter than HashLength.
bool Extract(HMACtype::HMACType mac, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
             std::span<std::uint8_t> prk);

// Fills okm from prk and info (RFC 5869 2.3). False, nothing written, for another MAC type,
// a prk shorter than HashLength, or okm longer than 255 * HashLength.
bool Expand(HMACtype::HMACType mac, std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
            std::span<std::uint8_t> okm);

// Extract then Expand.
bool Derive(HMACtype::HMACType mac, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
            std::span<const std::uint8_t> info, std::span<std::uint8_t> okm);

}  // namespace HKDF
