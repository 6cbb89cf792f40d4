// The TLS 1.3 key schedule: HKDF-Expand-Label against OpenSSL's TLS13-KDF on
// random inputs, and the secrets of the example handshakes of RFC 8448 (a
// full one and its resumption), byte for byte.
#include "TLS13KeySchedule.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TLSTestUtil.h"
#include "X25519.h"

using namespace TLS13KeySchedule;
using HMACtype::HMACType;
using tlstest::Hex;
using tlstest::ToHex;

namespace {

// Reference for ExpandLabel: runs OpenSSL's TLS13-KDF over the same inputs and returns n bytes. A
// failed derivation comes back as an empty vector, so a caller must ask for at least one byte to
// tell failure from a result.
std::vector<std::uint8_t> OpenSSLExpandLabel(const char* digest, const std::vector<std::uint8_t>& secret,
                                             const std::string& label, const std::vector<std::uint8_t>& context,
                                             std::size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS13-KDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // Expand-only takes the secret as the ready pseudorandom key, as ExpandLabel does; with an
    // extract step in front the two outputs could not agree.
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    // Prefix and label go to OpenSSL as separate parameters. The length 6 given below leaves out
    // the terminating zero, which would otherwise be hashed as part of the label.
    static char prefix[] = "tls13 ";
    // OpenSSL refuses a null pointer even for an empty string.
    static std::uint8_t none = 0;
    // OSSL_PARAM entries keep pointers and do not copy, so mode, prefix, none and the caller's
    // vectors must all stay alive until EVP_KDF_derive returns. The 0 behind the digest name makes
    // OpenSSL measure that string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PREFIX, prefix, 6),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_LABEL, const_cast<char*>(label.data()), label.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_DATA,
                                          context.empty() ? &none : const_cast<std::uint8_t*>(context.data()),
                                          context.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(n);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) out.clear();
    return out;
}

TEST(KeySchedule13, ExpandLabelMatchesOpenSSL) {
    // A fresh seed per run, printed on failure. Putting the printed number here replays the run,
    // as long as the draws below keep their order: context length, secret, context, label, output
    // length.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    const char* labels[] = {"key", "iv", "finished", "traffic upd", "c hs traffic", "res binder", "resumption"};
    for (int i = 0; i < 200; ++i) {
        // Odd cases use SHA-384 with a 48-byte secret, even ones SHA-256 with 32 bytes, so each
        // hash gets 100 of the 200 cases.
        const bool wide = i % 2 == 1;
        const HMACType mac = wide ? HMACType::hmacsha384 : HMACType::hmacsha256;
        // Context lengths run from 0 to 64: the empty context is covered as well as ones longer
        // than either hash.
        std::vector<std::uint8_t> secret(wide ? 48 : 32), context(rng() % 65);
        for (auto& b : secret) b = static_cast<std::uint8_t>(rng());
        for (auto& b : context) b = static_cast<std::uint8_t>(rng());
        const std::string label = labels[rng() % std::size(labels)];
        // Between 1 and 80 bytes, so HKDF has to chain blocks: 80 bytes take three SHA-256 blocks
        // (32 + 32 + 16) or two SHA-384 ones (48 + 32). Zero is left out because an empty
        // reference means failure.
        const std::size_t n = 1 + rng() % 80;
        const auto ours = ExpandLabel(mac, secret, label, context, n);
        const auto ref = OpenSSLExpandLabel(wide ? "SHA384" : "SHA256", secret, label, context, n);
        // Stops on a failure inside OpenSSL, which would otherwise look like a wrong result of
        // ours.
        ASSERT_FALSE(ref.empty());
        ASSERT_EQ(ToHex(ref), ToHex(std::vector<std::uint8_t>(ours.begin(), ours.end())))
            << "seed " << seed << " case " << i << " label " << label;
    }
}

// SHA-384 suites carry 48-byte secrets through every stage.
TEST(KeySchedule13, Sha384StagesAreHashLong) {
    const HMACType mac = HMACType::hmacsha384;
    // The empty second argument means that there is no PSK. HKDF-Extract then runs on a hash
    // length of zeros, 48 here, and still yields a full-length secret.
    const auto early = EarlySecret(mac, {});
    EXPECT_EQ(early.size(), 48u);
    // The 48 bytes of 7 merely fill the place of a key exchange result; this test looks at
    // lengths, not at values.
    EXPECT_EQ(NextStage(mac, early, std::vector<std::uint8_t>(48, 7)).size(), 48u);
    EXPECT_EQ(DeriveSecret(mac, early, "c e traffic", EmptyHash(mac)).size(), 48u);
}

