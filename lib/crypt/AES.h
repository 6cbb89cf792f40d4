// AES block cipher (FIPS 197) in ECB and CBC mode, streamed, with optional
// PKCS #7 padding.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace AES {

inline constexpr std::size_t BlockSize = 16;

struct AESRecord;
struct AESDelete {
    void operator()(AESRecord* p) const noexcept;
};
// Holds the expanded key; wiped when released.
using AEScontext = std::unique_ptr<AESRecord, AESDelete>;

// ECB context. variant is the key length in bits (128, 192, 256); key must
// hold at least variant/8 bytes. Null otherwise.
AEScontext AESopen(bool decrypt, bool fullpadding, std::uint32_t variant,
                   std::span<const std::uint8_t> key);
// CBC context; IV must hold at least 16 bytes (the first 16 are used).
AEScontext AES_CBCopen(bool decrypt, bool fullpadding, std::uint32_t variant,
                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> IV);

// Pushes input through; finished blocks are written at output[outpos] and
// outpos advances. Input and output may be the same bytes
// (input.data() == output.data() + outpos); other overlaps are not allowed.
// When output lacks room for what this call writes (ProcessOutputSize),
// nothing is done and the result is false. A null context does nothing and
// returns false.
bool AESprocess(const AEScontext& ctx, std::span<const std::uint8_t> input,
                std::span<std::uint8_t> output, std::size_t& outpos);

// Finishes (padding), writes what remains and frees the context. A null
// context is accepted (true, nothing written). When output lacks room for
// FinalOutputSize bytes nothing is written, the context is still freed and
// the result is false.
bool AESfinal(AEScontext& ctx, std::span<std::uint8_t> output, std::size_t& outpos);

// Exact number of bytes the next AESprocess with inputlength bytes writes,
// and the most AESfinal writes.
std::size_t ProcessOutputSize(const AEScontext& ctx, std::size_t inputlength) noexcept;
std::size_t FinalOutputSize(const AEScontext& ctx) noexcept;

// CBC encryption stitched with a hash (SHA-256 or SHA-1) for MAC-then-
// encrypt records: the AES-NI rounds of four cipher blocks and the SHA-NI
// rounds of one hash block share each step, so the two serial chains run
// together. True when ctx (AES-128 or AES-256, opened with AES_CBCopen for
// encryption, no partial block pending) can take it on this processor.
bool CanEncryptWithHash(const AEScontext& ctx) noexcept;

// Enciphers in (whole blocks) into out, continuing ctx's chain, and
// compresses the 64-byte blocks of hashData into state (the hash words, as
// after the hash's blocks so far). Hash block j is read before cipher blocks
// 4j..4j+3 are written, so out may be the same bytes as in when hashData
// starts at or after in. False, nothing done, when CanEncryptWithHash is
// false, a length is not whole blocks, out is short, or out overlaps in
// other than exactly.
bool CBCEncryptWithSha256(const AEScontext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                          std::span<std::uint32_t, 8> state, std::span<const std::uint8_t> hashData);
bool CBCEncryptWithSha1(const AEScontext& ctx, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                        std::span<std::uint32_t, 5> state, std::span<const std::uint8_t> hashData);

// For modes built on the cipher in other modules (GCM's counter mode): the
// Nr + 1 round keys, 16 bytes each in AES-NI form, of an ECB encryption
// context on the AES-NI path. Returns Nr; 0, nothing written, when ctx is
// null, decrypts, chains, or takes the portable path.
std::uint32_t EncryptionRoundKeysNi(const AEScontext& ctx, std::span<std::uint8_t, 15 * 16> out) noexcept;

}  // namespace AES
