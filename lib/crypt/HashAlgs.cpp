// One interface over every hash of the library, selected by a one-byte code.
#include "HashAlgs.h"

#include <cstring>

#include "MD5.h"
#include "SHA1.h"
#include "SHA2.h"
#include "SHA512.h"
#include "Wipe.h"

namespace HashAlgs {

// Runs the hash that a code selects behind one heap-allocated context. HashInit stores the code
// and starts the matching state, and HashUpdate and HashFinal switch on the stored code to reach
// that same state. HashFinal ends the context and nulls the caller's pointer, so later updates do
// nothing and a second final returns 0. HashData chains the three for a whole message, and
// PreprocessKey uses it to shorten long HMAC keys.
struct HashCtxRecord {
    HashAlgorithm alg;
    bool valid;
    // One state is live at a time, and alg says which. SHA-224 shares a member with SHA-256, and
    // SHA-384 with SHA-512, so each pair is told apart by alg when the digest length is needed.
    union {
        MD5::MD5_CTX_RECORD md5ctx;
        SHA1::SHA1_CTX_RECORD algctx1;
        SHA2::SHA2_CTX_RECORD algctx256;
        SHA512::SHA512_CTX_RECORD algctx512;
    };
};

void HashCtxDelete::operator()(HashCtxRecord* p) const noexcept {
    CryptUtil::WipeDelete<HashCtxRecord>{}(p);
}

std::size_t HashLength(HashAlgorithm alg) noexcept {
    switch (alg) {
        case HashAlgorithm::md5: return 16;
        case HashAlgorithm::sha1: return 20;
        case HashAlgorithm::sha2_224: return 28;
        case HashAlgorithm::sha2_256: return 32;
        case HashAlgorithm::sha2_384: return 48;
        case HashAlgorithm::sha2_512: return 64;
        default: return 0;
    }
}

// HMAC_Init takes a 0 from here as the sign that there is no hash to key, and returns null.
std::size_t Blocksize(HashAlgorithm alg) noexcept {
    switch (alg) {
        case HashAlgorithm::md5:
        case HashAlgorithm::sha1:
        case HashAlgorithm::sha2_224:
        case HashAlgorithm::sha2_256: return 64;
        case HashAlgorithm::sha2_384:
        case HashAlgorithm::sha2_512: return 128;
        default: return 0;
    }
}

HashCtx HashInit(HashAlgorithm alg) {
    HashCtx ctx(new HashCtxRecord());
    ctx->alg = alg;
    ctx->valid = true;
    switch (alg) {
        case HashAlgorithm::none: break;
        case HashAlgorithm::md5: MD5::Start(ctx->md5ctx); break;
        case HashAlgorithm::sha1: SHA1::Start(ctx->algctx1); break;
        case HashAlgorithm::sha2_224: SHA2::Start(ctx->algctx256, 7); break;
        case HashAlgorithm::sha2_256: SHA2::Start(ctx->algctx256, 8); break;
        case HashAlgorithm::sha2_384: SHA512::Start(ctx->algctx512, 12); break;
        case HashAlgorithm::sha2_512: SHA512::Start(ctx->algctx512, 16); break;
        default: ctx->valid = false; break;
    }
    return ctx;
}

bool HashInitOK(const HashCtx& ctx) noexcept { return ctx && ctx->valid; }

HashAlgorithm HashAlg(const HashCtx& ctx) noexcept { return ctx ? ctx->alg : HashAlgorithm::none; }

void HashUpdate(const HashCtx& ctx, std::span<const std::uint8_t> data) {
    // Empty input stops here, so Absorb is not handed the null pointer an empty span may carry.
    if (!HashInitOK(ctx) || data.empty()) return;
    switch (ctx->alg) {
        case HashAlgorithm::md5: MD5::Absorb(ctx->md5ctx, data.data(), data.size()); break;
        case HashAlgorithm::sha1: SHA1::Absorb(ctx->algctx1, data.data(), data.size()); break;
        case HashAlgorithm::sha2_224:
        case HashAlgorithm::sha2_256: SHA2::Absorb(ctx->algctx256, data.data(), data.size()); break;
        case HashAlgorithm::sha2_384:
        case HashAlgorithm::sha2_512: SHA512::Absorb(ctx->algctx512, data.data(), data.size()); break;
        default: break;
    }
}

std::size_t HashFinal(HashCtx& ctx, std::span<std::uint8_t> digest) {
    if (!ctx) return 0;
    std::size_t n = 0;
    if (ctx->valid) {
        // Finish takes no length, so the whole digest lands here first and a shorter span gets its
        // leading bytes: 12 bytes of room with SHA-256 receive the first 12 of 32. For none
        // nothing fills the buffer, and the length of 0 keeps it from being copied out.
        std::uint8_t out[MaxHashLength];
        switch (ctx->alg) {
            case HashAlgorithm::md5: MD5::Finish(ctx->md5ctx, out); break;
            case HashAlgorithm::sha1: SHA1::Finish(ctx->algctx1, out); break;
            case HashAlgorithm::sha2_224:
            case HashAlgorithm::sha2_256: SHA2::Finish(ctx->algctx256, out); break;
            case HashAlgorithm::sha2_384:
            case HashAlgorithm::sha2_512: SHA512::Finish(ctx->algctx512, out); break;
            default: break;
        }
        std::size_t len = HashLength(ctx->alg);
        n = digest.size() < len ? digest.size() : len;
        if (n != 0) std::memcpy(digest.data(), out, n);
        platform::SecureWipe(out, sizeof out);
    }
    ctx.reset();
    return n;
}

HashCtx HashClone(const HashCtx& ctx) {
    if (!ctx) return nullptr;
    // Copies the running state with its code and validity, so finishing the copy leaves the
    // original open for more updates.
    HashCtx copy(new HashCtxRecord(*ctx));
    return copy;
}

void PreprocessKey(HashAlgorithm alg, std::span<const std::uint8_t> key, std::span<std::uint8_t> newkey,
                   std::size_t& keylength) {
    // The clamp must come first, since key.first() below requires a count within the span.
    if (keylength > key.size()) keylength = key.size();
    // A key of exactly one block is kept: with SHA-256, 64 bytes stay as they are and 65 become a
    // 32-byte hash. For none the block size is 0, so a non-empty key ends with keylength 0.
    if (keylength <= Blocksize(alg)) return;
    keylength = HashData(alg, key.first(keylength), newkey);
}

std::size_t HashData(HashAlgorithm alg, std::span<const std::uint8_t> data, std::span<std::uint8_t> digest) {
    HashCtx ctx = HashInit(alg);
    HashUpdate(ctx, data);
    return HashFinal(ctx, digest);
}

}  // namespace HashAlgs
