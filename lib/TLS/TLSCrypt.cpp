// The cipher-specific part of record protection.
#include "TLSCrypt.h"

#include "AES.h"
#include "ChaCha20Poly1305.h"
#include "DES.h"
#include "TLSConstTime.h"
#include "Wipe.h"

namespace TLSCrypt {

namespace {

// One row of the property table below; all lengths are in bytes. The GCM rows have ivLength 0
// although their records carry nonce bytes, because those are counted by ExplicitNonceLength
// instead.
struct CipherInfo {
    std::size_t keyLength, blockSize, ivLength, fixedIVLength;
    CipherType type;
    const char* name;
};

// Info uses the enumerator's numeric value as the index, so the rows must stay in the order of
// BulkCipherAlgorithm. For example aes128_cbc has value 3 and finds {16, 16, 16, 0}; an enumerator
// inserted without its row would give every later cipher the lengths of its neighbour.
constexpr CipherInfo kCiphers[] = {
    {0, 1, 0, 0, CipherType::streamcipher, "nocipher"},
    {16, 1, 0, 0, CipherType::streamcipher, "rc4_128"},
    {24, 8, 8, 0, CipherType::blockcipher, "tripledes_cbc"},
    {16, 16, 16, 0, CipherType::blockcipher, "aes128_cbc"},
    {32, 16, 16, 0, CipherType::blockcipher, "aes256_cbc"},
    {16, 16, 0, 4, CipherType::AEADcipher, "aes128_gcm"},
    {32, 16, 0, 4, CipherType::AEADcipher, "aes256_gcm"},
    {32, 1, 0, 12, CipherType::AEADcipher, "chacha20_poly1305"},
};

// Null for a value past the end of the table. The length getters turn that into neutral defaults,
// while SetRule refuses the cipher.
const CipherInfo* Info(BulkCipherAlgorithm c) noexcept {
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(kCiphers) ? &kCiphers[i] : nullptr;
}

// Opens a new cipher context for each call, so chaining starts from the given iv and nothing
// carries over to the next record, unlike RC4.
bool RunCBC(EncrRule& rule, bool decrypt, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data) {
    const std::size_t bs = BlockSize(rule.bulkcipher);
    // With AES, 20 bytes fail here because 20 mod 16 is 4. Empty data passes, and an iv longer
    // than one block is not refused.
    if (data.size() % bs != 0 || iv.size() < bs) return false;
    // rule.key is a fixed 64-byte array with 'z' filler behind the real key, so the span has to be
    // cut to the cipher's own length.
    const std::span<const std::uint8_t> key(rule.key.data(), KeyLength(rule.bulkcipher));
    std::size_t outpos = 0;
    if (rule.bulkcipher == BulkCipherAlgorithm::tripledes_cbc) {
        DES::DEScontext ctx = DES::DES_CBCopen(decrypt, false, key, iv);
        if (!ctx) return false;
        bool ok = DES::DESEncrypt(ctx, data, data, outpos);
        // The final call stands to the left of &&, so it runs even when the step before it failed;
        // the earlier failure still decides the result.
        ok = DES::DESfinal(ctx, data, outpos) && ok;
        return ok && outpos == data.size();
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(8 * key.size());
    AES::AEScontext ctx = AES::AES_CBCopen(decrypt, false, bits, key, iv);
    if (!ctx) return false;
    bool ok = AES::AESprocess(ctx, data, data, outpos);
    ok = AES::AESfinal(ctx, data, outpos) && ok;
    // Every byte must have come back out. A count that differs would mean that the context held
    // back or added a block.
    return ok && outpos == data.size();
}

bool Run(EncrRule& rule, bool decrypt, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data) {
    switch (rule.bulkcipher) {
        case BulkCipherAlgorithm::nocipher: return true;
        // Encrypt serves both directions, since RC4 only XORs with its key stream. The stream
        // moves on with each call, so records must be passed exactly once and in order.
        case BulkCipherAlgorithm::rc4_128: return data.empty() || RC4::Encrypt(rule.rc4, data, data);
        case BulkCipherAlgorithm::tripledes_cbc:
        case BulkCipherAlgorithm::aes128_cbc:
        case BulkCipherAlgorithm::aes256_cbc: return RunCBC(rule, decrypt, iv, data);
        default: return false;
    }
}

}  // namespace

std::size_t KeyLength(BulkCipherAlgorithm c) noexcept {
    const auto* i = Info(c);
    return i ? i->keyLength : 0;
}
std::size_t BlockSize(BulkCipherAlgorithm c) noexcept {
    const auto* i = Info(c);
    // The fallback is 1, not 0, because callers use the result as a divisor.
    return i ? i->blockSize : 1;
}
std::size_t IVLength(BulkCipherAlgorithm c) noexcept {
    const auto* i = Info(c);
    return i ? i->ivLength : 0;
}
std::size_t FixedIVLength(BulkCipherAlgorithm c) noexcept {
    const auto* i = Info(c);
    return i ? i->fixedIVLength : 0;
}
std::size_t ExplicitNonceLength(BulkCipherAlgorithm c) noexcept {
    // Together with the 4 fixed bytes in the table this makes the 12-byte GCM nonce;
    // ChaCha20-Poly1305 has all 12 bytes fixed.
    return c == BulkCipherAlgorithm::aes128_gcm || c == BulkCipherAlgorithm::aes256_gcm ? 8 : 0;
}
CipherType TypeOfCipher(BulkCipherAlgorithm c) noexcept {
    const auto* i = Info(c);
    return i ? i->type : CipherType::streamcipher;
}
void AppendCipherName(BulkCipherAlgorithm c, std::string& message) {
    const auto* i = Info(c);
    message += i ? i->name : "unknown";
}

// Leaves the same state as the constructor. As nocipher is a working rule, DoEncryption on a
// cleared rule returns TRUE and leaves the data in plaintext, so a caller must act on a FALSE from
// SetRule.
void ClearRule(EncrRule& rule) {
    RC4::RC4Close(rule.rc4);
    rule.gcm.reset();
    rule.bulkcipher = BulkCipherAlgorithm::nocipher;
    platform::SecureWipe(rule.key.data(), rule.key.size());
    rule.key.fill('z');
}

// key must not point into rule.key, because ClearRule overwrites that array before the copy.
bool SetRule(EncrRule& rule, BulkCipherAlgorithm cipher, std::span<const std::uint8_t> key) {
    ClearRule(rule);
    if (Info(cipher) == nullptr || key.size() != KeyLength(cipher)) return false;
    if (!key.empty()) std::copy(key.begin(), key.end(), rule.key.begin());
    if (cipher == BulkCipherAlgorithm::rc4_128) {
        rule.rc4 = RC4::RC4Init(0, key);
        if (!rule.rc4) {
            ClearRule(rule);
            return false;
        }
    }
    if (cipher == BulkCipherAlgorithm::aes128_gcm || cipher == BulkCipherAlgorithm::aes256_gcm) {
        rule.gcm = AESGCM::GCMopen(key);
        if (!rule.gcm) {
            ClearRule(rule);
            return false;
        }
    }
    // Set last, so a rule whose RC4 or GCM setup failed never names that cipher.
    rule.bulkcipher = cipher;
    return true;
}

bool SealAEAD(EncrRule& rule, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, AEADTagLength> tag) {
    if (rule.bulkcipher == BulkCipherAlgorithm::chacha20_poly1305)
        return ChaCha20Poly1305::Seal(std::span<const std::uint8_t>(rule.key.data(), ChaCha20Poly1305::KeySize), nonce,
                                      aad, data, data, tag);
    // SetRule opens gcm for the two AES-GCM ciphers only and ClearRule resets it, so a live
    // context is enough to identify them.
    if (rule.gcm) return AESGCM::Seal(rule.gcm, nonce, aad, data, data, tag);
    return false;
}

bool OpenAEAD(EncrRule& rule, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, AEADTagLength> tag) {
    if (rule.bulkcipher == BulkCipherAlgorithm::chacha20_poly1305)
        return ChaCha20Poly1305::Open(std::span<const std::uint8_t>(rule.key.data(), ChaCha20Poly1305::KeySize), nonce,
                                      aad, data, tag, data);
    if (rule.gcm) return AESGCM::Open(rule.gcm, nonce, aad, data, tag, data);
    return false;
}

bool DoEncryption(EncrRule& rule, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data) {
    return Run(rule, false, iv, data);
}

bool DoDecryption(EncrRule& rule, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data) {
    return Run(rule, true, iv, data);
}

// With 16-byte blocks, length 20 gives n = 21, p = 16 - 5 = 11 and a result of 12, for 32 bytes in
// total. Length 31 gives n = 32, p = 16 and a result of 17, for 48 in total.
std::size_t PaddingLength(std::size_t length, std::size_t blockSize) noexcept {
    const std::size_t n = length + 1;
    const std::size_t p = blockSize - (n % blockSize);
    return p + 1;
}

// minTail is the room that must remain in front of the padding. For a 32-byte record and minTail
// 20, p = 11 just fits (11 + 1 + 20 = 32) and p = 12 does not.
std::uint32_t CheckPadding(std::span<const std::uint8_t> rec, std::size_t minTail, std::size_t& padTotal) noexcept {
    using namespace TLSConstTime;
    padTotal = 0;
    const std::size_t len = rec.size();
    if (len == 0) return 0;
    const std::uint32_t p = rec[len - 1];
    // p + 1 + minTail must fit; len is public, p is not.
    std::uint32_t good = IsLessOrEqual(p + 1 + static_cast<std::uint32_t>(minTail), static_cast<std::uint32_t>(len));
    // Look at the last 256 bytes (or all there are), whatever p says.
    const std::size_t scan = len < 256 ? len : 256;
    // p + 1 is at most 256, so this window covers the longest possible padding. With p = 3 the
    // mask inPad is set for i = 1 to 4, and one differing byte there clears good; bytes further in
    // are read but ignored. If p + 1 exceeds the record, good is already zero and scan keeps the
    // reads inside it.
    for (std::size_t i = 1; i <= scan; ++i) {
        const std::uint32_t inPad = IsLessOrEqual(static_cast<std::uint32_t>(i), p + 1);
        const std::uint32_t differs = ~IsEqual(rec[len - i], p);
        good &= ~(inPad & differs);
    }
    // Chosen by mask, because a branch on good would reveal through timing whether the padding was
    // valid.
    padTotal = Select(good, p + 1, 0);
    return good;
}

}  // namespace TLSCrypt
