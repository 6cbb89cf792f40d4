// HMAC (RFC 2104) over any hash of HashAlgs.
#include "HMACG.h"

#include <algorithm>
#include <cstring>

#include "SHA1.h"
#include "SHA2.h"
#include "SHA512.h"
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

namespace {

// Masks from comparisons, hidden from the optimiser so that they stay arithmetic.
inline std::uint64_t Barrier(std::uint64_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    asm("" : "+r"(x));
#endif
    return x;
}
// All ones when a == b, else zero.
inline std::uint64_t MaskEqual(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t x = Barrier(a ^ b);
    return std::uint64_t{0} - ((~x & (x - 1)) >> 63);
}
// All ones when a < b, for values below 2^63.
inline std::uint64_t MaskLess(std::uint64_t a, std::uint64_t b) noexcept {
    return std::uint64_t{0} - (Barrier(a - b) >> 63);
}

// The hashes the constant-time finish serves: block and length-field sizes, the chaining
// state as an array of words (StateWords of them, the first Words make the digest).
struct Sha1CT {
    using Record = SHA1::SHA1_CTX_RECORD;
    using Word = std::uint32_t;
    static constexpr std::size_t Block = 64, LengthField = 8, StateWords = 5, Words = 5, Length = 20;
    static void Start(Record& r) noexcept { SHA1::Start(r); }
    static void Absorb(Record& r, const std::uint8_t* p, std::size_t n) noexcept { SHA1::Absorb(r, p, n); }
    static void Finish(Record& r, std::uint8_t* out) noexcept { SHA1::Finish(r, out); }
    static Word* State(Record& r) noexcept { return r.H; }
    static void Compress(Word* st, const std::uint8_t* p) noexcept { SHA1::CompressBlocks(st, p, 1); }
};

struct Sha256CT {
    using Record = SHA2::SHA2_CTX_RECORD;
    using Word = std::uint32_t;
    static constexpr std::size_t Block = 64, LengthField = 8, StateWords = 8, Words = 8, Length = 32;
    static void Start(Record& r) noexcept { SHA2::Start(r, 8); }
    static void Absorb(Record& r, const std::uint8_t* p, std::size_t n) noexcept { SHA2::Absorb(r, p, n); }
    static void Finish(Record& r, std::uint8_t* out) noexcept { SHA2::Finish(r, out); }
    static Word* State(Record& r) noexcept { return r.state; }
    static void Compress(Word* st, const std::uint8_t* p) noexcept { SHA2::CompressBlocks(st, p, 1); }
};

struct Sha384CT {
    using Record = SHA512::SHA512_CTX_RECORD;
    using Word = std::uint64_t;
    static constexpr std::size_t Block = 128, LengthField = 16, StateWords = 8, Words = 6, Length = 48;
    static void Start(Record& r) noexcept { SHA512::Start(r, 12); }
    static void Absorb(Record& r, const std::uint8_t* p, std::size_t n) noexcept { SHA512::Absorb(r, p, n); }
    static void Finish(Record& r, std::uint8_t* out) noexcept { SHA512::Finish(r, out); }
    static Word* State(Record& r) noexcept { return r.state; }
    static void Compress(Word* st, const std::uint8_t* p) noexcept { SHA512::CompressBlocks(st, p, 1); }
};

template <typename H>
void ConstTimeHMAC(std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                   std::span<const std::uint8_t> text, std::size_t len, std::size_t minLen,
                   std::uint8_t (&digest)[H::Length]) {
    constexpr std::size_t B = H::Block, LF = H::LengthField;
    using Word = typename H::Word;
    constexpr std::size_t WordBytes = sizeof(Word);
    std::uint8_t hashedKey[HashAlgs::MaxHashLength];
    std::uint8_t pad[B] = {};
    if (key.size() > B) {
        typename H::Record kr;
        H::Start(kr);
        H::Absorb(kr, key.data(), key.size());
        H::Finish(kr, hashedKey);
        std::memcpy(pad, hashedKey, H::Length);
        platform::SecureWipe(&kr, sizeof kr);
    } else if (!key.empty()) {
        std::memcpy(pad, key.data(), key.size());
    }
    for (auto& b : pad) b ^= 0x36;

    // The blocks wholly inside the shortest possible message are the same for every length:
    // they are hashed the ordinary way.
    const std::size_t hl = head.size();
    const std::size_t tMin = hl + minLen, tMax = hl + text.size();
    const std::size_t publicBlocks = tMin / B;
    typename H::Record inner;
    H::Start(inner);
    H::Absorb(inner, pad, B);
    const std::size_t publicBytes = publicBlocks * B;
    H::Absorb(inner, head.data(), std::min(hl, publicBytes));
    if (publicBytes > hl) H::Absorb(inner, text.data(), publicBytes - hl);

    // From there every block up to the last one of the longest message is built byte by byte
    // (data, the 0x80 end mark, zeros, and the bit length in the block that is the last for
    // the secret length), hashed, and its state kept under a mask when it is that last block.
    const std::uint64_t t = hl + len;  // secret
    const std::uint64_t lastBlock = (t + LF) / B;
    const std::uint64_t bits = (B + t) * 8;
    const std::size_t blocks = (tMax + LF) / B + 1;
    Word state[8];
    Word result[8] = {};
    std::memcpy(state, H::State(inner), sizeof(Word) * H::StateWords);
    std::uint8_t block[B];
    for (std::size_t i = publicBlocks; i < blocks; ++i) {
        const std::uint64_t isLast = MaskEqual(i, lastBlock);
        for (std::size_t k = 0; k < B; ++k) {
            const std::size_t j = i * B + k;
            std::uint8_t b = 0;
            if (j < tMax) b = j < hl ? head[j] : text[j - hl];  // public bounds
            b = static_cast<std::uint8_t>((b & MaskLess(j, t)) | (0x80 & MaskEqual(j, t)));
            if (k >= B - 8) b |= static_cast<std::uint8_t>((bits >> (8 * (B - 1 - k))) & isLast);
            block[k] = b;
        }
        H::Compress(state, block);
        for (std::size_t w = 0; w < H::Words; ++w) result[w] |= static_cast<Word>(state[w] & isLast);
    }
    std::uint8_t innerDigest[H::Length];
    for (std::size_t w = 0; w < H::Words; ++w) {
        if constexpr (WordBytes == 4)
            CryptUtil::StoreBE32(innerDigest + 4 * w, static_cast<std::uint32_t>(result[w]));
        else
            CryptUtil::StoreBE64(innerDigest + 8 * w, static_cast<std::uint64_t>(result[w]));
    }

    for (auto& b : pad) b ^= 0x36 ^ 0x5C;
    typename H::Record outer;
    H::Start(outer);
    H::Absorb(outer, pad, B);
    H::Absorb(outer, innerDigest, H::Length);
    H::Finish(outer, digest);

    platform::SecureWipe(hashedKey, sizeof hashedKey);
    platform::SecureWipe(pad, sizeof pad);
    platform::SecureWipe(block, sizeof block);
    platform::SecureWipe(state, sizeof state);
    platform::SecureWipe(result, sizeof result);
    platform::SecureWipe(innerDigest, sizeof innerDigest);
    platform::SecureWipe(&inner, sizeof inner);
    platform::SecureWipe(&outer, sizeof outer);
}

template <typename H>
void ConstTimeInto(std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                   std::span<const std::uint8_t> text, std::size_t len, std::size_t minLen,
                   std::span<std::uint8_t> mac, std::size_t n) {
    std::uint8_t digest[H::Length];
    ConstTimeHMAC<H>(key, head, text, len, minLen, digest);
    if (n != 0) std::memcpy(mac.data(), digest, n);
    platform::SecureWipe(digest, sizeof digest);
}

}  // namespace

bool HMAC_ConstTime(HMACType mt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> head,
                    std::span<const std::uint8_t> text, std::size_t len, std::size_t minLen,
                    std::span<std::uint8_t> mac) {
    using HashAlgs::HashAlgorithm;
    // Only the public bounds are checked: a test of len would be a branch on the secret.
    if (minLen > text.size() || head.size() + text.size() > (std::size_t{1} << 32)) return false;
    const std::size_t n = std::min(mac.size(), HMACtype::MACLength(mt));
    switch (HMACtype::MACfunction(mt)) {
        case HashAlgorithm::sha1: ConstTimeInto<Sha1CT>(key, head, text, len, minLen, mac, n); return true;
        case HashAlgorithm::sha2_256: ConstTimeInto<Sha256CT>(key, head, text, len, minLen, mac, n); return true;
        case HashAlgorithm::sha2_384: ConstTimeInto<Sha384CT>(key, head, text, len, minLen, mac, n); return true;
        default: return false;
    }
}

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
