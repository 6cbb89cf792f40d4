// SHA-1 (FIPS 180-4).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "CryptUtil.h"

namespace SHA1 {

inline constexpr std::size_t DigestLength = 20;
inline constexpr std::size_t BlockLength = 64;

struct SHA1_CTX_RECORD {
    std::uint32_t H[5];
    std::uint64_t bytecount;
    std::uint8_t buffer[BlockLength];
};

using SHA1_CTX = CryptUtil::WipedPtr<SHA1_CTX_RECORD>;

SHA1_CTX SHA1Init();
void SHA1Update(const SHA1_CTX& ctx, std::span<const std::uint8_t> data);
// Writes min(20, digest.size()) bytes, wipes and frees the context.
std::size_t SHA1Final(SHA1_CTX& ctx, std::span<std::uint8_t> digest);

void Start(SHA1_CTX_RECORD& r) noexcept;
void Absorb(SHA1_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept;
void Finish(SHA1_CTX_RECORD& r, std::uint8_t out[DigestLength]) noexcept;
// The compression function alone, over nblocks whole blocks: for callers that build the
// padded blocks themselves (the constant-time HMAC finish).
void CompressBlocks(std::uint32_t H[5], const std::uint8_t* p, std::size_t nblocks) noexcept;

}  // namespace SHA1
