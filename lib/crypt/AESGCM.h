// AES in Galois/Counter Mode (NIST SP 800-38D), one-shot seal and open with a detached tag.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace AESGCM {

inline constexpr std::size_t TagSize = 16;
// Shortest tag accepted (SP 800-38D 5.2.1.2 without the short-tag appendix).
inline constexpr std::size_t MinTagSize = 12;

struct GCMRecord;
struct GCMDelete {
    void operator()(GCMRecord* p) const noexcept;
};
// Holds the expanded key and the powers of the hash key; wiped when released. One context
// serves any number of messages, one call at a time (the portable path streams through an
// AES context of its own).
using GCMcontext = std::unique_ptr<GCMRecord, GCMDelete>;

// key of 16, 24 or 32 bytes (AES-128/192/256); null otherwise. The code path (AES-NI with
// carry-less multiplication, their 512-bit forms, or portable) is chosen here.
GCMcontext GCMopen(std::span<const std::uint8_t> key);

// Enciphers plaintext into out (plaintext.size() bytes) and writes the tag (tag.size() bytes,
// MinTagSize..TagSize). nonce: any non-zero length (12 bytes is the fast, usual case).
// out may be plaintext itself, no other overlap. False, nothing written, when an argument
// does not fit (null context, empty nonce, short out, tag size, overlap).
bool Seal(const GCMcontext& ctx, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out, std::span<std::uint8_t> tag);

// Checks the tag (in time independent of where it differs) and only then deciphers
// ciphertext into out. False when the tag does not match (out untouched) or an argument does
// not fit as for Seal.
bool Open(const GCMcontext& ctx, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag, std::span<std::uint8_t> out);

}  // namespace AESGCM
