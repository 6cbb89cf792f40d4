// RSA for TLS: PKCS #1 v1.5 encryption, the server's constant-time
// pre-master decryption, and EMSA-PKCS1-v1_5 signatures.
#include "TLSRSA.h"

#include <algorithm>
#include <cstring>

#include "BigNum.h"
#include "OSRandom.h"
#include "RSA.h"
#include "TLSConstTime.h"
#include "Wipe.h"

namespace TLSRSA {

namespace {

using HashAlgs::HashAlgorithm;

// DER DigestInfo prefixes of RFC 8017 §9.2, note 1.
constexpr std::uint8_t kMD5[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kSHA1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                  0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSHA256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSHA512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                    0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// An empty span marks a hash without a prefix, and EncodeEMSA turns it into a refusal.
std::span<const std::uint8_t> Prefix(HashAlgorithm h) {
    switch (h) {
        case HashAlgorithm::md5: return kMD5;
        case HashAlgorithm::sha1: return kSHA1;
        case HashAlgorithm::sha2_256: return kSHA256;
        case HashAlgorithm::sha2_512: return kSHA512;
        default: return {};
    }
}

// The null tests come before IsZero looks at the modulus. RSAKeySize covers only n, so the
// public-key operations call this first to be sure of the exponent as well.
bool HasPublic(const RSAKeys::RSAKeyType& key) { return key.n && key.publicExp && !BigNum::IsZero(key.n); }

// c^d mod n as exactly k bytes; FALSE when the RSA module refuses.
bool PrivateOp(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> in, std::size_t k, SecretBytes& out) {
    const BigNum::BN c = BigNum::BytesBEtoBN(in);
    const BigNum::BN m = RSA::PrivKeyEncode(c, key);
    if (!m) return false;
    std::vector<std::uint8_t> tmp;
    // The fixed width keeps leading zero bytes. A valid encryption block starts with 00, and
    // CheckEME finds its fields by position.
    BigNum::BNtoBytesExact(m, static_cast<std::uint32_t>(k), tmp);
    const bool ok = tmp.size() == k;
    if (ok) out.assign(tmp.begin(), tmp.end());
    // tmp holds the raw result of the private operation, so it is wiped whether or not the length
    // was right.
    platform::SecureWipe(std::span<std::uint8_t>(tmp));
    return ok;
}

// Constant-time check of an EME-PKCS1-v1_5 block: all ones when EM is
// 00 02 PS 00 M with at least 8 non-zero PS bytes; msgStart receives the
// offset of M (garbage when the mask is zero).
std::uint32_t CheckEME(std::span<const std::uint8_t> EM, std::size_t& msgStart) {
    using namespace TLSConstTime;
    // EM[0] and EM[1] are read without a length check; both callers have already refused moduli
    // shorter than 11 bytes.
    const std::size_t k = EM.size();
    std::uint32_t good = IsZero(EM[0]) & IsEqual(EM[1], 2);
    std::uint32_t found = 0;
    std::uint32_t zeroAt = 0;
    // The loop visits every byte and never stops early, so its running time does not show where
    // the separator is. Once found is all ones, zeroAt keeps the index of the first zero. With k =
    // 256 and a 48-byte message that is 207, which makes msgStart 208.
    for (std::size_t i = 2; i < k; ++i) {
        const std::uint32_t isZero = IsZero(EM[i]);
        zeroAt = Select(~found & isZero, static_cast<std::uint32_t>(i), zeroAt);
        found |= isZero;
    }
    // Without any zero byte, found stays 0 and clears the verdict.
    good &= found;
    good &= ~IsLess(zeroAt, 10);  // 2 + at least 8 bytes of PS
    msgStart = static_cast<std::size_t>(zeroAt) + 1;
    return good;
}

}  // namespace

// A missing or zero modulus gives 0, which the callers' minimum-length checks then reject.
std::size_t RSAKeySize(const RSAKeys::RSAKeyType& key) {
    if (!key.n) return 0;
    return BigNum::IsZero(key.n) ? 0 : BigNum::NbytesNLZ(key.n);
}

Bytes PKCS1Encrypt(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> message) {
    if (!HasPublic(key)) return {};
    const std::size_t k = RSAKeySize(key);
    // k is tested first because k - 11 is unsigned and would wrap for a tiny modulus.
    if (k < 11 || message.size() > k - 11) return {};
    SecretBytes em(k);
    // The leading zero keeps the block's value below n, whose top byte is not zero.
    em[0] = 0;
    em[1] = 2;
    // At least 8 because of the length check above; k = 256 with a 48-byte message gives 205.
    const std::size_t psLen = k - message.size() - 3;
    platform::RandomBytes(std::span<std::uint8_t>(em.data() + 2, psLen));
    // A zero inside the padding would be taken for the separator and shift the message start, so
    // each zero byte is drawn again until it is non-zero.
    for (std::size_t i = 2; i < 2 + psLen; ++i)
        while (em[i] == 0) platform::RandomBytes(std::span<std::uint8_t>(&em[i], 1));
    em[2 + psLen] = 0;
    std::copy(message.begin(), message.end(), em.begin() + static_cast<std::ptrdiff_t>(3 + psLen));
    const BigNum::BN m = BigNum::BytesBEtoBN(em);
    const BigNum::BN c = RSA::PubKeyEncode(m, key);
    if (!c) return {};
    Bytes out;
    BigNum::BNtoBytesExact(c, static_cast<std::uint32_t>(k), out);
    return out;
}

SecretBytes MakePreMasterSecret(std::uint8_t major, std::uint8_t minor) {
    SecretBytes pm(PreMasterLength);
    // Random data fills bytes 2 to 47 only; the version takes the first two.
    platform::RandomBytes(std::span<std::uint8_t>(pm.data() + 2, PreMasterLength - 2));
    pm[0] = major;
    pm[1] = minor;
    return pm;
}

SecretBytes DecryptPreMasterSecret(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> encrypted,
                                   std::uint8_t client_major, std::uint8_t client_minor) {
    using namespace TLSConstTime;
    // The substitute is drawn first, whatever happens next.
    SecretBytes result = MakePreMasterSecret(client_major, client_minor);
    const std::size_t k = RSAKeySize(key);
    // Length and range faults are visible on the wire anyway; they simply
    // keep the substitute.
    if (k < PreMasterLength + 11 || encrypted.size() != k) return result;
    SecretBytes em;
    if (!PrivateOp(key, encrypted, k, em)) return result;
    std::size_t msgStart = 0;
    std::uint32_t good = CheckEME(em, msgStart);
    // The message must start exactly 48 bytes before the end, at offset 208 for k = 256, so
    // shorter and longer messages both clear the mask.
    good &= IsEqual(static_cast<std::uint32_t>(msgStart), static_cast<std::uint32_t>(k - PreMasterLength));
    // The pointer comes from the public length k and not from msgStart, so the addresses read do
    // not depend on the decrypted data.
    const std::uint8_t* pm = em.data() + (k - PreMasterLength);
    good &= IsEqual(pm[0], client_major) & IsEqual(pm[1], client_minor);
    // Padding, length and version faults have all been merged into one mask. When it is zero, the
    // substitute drawn at the start stays in result.
    ConditionalCopy(good, result.data(), pm, PreMasterLength);
    return result;
}

bool PKCS1Decrypt(const RSAKeys::RSAKeyType& key, std::span<const std::uint8_t> encrypted, SecretBytes& message) {
    const std::size_t k = RSAKeySize(key);
    if (k < 11 || encrypted.size() != k) return false;
    SecretBytes em;
    if (!PrivateOp(key, encrypted, k, em)) return false;
    std::size_t msgStart = 0;
    // msgStart means something only when the mask is set, so this test must come before its use.
    // On failure message is left untouched.
    if (!CheckEME(em, msgStart)) return false;
    message.assign(em.begin() + static_cast<std::ptrdiff_t>(msgStart), em.end());
    return true;
}

bool EncodeEMSA(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest, std::size_t k, Bytes& EM) {
    const auto prefix = Prefix(hash);
    if (prefix.empty() || digest.size() != HashAlgs::HashLength(hash)) return false;
    const std::size_t tLen = prefix.size() + digest.size();
    // The 11 bytes are 00 01, eight FF and the 00 separator. SHA-256 has 19 + 32 = 51 bytes of
    // DigestInfo and so needs k of at least 62.
    if (k < tLen + 11) return false;  // RFC 8017 §9.2 step 3
    // The whole block is filled with FF first and the other fields are written over it, so what
    // remains is the padding. For SHA-256 and k = 256 that is bytes 2 to 203, with the separator
    // at 204.
    EM.assign(k, 0xFF);
    EM[0] = 0x00;
    EM[1] = 0x01;
    EM[k - tLen - 1] = 0x00;
    std::copy(prefix.begin(), prefix.end(), EM.begin() + static_cast<std::ptrdiff_t>(k - tLen));
    std::copy(digest.begin(), digest.end(), EM.begin() + static_cast<std::ptrdiff_t>(k - digest.size()));
    return true;
}

Bytes Sign(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest, const RSAKeys::RSAKeyType& privatekey) {
    const std::size_t k = RSAKeySize(privatekey);
    Bytes em;
    // A key without a modulus gives k = 0 and is refused here, before the private operation.
    if (!EncodeEMSA(hash, digest, k, em)) return {};
    SecretBytes sig;
    if (!PrivateOp(privatekey, em, k, sig)) return {};
    return Bytes(sig.begin(), sig.end());
}

bool CheckSignature(HashAlgs::HashAlgorithm hash, std::span<const std::uint8_t> digest,
                    const RSAKeys::RSAKeyType& publickey, std::span<const std::uint8_t> signature) {
    if (!HasPublic(publickey)) return false;
    const std::size_t k = RSAKeySize(publickey);
    Bytes expected;
    if (!EncodeEMSA(hash, digest, k, expected)) return false;
    if (signature.size() != k) return false;
    const BigNum::BN s = BigNum::BytesBEtoBN(signature);
    // s and s + n give the same power mod n, so without this test one signature could be accepted
    // in a second form.
    if (BigNum::Cmp(s, publickey.n) >= 0) return false;
    const BigNum::BN m = RSA::PubKeyEncode(s, publickey);
    if (!m) return false;
    Bytes recovered;
    BigNum::BNtoBytesExact(m, static_cast<std::uint32_t>(k), recovered);
    // The comparison may stop at the first difference, since signature, digest and public key are
    // not secret.
    return recovered.size() == k && std::equal(recovered.begin(), recovered.end(), expected.begin());
}

}  // namespace TLSRSA
