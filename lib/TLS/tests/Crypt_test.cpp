// Constant-time helpers and the cipher-specific record pieces: cipher
// properties, CBC padding rules and the padding check.
#include "TLSConstTime.h"
#include "TLSCrypt.h"

#include <random>

#include <gtest/gtest.h>

using namespace TLSCrypt;
namespace ct = TLSConstTime;

namespace {

// Each helper returns a mask, all ones for true and zero for false, and is held against the plain
// operator on every ordered pair of 49 values: the 9 edges and 40 random words.
TEST(ConstTime, MasksAgreeWithPlainComparisons) {
    // The edges crowd around zero and the top bit, where reading only the sign of a - b misleads:
    // 0 - 0x80000001 wraps to 0x7FFFFFFF, top bit clear, although 0 is the smaller.
    const std::uint32_t edge[] = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF};
    std::mt19937 rng(3);
    std::vector<std::uint32_t> values(std::begin(edge), std::end(edge));
    for (int i = 0; i < 40; ++i) values.push_back(rng());
    for (std::uint32_t a : values) {
        EXPECT_EQ(ct::IsZero(a), a == 0 ? 0xFFFFFFFFu : 0u) << a;
        for (std::uint32_t b : values) {
            EXPECT_EQ(ct::IsEqual(a, b), a == b ? 0xFFFFFFFFu : 0u) << a << " " << b;
            EXPECT_EQ(ct::IsLess(a, b), a < b ? 0xFFFFFFFFu : 0u) << a << " " << b;
            EXPECT_EQ(ct::IsLessOrEqual(a, b), a <= b ? 0xFFFFFFFFu : 0u) << a << " " << b;
            // A full mask picks the first argument and a zero mask the second, so selecting on a <
            // b has to give the minimum.
            EXPECT_EQ(ct::Select(ct::IsLess(a, b), a, b), std::min(a, b));
        }
    }
    EXPECT_EQ(ct::IsZero64(0), ~std::uint64_t{0});
    // Only bit 63 is set, so a test that looked at the low 32 bits alone would wrongly report
    // zero.
    EXPECT_EQ(ct::IsZero64(std::uint64_t{1} << 63), 0u);
    const std::uint8_t x[] = {1, 2, 3}, y[] = {1, 2, 4};
    EXPECT_EQ(ct::EqualBytes(x, x, 3), 0xFFFFFFFFu);
    EXPECT_EQ(ct::EqualBytes(x, y, 3), 0u);
    // The first two bytes agree, so the difference in length alone must make the result zero.
    EXPECT_EQ(ct::EqualBytes(std::span<const std::uint8_t>(x, 3), std::span<const std::uint8_t>(y, 2)), 0u);
    std::uint8_t d[3] = {9, 9, 9};
    ct::ConditionalCopy(0, d, x, 3);
    EXPECT_EQ(d[0], 9);
    ct::ConditionalCopy(0xFFFFFFFF, d, x, 3);
    EXPECT_EQ(d[2], 3);
}

