// ChaCha20, Poly1305 and their AEAD construction (RFC 8439).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace ChaCha20 {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t NonceSize = 12;

// out = in ^ the key stream from block `counter` on (RFC 8439 2.4). out may be in itself, no
// other overlap. False, nothing written, when key or nonce has the wrong size, out is short,
// or the 32-bit block counter would wrap.
bool Xor(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::uint32_t counter,
         std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace ChaCha20

namespace Poly1305 {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t TagSize = 16;

// The one-time authenticator of msg under a 32-byte key (r || s). Runs in time that depends on
// msg.size() only. False when the key has the wrong size.
bool Mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg, std::span<std::uint8_t, TagSize> tag);

}  // namespace Poly1305

namespace ChaCha20Poly1305 {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t NonceSize = 12;
inline constexpr std::size_t TagSize = 16;

// Enciphers plaintext into out (plaintext.size() bytes) and writes the 16-byte tag. out may be
// plaintext itself, no other overlap. False, nothing written, when key or nonce has the wrong
// size, out is short, or plaintext exceeds the 2^32 - 1 blocks of the counter.
bool Seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
          std::span<std::uint8_t, TagSize> tag);

// Checks the tag (in time independent of where it differs) and only then deciphers into out.
// False when the tag does not match (out untouched) or an argument does not fit as for Seal.
bool Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, TagSize> tag,
          std::span<std::uint8_t> out);

}  // namespace ChaCha20Poly1305
