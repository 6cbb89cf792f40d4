// EMSA-PSS over the raw RSA operations.
#include "RSAPSS.h"

#include <algorithm>
#include <array>

#include "OSRandom.h"
#include "RSA.h"
#include "Wipe.h"

namespace RSAPSS {

namespace {

using HashAlgs::HashAlgorithm;

// Signs and verifies with RSA-PSS. Signing builds the encoded block from a salted hash and a
// masked data block, then passes it through the private operation; verifying applies the public
// operation, removes the mask, checks the fixed bytes and recomputes the hash from the recovered
// salt. Both directions share the mask and salted-hash helpers, so a change to the layout must be
// made on both sides. The message forms hash first and then call the digest forms, which hold the
// length and key checks.
bool Supported(HashAlgorithm h) {
    return h == HashAlgorithm::sha2_256 || h == HashAlgorithm::sha2_384 || h == HashAlgorithm::sha2_512;
}

// out ^= MGF1(seed), out.size() bytes (RFC 8017 B.2.1).
void XorMask(HashAlgorithm h, std::span<const std::uint8_t> seed, std::span<std::uint8_t> out) {
    const std::size_t hLen = HashAlgs::HashLength(h);
    std::array<std::uint8_t, HashAlgs::MaxHashLength> block{};
    // One hash block is made for each counter value, and the last is cut to fit: 223 bytes with a
    // 32-byte hash take 7 blocks, the seventh giving 31 bytes. XOR undoes itself, so the same call
    // masks and unmasks.
    for (std::uint32_t counter = 0; static_cast<std::size_t>(counter) * hLen < out.size(); ++counter) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                                   static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
        HashAlgs::HashCtx ctx = HashAlgs::HashInit(h);
        HashAlgs::HashUpdate(ctx, seed);
        HashAlgs::HashUpdate(ctx, c);
        HashAlgs::HashFinal(ctx, block);
        const std::size_t off = counter * hLen, n = std::min(hLen, out.size() - off);
        for (std::size_t i = 0; i < n; ++i) out[off + i] ^= block[i];
    }
}

// H = Hash(00 x 8 || mHash || salt)
void SaltedHash(HashAlgorithm h, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t> out) {
    static constexpr std::uint8_t zeros[8] = {};
    HashAlgs::HashCtx ctx = HashAlgs::HashInit(h);
    HashAlgs::HashUpdate(ctx, zeros);
    HashAlgs::HashUpdate(ctx, digest);
    HashAlgs::HashUpdate(ctx, salt);
    HashAlgs::HashFinal(ctx, out);
}

// Gives 0 for an absent or zero modulus; callers stop on that before they compute Nbits(n) - 1,
// which would wrap.
std::size_t ModulusBytes(const RSAKeys::RSAKeyType& key) {
    return key.n && !BigNum::IsZero(key.n) ? BigNum::NbytesNLZ(key.n) : 0;
}

}  // namespace

bool SignDigest(HashAlgorithm hash, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& key,
                Bytes& signature) {
    const std::size_t hLen = HashAlgs::HashLength(hash);
    if (!Supported(hash) || digest.size() != hLen) return false;
    const std::size_t k = ModulusBytes(key);
    if (k == 0) return false;
    // EM is one bit shorter than n, so its value is always below n. For 2048 bits both k and emLen
    // are 256, but for 2049 bits k is 257 and emLen 256, so the two lengths must stay separate.
    const std::size_t emBits = BigNum::Nbits(key.n) - 1;
    const std::size_t emLen = (emBits + 7) / 8;
    if (emLen < 2 * hLen + 2) return false;

    // EM = maskedDB || H || BC, DB = PS || 01 || salt
    BigNum::SecureBytes em(emLen, 0);
    const std::size_t dbLen = emLen - hLen - 1;
    const std::span<std::uint8_t> db(em.data(), dbLen), H(em.data() + dbLen, hLen);
    // The salt is a view of the tail of DB, so the random bytes land in place. H must be computed
    // before XorMask runs, since masking overwrites the plain salt.
    const std::span<std::uint8_t> salt = db.subspan(dbLen - hLen);
    platform::RandomBytes(salt);
    SaltedHash(hash, digest, salt, H);
    db[dbLen - hLen - 1] = 0x01;
    XorMask(hash, H, db);
    // Done after masking, because the mask sets these bits at random. With 2048 bits the shift is
    // 1 and the byte is ANDed with 0x7F.
    db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
    em[emLen - 1] = 0xBC;

    const BigNum::BN m = BigNum::BytesBEtoBN(em);
    const BigNum::BN s = RSA::PrivKeyEncode(m, key);
    if (!s) return false;
    // The caller's buffer is left alone until the private operation has succeeded.
    signature.clear();
    BigNum::BNtoBytesExact(s, static_cast<std::uint32_t>(k), signature);
    return signature.size() == k;
}

