// MD5 message digest (RFC 1321).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "CryptUtil.h"

namespace MD5 {

inline constexpr std::size_t DigestLength = 16;
inline constexpr std::size_t BlockLength = 64;

struct MD5_CTX_RECORD {
    std::uint32_t state[4];
    std::uint64_t bytecount;  // bytes hashed so far
    std::uint8_t buffer[BlockLength];
};

// Owning handle; released (wiped, freed) by MD5Final or when it goes out of scope.
using MD5_CTX = CryptUtil::WipedPtr<MD5_CTX_RECORD>;

MD5_CTX MD5Init();
void MD5Update(const MD5_CTX& ctx, std::span<const std::uint8_t> data);
// Pads, writes min(16, digest.size()) bytes, wipes and frees the context.
// Returns the number of bytes written (0 for a null context).
std::size_t MD5Final(MD5_CTX& ctx, std::span<std::uint8_t> digest);

// The same steps on a record held by value (used by HashAlgs and HMACG).
void Start(MD5_CTX_RECORD& r) noexcept;
void Absorb(MD5_CTX_RECORD& r, const std::uint8_t* data, std::size_t len) noexcept;
void Finish(MD5_CTX_RECORD& r, std::uint8_t out[DigestLength]) noexcept;

}  // namespace MD5
