// X25519 Diffie-Hellman (RFC 7748), in constant time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace X25519 {

inline constexpr std::size_t KeySize = 32;

// The public value for a 32-byte private key (clamped here, as RFC 7748 5 says): the
// scalar times the base point u = 9.
void PublicKey(std::span<const std::uint8_t, KeySize> privateKey, std::span<std::uint8_t, KeySize> publicKey);

// The shared secret with a peer's public value (any 32 bytes; the top bit is ignored and
// values from p up are taken mod p). False when the result is all zero, which happens only
// for a peer value of small order: the caller must then abort the exchange (RFC 7748 6.1).
// shared is written either way.
bool Shared(std::span<const std::uint8_t, KeySize> privateKey, std::span<const std::uint8_t, KeySize> peerPublic,
            std::span<std::uint8_t, KeySize> shared);

}  // namespace X25519
