// DES and triple DES (EDE, NIST SP 800-67) in ECB and CBC mode, streamed,
// with optional PKCS #7 padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace DES {

inline constexpr std::size_t BlockSize = 8;

struct DESRecord;
struct DESDelete {
    void operator()(DESRecord* p) const noexcept;
};
// Holds the key schedule; wiped when released.
using DEScontext = std::unique_ptr<DESRecord, DESDelete>;

// ECB context. The key length N = key.size() chooses the cipher: N >= 24
// three-key triple DES, 16 <= N < 24 two-key triple DES (K3 = K1), 8 <= N < 16
// single DES. Null for fewer than 8 bytes. Parity bits are ignored.
DEScontext DESopen(bool decrypt, bool fullpadding, std::span<const std::uint8_t> key);
// CBC context; IV must hold at least 8 bytes.
DEScontext DES_CBCopen(bool decrypt, bool fullpadding, std::span<const std::uint8_t> key,
                       std::span<const std::uint8_t> IV);

// Same contract as AES::AESprocess, for either direction.
bool DESEncrypt(const DEScontext& ctx, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& outpos);
// Same contract as AES::AESfinal.
bool DESfinal(DEScontext& ctx, std::span<std::uint8_t> output, std::size_t& outpos);

std::size_t ProcessOutputSize(const DEScontext& ctx, std::size_t inputlength) noexcept;
std::size_t FinalOutputSize(const DEScontext& ctx) noexcept;

}  // namespace DES