TEST(Crypt, CipherProperties) {
    struct Row {
        BulkCipherAlgorithm c;
        std::size_t key, block, iv, fixed;
        CipherType type;
        const char* name;
    };
    const Row rows[] = {
        {BulkCipherAlgorithm::nocipher, 0, 1, 0, 0, CipherType::streamcipher, "nocipher"},
        {BulkCipherAlgorithm::rc4_128, 16, 1, 0, 0, CipherType::streamcipher, "rc4_128"},
        {BulkCipherAlgorithm::tripledes_cbc, 24, 8, 8, 0, CipherType::blockcipher, "tripledes_cbc"},
        {BulkCipherAlgorithm::aes128_cbc, 16, 16, 16, 0, CipherType::blockcipher, "aes128_cbc"},
        {BulkCipherAlgorithm::aes256_cbc, 32, 16, 16, 0, CipherType::blockcipher, "aes256_cbc"},
        {BulkCipherAlgorithm::aes128_gcm, 16, 16, 0, 4, CipherType::AEADcipher, "aes128_gcm"},
        {BulkCipherAlgorithm::aes256_gcm, 32, 16, 0, 4, CipherType::AEADcipher, "aes256_gcm"},
        {BulkCipherAlgorithm::chacha20_poly1305, 32, 1, 0, 12, CipherType::AEADcipher, "chacha20_poly1305"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(KeyLength(r.c), r.key) << r.name;
        EXPECT_EQ(IVLength(r.c), r.iv) << r.name;
        EXPECT_EQ(FixedIVLength(r.c), r.fixed) << r.name;
        EXPECT_EQ(TypeOfCipher(r.c), r.type) << r.name;
        // The block size of AEAD ciphers is listed in the table but not compared.
        if (r.type != CipherType::AEADcipher) {
            EXPECT_EQ(BlockSize(r.c), r.block) << r.name;
        }
        std::string n;
        AppendCipherName(r.c, n);
        EXPECT_EQ(n, r.name);
    }
    std::string n;
    AppendCipherName(static_cast<BulkCipherAlgorithm>(9), n);
    EXPECT_EQ(n, "unknown");
}

TEST(Crypt, PaddingLengthFollowsTheRecordRule) {
    // 27 + 20 bytes with AES: n = 48, p = 16, 17 bytes of padding.
    EXPECT_EQ(PaddingLength(47, 16), 17u);
    // The result counts the length byte too: 46 + 2 = 48, a whole number of 16-byte blocks.
    EXPECT_EQ(PaddingLength(46, 16), 2u);
    EXPECT_EQ(PaddingLength(31, 16), 17u) << "a full block of padding, never a lone length byte";
    EXPECT_EQ(PaddingLength(0, 8), 8u);
    for (std::size_t len = 0; len < 100; ++len) EXPECT_EQ((len + PaddingLength(len, 16)) % 16, 0u);
}

TEST(Crypt, PaddingCheckAcceptsEveryValidLengthAndNothingElse) {
    // A pad value of p means p + 1 bytes at the end that all hold p; for p = 3 the last four bytes
    // are 3. The largest case takes 256 of 300 bytes and leaves 44, enough for the 20-byte MAC.
    for (std::size_t pad = 0; pad < 256; ++pad) {
        std::vector<std::uint8_t> rec(300, 0x41);
        for (std::size_t i = 0; i <= pad; ++i) rec[rec.size() - 1 - i] = static_cast<std::uint8_t>(pad);
        std::size_t total = 0;
        EXPECT_EQ(CheckPadding(rec, 20, total), 0xFFFFFFFFu) << pad;
        EXPECT_EQ(total, pad + 1);
        // With pad 0 the only padding byte is the length byte itself, so there is no separate byte
        // to spoil.
        if (pad > 0) {
            rec[rec.size() - 1 - pad] ^= 0x80;  // first padding byte wrong
            EXPECT_EQ(CheckPadding(rec, 20, total), 0u) << pad;
            EXPECT_EQ(total, 0u);
        }
    }
    // Padding that leaves no room for the MAC, or longer than the record.
    std::vector<std::uint8_t> shortRec(24, 3);
    std::size_t total = 0;
    // The last byte 3 claims 4 bytes of padding, and 24 - 4 = 20 just fits a 20-byte MAC; one byte
    // more must be refused.
    EXPECT_EQ(CheckPadding(shortRec, 20, total), 0xFFFFFFFFu);
    EXPECT_EQ(CheckPadding(shortRec, 21, total), 0u);
    // A last byte of 9 claims 10 bytes of padding in a record of 4.
    std::vector<std::uint8_t> tiny(4, 9);
    EXPECT_EQ(CheckPadding(tiny, 0, total), 0u);
    EXPECT_EQ(CheckPadding({}, 0, total), 0u);
}

TEST(Crypt, RulesRefuseWrongKeysAndAead) {
    EncrRule r;
    const std::vector<std::uint8_t> k16(16, 1);
    // AES-256 needs 32 key bytes and gets 16. After the refusal the rule must name no cipher and
    // its key must hold the filler 'z'.
    EXPECT_FALSE(SetRule(r, BulkCipherAlgorithm::aes256_cbc, k16));
    EXPECT_EQ(r.bulkcipher, BulkCipherAlgorithm::nocipher);
    EXPECT_EQ(r.key[0], 'z');
    ASSERT_TRUE(SetRule(r, BulkCipherAlgorithm::aes128_cbc, k16));
    std::vector<std::uint8_t> iv(16, 0), data(20, 0);
    EXPECT_FALSE(DoEncryption(r, iv, data)) << "not a whole number of blocks";
    data.resize(32);
    EXPECT_TRUE(DoEncryption(r, iv, data));
    // Decryption takes the same iv, so the first block would come back wrong if encryption had
    // changed it.
    EXPECT_TRUE(DoDecryption(r, iv, data));
    EXPECT_EQ(data, std::vector<std::uint8_t>(32, 0));
    // The rule itself accepts an AEAD cipher; it is DoEncryption that refuses to run with it.
    ASSERT_TRUE(SetRule(r, BulkCipherAlgorithm::aes128_gcm, k16));
    EXPECT_FALSE(DoEncryption(r, iv, data));
    ClearRule(r);
    EXPECT_EQ(r.key[15], 'z');
}

}  // namespace
