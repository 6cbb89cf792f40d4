// HMAC (RFC 2104) over any hash of HashAlgs.
#include "HMACG.h"

#include <cstring>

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

}  // namespace HMACG
