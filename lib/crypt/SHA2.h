// SHA-224 and SHA-256 (FIPS 180-4).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "CryptUtil.h"

namespace SHA2 {

inline constexpr std::size_t BlockLength = 64;

// The 64 round constants (FIPS 180-4 §4.2.2), shared with the kernel that
// runs SHA-256 beside AES.
alignas(16) extern const std::uint32_t RoundConstants[64];

struct SHA2_CTX_RECORD {
    std::uint32_t state[8];
    std::uint32_t variant;  // digest length in 32-bit words: 7 (SHA-224) or 8 (SHA-256)
    std::uint64_t bytecount;
    std::uint8_t buffer[BlockLength];
};

using SHA2_CTX = CryptUtil::WipedPtr<SHA2_CTX_RECORD>;

SHA2_CTX SHA224Init();
SHA2_CTX SHA256Init();
void SHA2Update(const SHA2_CTX& ctx, std::span<const std::uint8_t> data);
// Writes min(4*variant, digest.size()) bytes, wipes and frees the context.
std::size_t SHA2Final(SHA2_CTX& ctx, std::span<std::uint8_t> digest);

void Start(SHA2_CTX_RECORD& r, std::uint32_t variant) noexcept;
void Absorb(SHA2_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept;
// Writes 4*variant bytes.
void Finish(SHA2_CTX_RECORD& r, std::uint8_t* out) noexcept;
// The compression function alone, over nblocks whole blocks: for callers that build the
// padded blocks themselves (the constant-time HMAC finish).
void CompressBlocks(std::uint32_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept;

}  // namespace SHA2
