// The cipher-specific part of record protection: cipher properties, the
// per-direction encryption rule, CBC padding and the cipher calls.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "AESGCM.h"
#include "RC4.h"

namespace TLSCrypt {

enum class BulkCipherAlgorithm : std::uint8_t {
    nocipher,
    rc4_128,
    tripledes_cbc,
    aes128_cbc,
    aes256_cbc,
    aes128_gcm,
    aes256_gcm,
    chacha20_poly1305,
};

enum class CipherType : std::uint8_t { streamcipher, blockcipher, AEADcipher };

std::size_t KeyLength(BulkCipherAlgorithm c) noexcept;
std::size_t BlockSize(BulkCipherAlgorithm c) noexcept;      // 1 for stream ciphers
std::size_t IVLength(BulkCipherAlgorithm c) noexcept;       // explicit IV per record
std::size_t FixedIVLength(BulkCipherAlgorithm c) noexcept;  // implicit IV from the key block
// Nonce bytes carried in front of each AEAD record: 8 for AES-GCM, 0 for
// ChaCha20-Poly1305 (RFC 7905 derives the whole nonce from the sequence number).
std::size_t ExplicitNonceLength(BulkCipherAlgorithm c) noexcept;
inline constexpr std::size_t AEADTagLength = 16;
CipherType TypeOfCipher(BulkCipherAlgorithm c) noexcept;
void AppendCipherName(BulkCipherAlgorithm c, std::string& message);

inline constexpr std::size_t MaxKeyLength = 64;

// The rule for one direction. RC4 keeps its key stream running from record
// to record for the whole connection (RFC 5246 §6.2.3.1), so the rule owns
// the cipher state as well as the key.
struct EncrRule {
    BulkCipherAlgorithm bulkcipher = BulkCipherAlgorithm::nocipher;
    std::array<std::uint8_t, MaxKeyLength> key{};
    RC4::RC4state rc4;
    AESGCM::GCMcontext gcm;

    EncrRule() { key.fill('z'); }
};

// Wipes the rule: no cipher, key filled with 'z'.
void ClearRule(EncrRule& rule);

// Clears the rule and sets it up for the cipher; key must be KeyLength bytes.
// FALSE (rule left cleared) for a wrong key length or a cipher that cannot run.
bool SetRule(EncrRule& rule, BulkCipherAlgorithm cipher, std::span<const std::uint8_t> key);

// Enciphers or deciphers data in place. CBC ciphers take the record's IV and
// a whole number of blocks and add no padding of their own; RC4 continues
// the rule's key stream; nocipher leaves the data alone. FALSE for an AEAD
// rule or a length that is not a whole number of blocks.
bool DoEncryption(EncrRule& rule, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data);
bool DoDecryption(EncrRule& rule, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data);

// AEAD protection in place: data is enciphered (deciphered) and the 16-byte
// tag written (checked). nonce is the whole per-record nonce (12 bytes).
// FALSE for a rule that is not AEAD or, when opening, a tag that does not
// match (data then untouched).
bool SealAEAD(EncrRule& rule, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, AEADTagLength> tag);
bool OpenAEAD(EncrRule& rule, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, AEADTagLength> tag);

// TLS CBC padding (RFC 5246 §6.2.3.2) as this library writes it: for n =
// length + 1, p = B - (n mod B), which is B when n is a multiple of B; then
// p + 1 bytes of value p. Returns p + 1.
std::size_t PaddingLength(std::size_t length, std::size_t blockSize) noexcept;

// Checks the padding at the end of a deciphered CBC record in time that
// depends only on rec.size(): all ones when the last byte p and the p bytes
// before it are all equal to p and p + 1 + minTail <= rec.size(). padTotal
// receives p + 1 when valid and 0 otherwise.
std::uint32_t CheckPadding(std::span<const std::uint8_t> rec, std::size_t minTail, std::size_t& padTotal) noexcept;

}  // namespace TLSCrypt