bool VerifyDigest(HashAlgorithm hash, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& key,
                  std::span<const std::uint8_t> signature) {
    const std::size_t hLen = HashAlgs::HashLength(hash);
    if (!Supported(hash) || digest.size() != hLen || !key.publicExp) return false;
    const std::size_t k = ModulusBytes(key);
    if (k == 0 || signature.size() != k) return false;
    const BigNum::BN s = BigNum::BytesBEtoBN(signature);
    if (BigNum::Cmp(s, key.n) >= 0) return false;
    const BigNum::BN m = RSA::PubKeyEncode(s, key);
    if (!m) return false;
    const std::size_t emBits = BigNum::Nbits(key.n) - 1;
    const std::size_t emLen = (emBits + 7) / 8;
    if (emLen < 2 * hLen + 2 || BigNum::Nbits(m) > emBits) return false;  // top bits of EM must be clear
    Bytes em;
    BigNum::BNtoBytesExact(m, static_cast<std::uint32_t>(emLen), em);
    if (em.size() != emLen || em[emLen - 1] != 0xBC) return false;

    const std::size_t dbLen = emLen - hLen - 1;
    const std::span<std::uint8_t> db(em.data(), dbLen);
    const std::span<const std::uint8_t> H(em.data() + dbLen, hLen);
    XorMask(hash, H, db);
    // The signer cleared these bits after masking, so unmasking leaves mask bits there that have
    // to be dropped before the zero check.
    db[0] &= static_cast<std::uint8_t>(0xFF >> (8 * emLen - emBits));
    // For SHA-256 and 2048 bits, dbLen is 223 and psLen 190: 190 zero bytes, the 01, then 32 bytes
    // of salt.
    const std::size_t psLen = dbLen - hLen - 1;
    if (!std::all_of(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(psLen), [](std::uint8_t b) { return b == 0; }) ||
        db[psLen] != 0x01)
        return false;
    std::array<std::uint8_t, HashAlgs::MaxHashLength> h2{};
    SaltedHash(hash, digest, db.subspan(psLen + 1), std::span<std::uint8_t>(h2.data(), hLen));
    return std::equal(H.begin(), H.end(), h2.begin());
}

bool Sign(HashAlgorithm hash, std::span<const std::uint8_t> message, const RSAKeys::RSAKeyType& key,
          Bytes& signature) {
    std::array<std::uint8_t, HashAlgs::MaxHashLength> d{};
    // The array fits the longest hash, so only the first n bytes go on; SignDigest insists on the
    // exact digest length.
    const std::size_t n = HashAlgs::HashData(hash, message, d);
    return SignDigest(hash, std::span<const std::uint8_t>(d.data(), n), key, signature);
}

bool Verify(HashAlgorithm hash, std::span<const std::uint8_t> message, const RSAKeys::RSAKeyType& key,
            std::span<const std::uint8_t> signature) {
    std::array<std::uint8_t, HashAlgs::MaxHashLength> d{};
    const std::size_t n = HashAlgs::HashData(hash, message, d);
    return VerifyDigest(hash, std::span<const std::uint8_t>(d.data(), n), key, signature);
}

}  // namespace RSAPSS
