// One interface over every hash of the library, selected by a one-byte code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace HashAlgs {

// Codes are shared with the TLS cipher suites and record layer.
enum class HashAlgorithm : std::uint8_t {
    none = 0,
    md5 = 1,
    sha1 = 2,
    sha2_224 = 3,
    sha2_256 = 4,
    sha2_384 = 5,
    sha2_512 = 6,
};

inline constexpr std::size_t MaxHashLength = 64;
inline constexpr std::size_t MaxBlocksize = 128;

// 0 for none and for codes outside the table.
std::size_t HashLength(HashAlgorithm alg) noexcept;
std::size_t Blocksize(HashAlgorithm alg) noexcept;

struct HashCtxRecord;
struct HashCtxDelete {
    void operator()(HashCtxRecord* p) const noexcept;
};
using HashCtx = std::unique_ptr<HashCtxRecord, HashCtxDelete>;

// A new context. For none it hashes nothing and is valid; for a code outside
// the table it is not valid (HashInitOK false) and does nothing.
HashCtx HashInit(HashAlgorithm alg);
bool HashInitOK(const HashCtx& ctx) noexcept;
HashAlgorithm HashAlg(const HashCtx& ctx) noexcept;
void HashUpdate(const HashCtx& ctx, std::span<const std::uint8_t> data);
// Writes min(HashLength, digest.size()) bytes and frees the context; returns
// the count written.
std::size_t HashFinal(HashCtx& ctx, std::span<std::uint8_t> digest);
// An independent copy of a running context (for a digest of a prefix while
// the hash goes on, as the TLS handshake transcript needs).
HashCtx HashClone(const HashCtx& ctx);

// If keylength > Blocksize(alg): newkey := hash of the first keylength bytes
// of key, keylength := HashLength(alg) (at most newkey.size()). Otherwise
// nothing changes and the caller keeps using key. keylength is clamped to
// key.size().
void PreprocessKey(HashAlgorithm alg, std::span<const std::uint8_t> key,
                   std::span<std::uint8_t> newkey, std::size_t& keylength);

// One whole message: Init, Update, Final. Returns the count written.
std::size_t HashData(HashAlgorithm alg, std::span<const std::uint8_t> data,
                     std::span<std::uint8_t> digest);

}  // namespace HashAlgs
