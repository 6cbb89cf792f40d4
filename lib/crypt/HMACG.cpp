// HMAC (RFC 2104) over any hash of HashAlgs.
#include "HMACG.h"

#include <algorithm>
#include <cstring>

#include "SHA1.h"
#include "SHA2.h"
#include "Wipe.h"

namespace HMACG {

using HashAlgs::HashCtx;

// The outer hash is keyed once at Init (k_opad absorbed), so Final only adds
// the inner digest.
struct HMACRecord {
    HMACType variant;
    HashCtx inner;
    HashCtx outer;
};

void HMACDelete::operator()(HMACRecord* p) const noexcept {
    // The hash contexts wipe themselves when released.
    std::default_delete<HMACRecord>{}(p);
}

HMAC_context HMAC_Init(HMACType variant, std::span<const std::uint8_t> key) {
    const HashAlgs::HashAlgorithm alg = HMACtype::MACfunction(variant);
    const std::size_t B = HashAlgs::Blocksize(alg);
    if (B == 0) return nullptr;

    std::uint8_t hashedKey[HashAlgs::MaxHashLength];
    std::size_t keylength = key.size();
    HashAlgs::PreprocessKey(alg, key, hashedKey, keylength);
    const std::uint8_t* k = key.size() > B ? hashedKey : key.data();

    std::uint8_t k_ipad[HashAlgs::MaxBlocksize] = {};
    std::uint8_t k_opad[HashAlgs::MaxBlocksize] = {};
    if (keylength != 0) std::memcpy(k_ipad, k, keylength);
    std::memcpy(k_opad, k_ipad, B);
    for (std::size_t i = 0; i < B; ++i) {
        k_ipad[i] ^= 0x36;
        k_opad[i] ^= 0x5C;
    }

    HMAC_context ctx(new HMACRecord{variant, HashAlgs::HashInit(alg), HashAlgs::HashInit(alg)});
    HashAlgs::HashUpdate(ctx->inner, std::span<const std::uint8_t>(k_ipad, B));
    HashAlgs::HashUpdate(ctx->outer, std::span<const std::uint8_t>(k_opad, B));
    platform::SecureWipe(hashedKey, sizeof hashedKey);
    platform::SecureWipe(k_ipad, sizeof k_ipad);
    platform::SecureWipe(k_opad, sizeof k_opad);
    return ctx;
}

void HMAC_Update(const HMAC_context& ctx, std::span<const std::uint8_t> text) {
    if (ctx) HashAlgs::HashUpdate(ctx->inner, text);
}

std::size_t HMAC_Final(HMAC_context& ctx, std::span<std::uint8_t> Digest) {
    if (!ctx) return 0;
    std::uint8_t result[HashAlgs::MaxHashLength];
    const std::size_t L = HashAlgs::HashFinal(ctx->inner, result);
    HashAlgs::HashUpdate(ctx->outer, std::span<const std::uint8_t>(result, L));
    HashAlgs::HashFinal(ctx->outer, result);
    const std::size_t macLength = HMACtype::MACLength(ctx->variant);
    const std::size_t n = Digest.size() < macLength ? Digest.size() : macLength;
    if (n != 0) std::memcpy(Digest.data(), result, n);
    platform::SecureWipe(result, sizeof result);
    ctx.reset();
    return n;
}

std::size_t ComputeHMac(HMACType mt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                        std::span<std::uint8_t> outdata) {
    HMAC_context ctx = HMAC_Init(mt, key);
    HMAC_Update(ctx, data);
    return HMAC_Final(ctx, outdata);
}

namespace {

// The two hashes HMAC_EncryptCBC runs beside the cipher, on their records directly.
struct Sha256Lane {
    using Record = SHA2::SHA2_CTX_RECORD;
    static constexpr std::size_t Length = 32;
    static void Start(Record& r) noexcept { SHA2::Start(r, 8); }
    static void Absorb(Record& r, const std::uint8_t* p, std::size_t n) noexcept { SHA2::Absorb(r, p, n); }
    static void Finish(Record& r, std::uint8_t* out) noexcept { SHA2::Finish(r, out); }
    static bool Stitched(const AES::AEScontext& aes, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         Record& r, std::span<const std::uint8_t> hashData) {
        return AES::CBCEncryptWithSha256(aes, in, out, std::span<std::uint32_t, 8>(r.state), hashData);
    }
};

struct Sha1Lane {
    using Record = SHA1::SHA1_CTX_RECORD;
    static constexpr std::size_t Length = 20;
    static void Start(Record& r) noexcept { SHA1::Start(r); }
    static void Absorb(Record& r, const std::uint8_t* p, std::size_t n) noexcept { SHA1::Absorb(r, p, n); }
    static void Finish(Record& r, std::uint8_t* out) noexcept { SHA1::Finish(r, out); }
    static bool Stitched(const AES::AEScontext& aes, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                         Record& r, std::span<const std::uint8_t> hashData) {
        return AES::CBCEncryptWithSha1(aes, in, out, std::span<std::uint32_t, 5>(r.H), hashData);
    }
};

// Both hashes take 64-byte blocks and count bytes in bytecount, so one body
// serves: key, header, the bytes that complete the header's block, then the
// rest of the text in whole blocks beside the cipher.
template <typename Lane>
std::size_t EncryptCBC(HMACType mt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                       std::span<const std::uint8_t> text, const AES::AEScontext& aes, std::size_t enc,
                       std::span<std::uint8_t> out, std::span<std::uint8_t> mac) {
    constexpr std::size_t B = 64;
    std::uint8_t hashedKey[Lane::Length];
    std::size_t keylength = key.size();
    HashAlgs::PreprocessKey(HMACtype::MACfunction(mt), key, hashedKey, keylength);
    const std::uint8_t* k = key.size() > B ? hashedKey : key.data();
    std::uint8_t pad[B] = {};
    if (keylength != 0) std::memcpy(pad, k, keylength);
    for (auto& b : pad) b ^= 0x36;

    typename Lane::Record inner, outer;
    Lane::Start(inner);
    Lane::Absorb(inner, pad, B);
    Lane::Absorb(inner, head.data(), head.size());
    // Complete the block the header started; from there the hash takes
    // whole blocks of text in step with the cipher, and its last partial
    // block goes to the buffer now, before the cipher may overwrite it.
    const std::size_t used = static_cast<std::size_t>(inner.bytecount % B);
    const std::size_t lead = used == 0 ? 0 : std::min(B - used, text.size());
    Lane::Absorb(inner, text.data(), lead);
    const std::size_t bulk = (text.size() - lead) / B * B;
    const std::size_t tail = text.size() - lead - bulk;
    if (tail != 0) std::memcpy(inner.buffer, text.data() + lead + bulk, tail);
    Lane::Stitched(aes, text.first(enc), out.first(enc), inner, text.subspan(lead, bulk));
    inner.bytecount += bulk + tail;

    std::uint8_t digest[Lane::Length];
    Lane::Finish(inner, digest);
    for (auto& b : pad) b ^= 0x36 ^ 0x5C;
    Lane::Start(outer);
    Lane::Absorb(outer, pad, B);
    Lane::Absorb(outer, digest, sizeof digest);
    Lane::Finish(outer, digest);
    const std::size_t n = std::min(mac.size(), HMACtype::MACLength(mt));
    if (n != 0) std::memcpy(mac.data(), digest, n);

    platform::SecureWipe(hashedKey, sizeof hashedKey);
    platform::SecureWipe(pad, sizeof pad);
    platform::SecureWipe(digest, sizeof digest);
    platform::SecureWipe(&inner, sizeof inner);
    platform::SecureWipe(&outer, sizeof outer);
    return enc;
}

}  // namespace

std::optional<std::size_t> HMAC_EncryptCBC(HMACType mt, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> head, std::span<const std::uint8_t> text,
                                           const AES::AEScontext& aes, std::span<std::uint8_t> out,
                                           std::span<std::uint8_t> mac) {
    using HashAlgs::HashAlgorithm;
    const HashAlgorithm alg = HMACtype::MACfunction(mt);
    if ((alg != HashAlgorithm::sha2_256 && alg != HashAlgorithm::sha1) || !AES::CanEncryptWithHash(aes))
        return std::nullopt;
    // Every reason the kernel could refuse is checked here, before anything is written.
    const std::size_t enc = text.size() - text.size() % AES::BlockSize;
    if (out.size() < enc) return std::nullopt;
    if (enc != 0 && out.data() != text.data() && out.data() < text.data() + enc && text.data() < out.data() + enc)
        return std::nullopt;
    if (alg == HashAlgorithm::sha1) return EncryptCBC<Sha1Lane>(mt, key, head, text, aes, enc, out, mac);
    return EncryptCBC<Sha256Lane>(mt, key, head, text, aes, enc, out, mac);
}

}  // namespace HMACG