// Takes a span so that arrays, vectors and the library's secret types can all be printed by one
// helper.
std::string HexOf(std::span<const std::uint8_t> b) { return ToHex(b.data(), b.size()); }

// RFC 8448 §3, "Simple 1-RTT Handshake" (SHA-256, TLS_AES_128_GCM_SHA256):
// from the two X25519 key pairs and the transcript hashes the RFC's traces
// imply, every secret, key, IV and the server's Finished.
TEST(KeySchedule13, Rfc8448FullHandshake) {
    const HMACType mac = HMACType::hmacsha256;
    const auto cpriv = Hex("49af42ba7f7994852d713ef2784bcbcaa7911de26adc5642cb634540e7ea5005");
    const auto spriv = Hex("b1580eeadf6dd589b8ef4f2d5652578cc810e9980191ec8d058308cea216a21e");
    std::array<std::uint8_t, 32> cpub{}, spub{}, shared{}, shared2{};
    // The fixed-extent span demands exactly 32 bytes behind the pointer, which the 64 hex digits
    // of each private key supply.
    X25519::PublicKey(std::span<const std::uint8_t, 32>(cpriv.data(), 32), cpub);
    X25519::PublicKey(std::span<const std::uint8_t, 32>(spriv.data(), 32), spub);
    // Public keys and the shared secret are compared before any derivation, so an X25519 error
    // shows up here and not as a wrong secret further down.
    EXPECT_EQ(HexOf(cpub), "99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c");
    EXPECT_EQ(HexOf(spub), "c9828876112095fe66762bdbf7c672e156d6cc253b833df1dd69b1b04e751f0f");
    // Both directions are computed, each private key with the other side's public key, and must
    // meet in the same value. ASSERT, because everything below is built on it.
    ASSERT_TRUE(X25519::Shared(std::span<const std::uint8_t, 32>(cpriv.data(), 32), spub, shared));
    ASSERT_TRUE(X25519::Shared(std::span<const std::uint8_t, 32>(spriv.data(), 32), cpub, shared2));
    EXPECT_EQ(HexOf(shared), "8bd4054fb55b9d63fdfbacf9f04b9f0d35e6d63f537563efd46272900f89492d");
    EXPECT_EQ(HexOf(shared2), HexOf(shared));

    const auto early = EarlySecret(mac, {});
    EXPECT_EQ(HexOf(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
    // This step lies between two stages, and NextStage performs it itself, being handed the early
    // secret and not this value. When this check passes and the next one fails, the fault lies in
    // the extract step or its input.
    EXPECT_EQ(HexOf(DeriveSecret(mac, early, "derived", EmptyHash(mac))),
              "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
    const auto hs = NextStage(mac, early, shared);
    EXPECT_EQ(HexOf(hs), "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");

    // ClientHello..ServerHello
    const auto helloHash = Hex("860c06edc07858ee8e78f0e7428c58edd6b43f2ca3e6e95f02ed063cf0e1cad8");
    // Client and server secrets share the stage and the transcript hash; the label alone separates
    // them.
    const auto chs = DeriveSecret(mac, hs, "c hs traffic", helloHash);
    const auto shs = DeriveSecret(mac, hs, "s hs traffic", helloHash);
    EXPECT_EQ(HexOf(chs), "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
    EXPECT_EQ(HexOf(shs), "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");

    // The secret is a string because two rows fill it from computed values. Key and IV can stay
    // char pointers, as HexOf returns a std::string and the comparison is by content.
    struct KeyCase {
        const char* what;
        std::string secret;
        const char* key;
        const char* iv;
    };
    // The handshake rows continue from the secrets derived above. The application rows start from
    // literal secrets and so test KeysFromSecret on its own.
    const KeyCase keys[] = {
        {"server handshake", HexOf(shs), "3fce516009c21727d0f2e4e86ee403bc", "5d313eb2671276ee13000b30"},
        {"client handshake", HexOf(chs), "dbfaa693d1762c5b666af5d950258d01", "5bd3c71b836e0b76bb73265f"},
        {"server application", "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643",
         "9f02283b6c9c07efc26bb9f2ac92e356", "cf782b88dd83549aadf1e984"},
        {"client application", "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5",
         "17422dda596ed5d9acd890e3c63f5051", "5b78923dee08579033e523d9"},
    };
    for (const KeyCase& k : keys) {
        // AES-128-GCM takes a 16-byte key and a 12-byte IV, hence 32 and 24 hex digits in the
        // table.
        const TrafficKeys t = KeysFromSecret(mac, TLSCrypt::BulkCipherAlgorithm::aes128_gcm, Hex(k.secret));
        EXPECT_EQ(HexOf(t.key), k.key) << k.what;
        EXPECT_EQ(HexOf(t.iv), k.iv) << k.what;
    }

    // ClientHello..CertificateVerify
    const auto finishedHash = Hex("edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed");
    // FinishedData gets the traffic secret itself and expands the HMAC key from it under the label
    // "finished". The server's message therefore needs shs, not chs.
    EXPECT_EQ(HexOf(FinishedData(mac, shs, finishedHash)),
              "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");

    // The last stage has no fresh input, so zeros of the hash length go into the extract, as for
    // an early secret without a PSK.
    const auto master = NextStage(mac, hs, {});
    EXPECT_EQ(HexOf(master), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
    // ClientHello..client Finished
    const auto resumptionMaster =
        DeriveSecret(mac, master, "res master", Hex("209254ae1d6d4f68b2386c964a6ea158395150c137d62fb8f3997376ce434bac"));
    // The resumption test below starts from this same value, which links the two handshakes.
    EXPECT_EQ(HexOf(resumptionMaster), "7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c");
}

// RFC 8448 §4, "Resumed 0-RTT Handshake": the PSK of the ticket from §3
// (nonce 0), the early secret it starts, and the binder of the resumed
// ClientHello, given the hash of that hello up to its binders.
TEST(KeySchedule13, Rfc8448ResumptionBinder) {
    const HMACType mac = HMACType::hmacsha256;
    // The PSK is expanded from the resumption master secret with the ticket's nonce as context,
    // here two zero bytes, so tickets with different nonces give different PSKs.
    const auto psk = ResumptionPSK(mac, Hex("7df235f2031d2a051287d02b0241b0bfdaf86cc856231f2d5aba46c434ec196c"),
                                   Hex("0000"));
    EXPECT_EQ(HexOf(psk), "4ecd0eb6ec3b4d87f5d6028f922ca4c5851a277fd41311c9e62d2c9492e1c4f3");
    // With a PSK in place of the empty input the early secret differs from the 33ad0a1c... of the
    // full handshake.
    const auto early = EarlySecret(mac, psk);
    EXPECT_EQ(HexOf(early), "9b2188e9b2fc6d64d71dc329900e20bb41915000f678aa839cbb797cb7d8332c");
    // The hash of an empty transcript goes in here; the hello enters only through the hash given
    // to FinishedData.
    const auto binderKey = DeriveSecret(mac, early, "res binder", EmptyHash(mac));
    EXPECT_EQ(HexOf(binderKey), "69fe131a3bbad5d63c64eebcc30e395b9d8107726a13d074e389dbc8a4e47256");
    // A binder is computed exactly like a Finished, with the binder key in place of a traffic
    // secret, so the same function serves both.
    EXPECT_EQ(HexOf(FinishedData(mac, binderKey, Hex("63224b2e4573f2d3454ca84b9d009a04f6be9e05711a8396473aefa01e924a14"))),
              "3add4fb2d8fdf822a0ca3cf7678ef5e88dae990141c5924d57bb6fa31b9e5f9d");
}

// Label and context each carry a one-byte length in the HKDF label structure, so neither may
// exceed 255 bytes. This overload fills a caller's buffer and reports refusal by returning false.
TEST(KeySchedule13, RefusesOverlongLabels) {
    std::vector<std::uint8_t> secret(32, 1), out(16);
    // The limit includes the prefix: "tls13 " has 6 bytes, and 6 + 250 = 256 is one too many.
    EXPECT_FALSE(ExpandLabel(HMACType::hmacsha256, secret, std::string(250, 'a'), {}, out));
    // 256 is the first context length that no longer fits; cut to one byte it would read as 0.
    std::vector<std::uint8_t> context(256);
    EXPECT_FALSE(ExpandLabel(HMACType::hmacsha256, secret, "key", context, out));
}

}  // namespace
