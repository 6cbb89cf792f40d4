// HMAC (RFC 2104) over any hash of HashAlgs.
#include "HMACG.h"

#include <algorithm>
#include <cstring>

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

std::optional<std::size_t> HMAC_EncryptCBC(HMACType mt, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> head, std::span<const std::uint8_t> text,
                                           const AES::AEScontext& aes, std::span<std::uint8_t> out,
                                           std::span<std::uint8_t> mac) {
    using HashAlgs::HashAlgorithm;
    if (HMACtype::MACfunction(mt) != HashAlgorithm::sha2_256 || !AES::CanEncryptWithSha256(aes)) return std::nullopt;
    const std::size_t enc = text.size() - text.size() % AES::BlockSize;
    if (out.size() < enc) return std::nullopt;
    if (enc != 0 && out.data() != text.data() && out.data() < text.data() + enc && text.data() < out.data() + enc)
        return std::nullopt;

    constexpr std::size_t B = SHA2::BlockLength;
    std::uint8_t hashedKey[32];
    std::size_t keylength = key.size();
    HashAlgs::PreprocessKey(HashAlgorithm::sha2_256, key, hashedKey, keylength);
    const std::uint8_t* k = key.size() > B ? hashedKey : key.data();
    std::uint8_t pad[B] = {};
    if (keylength != 0) std::memcpy(pad, k, keylength);
    for (auto& b : pad) b ^= 0x36;

    SHA2::SHA2_CTX_RECORD inner, outer;
    SHA2::Start(inner, 8);
    SHA2::Absorb(inner, pad, B);
    SHA2::Absorb(inner, head.data(), head.size());
    // Complete the block the header started; from there the hash takes
    // whole blocks of text in step with the cipher, and its last partial
    // block goes to the buffer now, before the cipher may overwrite it.
    const std::size_t used = static_cast<std::size_t>(inner.bytecount % B);
    const std::size_t lead = used == 0 ? 0 : std::min(B - used, text.size());
    SHA2::Absorb(inner, text.data(), lead);
    const std::size_t bulk = (text.size() - lead) / B * B;
    const std::size_t tail = text.size() - lead - bulk;
    if (tail != 0) std::memcpy(inner.buffer, text.data() + lead + bulk, tail);
    const bool ok = AES::CBCEncryptWithSha256(aes, text.first(enc), out.first(enc), std::span<std::uint32_t, 8>(inner.state),
                                              text.subspan(lead, bulk));
    inner.bytecount += bulk + tail;

    std::uint8_t digest[32];
    SHA2::Finish(inner, digest);
    for (auto& b : pad) b ^= 0x36 ^ 0x5C;
    SHA2::Start(outer, 8);
    SHA2::Absorb(outer, pad, B);
    SHA2::Absorb(outer, digest, sizeof digest);
    SHA2::Finish(outer, digest);
    const std::size_t n = std::min(mac.size(), HMACtype::MACLength(mt));
    if (n != 0) std::memcpy(mac.data(), digest, n);

    platform::SecureWipe(hashedKey, sizeof hashedKey);
    platform::SecureWipe(pad, sizeof pad);
    platform::SecureWipe(digest, sizeof digest);
    platform::SecureWipe(&inner, sizeof inner);
    platform::SecureWipe(&outer, sizeof outer);
    if (!ok) return std::nullopt;  // not reached: every condition was checked above
    return enc;
}

}  // namespace HMACG
