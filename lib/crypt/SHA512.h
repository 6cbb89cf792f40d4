// SHA-384 and SHA-512 (FIPS 180-4).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "CryptUtil.h"

namespace SHA512 {

inline constexpr std::size_t BlockLength = 128;

struct SHA512_CTX_RECORD {
    std::uint64_t state[8];
    std::uint32_t variant;  // digest length in 32-bit words: 12 (SHA-384) or 16 (SHA-512)
    std::uint64_t bytecountLow, bytecountHigh;  // 128-bit byte count
    std::uint8_t buffer[BlockLength];
};

using SHA512_CTX = CryptUtil::WipedPtr<SHA512_CTX_RECORD>;

SHA512_CTX SHA384Init();
SHA512_CTX SHA512Init();
void SHA512Update(const SHA512_CTX& ctx, std::span<const std::uint8_t> data);
// Writes min(4*variant, digest.size()) bytes, wipes and frees the context.
std::size_t SHA512Final(SHA512_CTX& ctx, std::span<std::uint8_t> digest);

void Start(SHA512_CTX_RECORD& r, std::uint32_t variant) noexcept;
void Absorb(SHA512_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept;
// Writes 4*variant bytes.
void Finish(SHA512_CTX_RECORD& r, std::uint8_t* out) noexcept;
// The compression function alone, over nblocks whole blocks: for callers that build the
// padded blocks themselves (the constant-time HMAC finish).
void CompressBlocks(std::uint64_t state[8], const std::uint8_t* p, std::size_t nblocks) noexcept;

}  // namespace SHA512
