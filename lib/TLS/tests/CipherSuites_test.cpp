// The cipher-suite table, key-block sizes, and every supported suite
// carrying records between two record layers once its keys are committed.
#include "TLSCipherSuites.h"

#include <gtest/gtest.h>

#include "TLSKeyExchange.h"
#include "TLSPRF.h"
#include "TLSTestUtil.h"

using namespace TLSCipherSuites;
using TLSKeyExchange::KeyExchangeAlgorithm;
using tlstest::ToHex;

namespace {

TEST(CipherSuites, CodesNamesAndAcceptance) {
    // Lookup and acceptance differ: CodeToCipherSuite finds 0x00,0x3B in the table, while
    // AcceptCipherSuite answers TLS_NULL_WITH_NULL_NULL for the same bytes.
    EXPECT_EQ(AcceptCipherSuite(0x00, 0x3B), CipherSuite::TLS_NULL_WITH_NULL_NULL) << "listed, not supported";
    EXPECT_EQ(CodeToCipherSuite(0x00, 0x3B), CipherSuite::TLS_RSA_WITH_NULL_SHA256);
    EXPECT_EQ(AcceptCipherSuite(0xC0, 0x2D), CipherSuite::TLS_NULL_WITH_NULL_NULL) << "not in the table";
    EXPECT_EQ(AcceptCipherSuite(0xC0, 0x2F), CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256);
    EXPECT_EQ(AcceptCipherSuite(0xCC, 0xA8), CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256);
    // TLS_NULL_WITH_NULL_NULL doubles as the refusal value, so offering 0x00,0x00 gives the same
    // answer as a code that was turned down.
    EXPECT_EQ(AcceptCipherSuite(0x00, 0x00), CipherSuite::TLS_NULL_WITH_NULL_NULL);
    EXPECT_EQ(AcceptCipherSuite(0xC0, 0x14), CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA);
    EXPECT_EQ(AcceptCipherSuite(0x00, 0x2F), CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA);
    EXPECT_EQ(AcceptCipherSuite(0x00, 0x6D), CipherSuite::TLS_DH_anon_WITH_AES_256_CBC_SHA256);
    EXPECT_EQ(NameOfSuite(CipherSuite::TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA), "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA");
    std::string name;
    NameOfSuite(CipherSuite::TLS_RSA_WITH_RC4_128_MD5, name);
    EXPECT_EQ(name, "TLS_RSA_WITH_RC4_128_MD5");
    std::uint8_t c1 = 0, c2 = 0;
    CipherSuiteToCode(CipherSuite::TLS_ECDH_anon_WITH_NULL_SHA, c1, c2);
    EXPECT_EQ(c1, 0xC0);
    EXPECT_EQ(c2, 0x15);
    // Every row's code maps back to the row.
    for (std::size_t i = 1; i < SuiteCount; ++i) {
        // Enumerator values serve as row indexes here. The round trip also catches two rows
        // sharing a code, since the lookup can return only one of them.
        const auto s = static_cast<CipherSuite>(i);
        CipherSuiteToCode(s, c1, c2);
        EXPECT_EQ(CodeToCipherSuite(c1, c2), s) << NameOfSuite(s);
    }
    EXPECT_FALSE(DisableRestoreSession());
}

TEST(CipherSuites, OfferListIsTheSupportedRowsInTableOrder) {
    // Sized for the whole table so that any number of supported rows fits. The array starts
    // uninitialised, so only the first n entries may be read.
    std::array<CipherSuite, SuiteCount> list;
    const std::size_t n = SupportedSuites(list);
    ASSERT_EQ(n, 36u);
    std::string codes;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c1, c2;
        CipherSuiteToCode(list[i], c1, c2);
        codes += ToHex(std::array<std::uint8_t, 2>{c1, c2});
    }
    // Each code adds four hex digits, so 36 suites give 144. Comparing one joined string pins
    // order as well as membership: moving a row in the table changes this result.
    EXPECT_EQ(codes,
              "00040005000a002f0035003c003d006d0016003300390067006bc015c017c018c019c010c012c013c014"
              "009c009d009e009fc02bc02cc02fc030cca8cca9ccaac023c024c027c028");
}

TEST(CipherSuites, KeyBlockSizesAndKeyExchange) {
    // The block holds a MAC key and a cipher key for each side: 2 * (20 + 16) = 72 here, and 2 *
    // (32 + 32) = 128 for the next suite. CBC suites add no IV, so 3DES with SHA is 2 * (20 + 24)
    // = 88.
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA), 72u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_DHE_RSA_WITH_AES_256_CBC_SHA256), 128u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_RSA_WITH_3DES_EDE_CBC_SHA), 88u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA), 40u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_RSA_WITH_RC4_128_MD5), 64u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_NULL_WITH_NULL_NULL), 0u);
    // AEAD: no MAC keys, a 4-byte (GCM) or 12-byte (ChaCha20) fixed IV per side.
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256), 40u);
    // 2 * (32 + 4) = 72; the ChaCha20 suite below gives 2 * (32 + 12) = 88.
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_RSA_WITH_AES_256_GCM_SHA384), 72u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256), 88u);
    EXPECT_EQ(KeyBlockSize(CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384), 160u);
    // The PRF follows the hash in the suite name, for AEAD and CBC alike: SHA384 suites need
    // tls_prf_384.
    EXPECT_EQ(PRFOf(CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384), TLSPRF::PRFAlgorithm::tls_prf_384);
    EXPECT_EQ(PRFOf(CipherSuite::TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384), TLSPRF::PRFAlgorithm::tls_prf_384);
    EXPECT_EQ(PRFOf(CipherSuite::TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256), TLSPRF::PRFAlgorithm::tls_prf_sha256);
    EXPECT_EQ(PRFOf(CipherSuite::TLS_RSA_WITH_AES_256_CBC_SHA256), TLSPRF::PRFAlgorithm::tls_prf_sha256);

    // Ephemeral and anonymous exchanges need the server to send its public value in a message of
    // its own. With plain RSA the client encrypts to the certificate key, so nothing extra is
    // sent.
    EXPECT_TRUE(ServerKeyExchangeNeeded(CipherSuite::TLS_DH_anon_WITH_AES_256_CBC_SHA256));
    EXPECT_TRUE(ServerKeyExchangeNeeded(CipherSuite::TLS_DHE_RSA_WITH_AES_128_CBC_SHA));
    EXPECT_TRUE(ServerKeyExchangeNeeded(CipherSuite::TLS_ECDH_anon_WITH_AES_128_CBC_SHA));
    EXPECT_TRUE(ServerKeyExchangeNeeded(CipherSuite::TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA));
    EXPECT_FALSE(ServerKeyExchangeNeeded(CipherSuite::TLS_RSA_WITH_AES_128_CBC_SHA));
    EXPECT_EQ(ChosenKX(CipherSuite::TLS_ECDHE_RSA_WITH_NULL_SHA), KeyExchangeAlgorithm::ECDHE_RSA);
    EXPECT_EQ(ChosenKX(CipherSuite::TLS_RSA_WITH_RC4_128_SHA), KeyExchangeAlgorithm::RSA);
    EXPECT_TRUE(TLSKeyExchange::IsEllipticKX(KeyExchangeAlgorithm::ECDH_anon));
    EXPECT_TRUE(TLSKeyExchange::IsEllipticKX(KeyExchangeAlgorithm::ECDHE_RSA));
    EXPECT_FALSE(TLSKeyExchange::IsEllipticKX(KeyExchangeAlgorithm::DHE_RSA));
    EXPECT_TRUE(TLSKeyExchange::IsAnonymousKX(KeyExchangeAlgorithm::DH_anon));
    EXPECT_FALSE(TLSKeyExchange::IsAnonymousKX(KeyExchangeAlgorithm::RSA));
}

// The parameter is a table row index, which the test casts to CipherSuite.
class SuiteRoundTrip : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SuiteRoundTrip, CommittedKeysCarryRecordsBothWays) {
    const auto suite = static_cast<CipherSuite>(GetParam());
    tlstest::SocketPair sp;
    std::span<std::uint8_t> b1, b2;
    TLSRecord::RLState client = TLSRecord::TLSRecordInit(sp.a, false, b1, nullptr);
    TLSRecord::RLState server = TLSRecord::TLSRecordInit(sp.b, true, b2, nullptr);
    // A record that never arrives should end in a failed read, not a hung test run.
    TLSRecord::SetTimeout(client, 5000);
    TLSRecord::SetTimeout(server, 5000);
    std::array<std::uint8_t, 48> master{};
    std::array<std::uint8_t, 32> cr{}, sr{};
    master.fill(0x11);
    cr.fill(0x22);
    sr.fill(0x33);
    std::vector<std::uint8_t> kb(KeyBlockSize(suite));
    // The SHA-256 PRF is used even for SHA384 suites. That is enough here because both ends take
    // their keys from this same block; only its length has to suit the suite.
    TLSPRF::GenerateKeyBlock(TLSPRF::PRFAlgorithm::tls_prf_sha256, master, sr, cr, kb);
    // A block one byte short must be refused, and the refusal must leave the client able to accept
    // the full block next. The subtraction needs a non-empty block: a suite of size 0 would wrap
    // around.
    EXPECT_FALSE(Commit(client, suite, false, false, std::span<const std::uint8_t>(kb).first(kb.size() - 1)));
    // Each end commits once for either value of the third argument, because the loop below both
    // sends and receives on each end.
    ASSERT_TRUE(Commit(client, suite, false, false, kb));
    ASSERT_TRUE(Commit(client, suite, true, false, kb));
    ASSERT_TRUE(Commit(server, suite, true, false, kb));
    ASSERT_TRUE(Commit(server, suite, false, false, kb));
    // Lengths are 1, 51 and 101 bytes, none a multiple of an 8 or 16 byte cipher block. Going past
    // one record matters because the implicit sequence number feeds the MAC or AEAD input, so both
    // ends must advance it in step.
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::uint8_t> msg(static_cast<std::size_t>(1 + 50 * i), static_cast<std::uint8_t>('a' + i));
        // Both ends write before either reads, all on one thread, so the records must be small
        // enough to wait in the socket buffers.
        ASSERT_TRUE(TLSRecord::PutFragment(client, nullptr, TLSRecord::ApplicationDataType, msg));
        ASSERT_TRUE(TLSRecord::PutFragment(server, nullptr, TLSRecord::ApplicationDataType, msg));
        for (const auto* rl : {&server, &client}) {
            TLSRecord::TextType t;
            bool lost = false;
            ASSERT_TRUE(TLSRecord::GetFragment(*rl, nullptr, t, lost)) << NameOfSuite(suite);
            EXPECT_EQ(ToHex(t.Data()), ToHex(msg)) << NameOfSuite(suite);
        }
    }
}

// The upper bound is exclusive, so the last case is row SuiteCount - 1. The start is a literal row
// number: inserting or moving rows near the top of the table changes which suites run.
INSTANTIATE_TEST_SUITE_P(AllSupported, SuiteRoundTrip, ::testing::Range<std::size_t>(4, SuiteCount),
                         [](const auto& case_info) {
                             // GoogleTest needs unique case names made of letters, digits and
                             // underscores, so suite names must keep to that form.
                             return std::string(NameOfSuite(static_cast<CipherSuite>(case_info.param)));
                         });

}  // namespace
