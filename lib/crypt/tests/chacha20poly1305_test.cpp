// ChaCha20-Poly1305: every Wycheproof case, the RFC 8439 examples of the two parts, and the
// arguments refused, on both code paths.
#include "ChaCha20Poly1305.h"
#include "CryptTestSupport.h"

using namespace cryptest;

namespace {

class ChaChaPoly : public KernelPaths {};
CRYPT_KERNEL_PATHS(ChaChaPoly);

// Valid cases must seal to the vector's cipher text and tag and open again. Invalid ones are
// modified tags (must not open, out untouched) and nonces other than 12 bytes (refused both
// ways). The file has no "acceptable" cases.
TEST_P(ChaChaPoly, WycheproofVectors) {
    const nlohmann::json doc = LoadWycheproof("chacha20_poly1305_test.json");
    ASSERT_FALSE(doc.is_null()) << "vector file missing";
    int count = 0;
    for (const auto& g : doc["testGroups"]) {
        for (const auto& t : g["tests"]) {
            ++count;
            const std::string id = "tcId " + std::to_string(int(t["tcId"]));
            const Bytes key = Hex(std::string(t["key"])), iv = Hex(std::string(t["iv"]));
            const Bytes aad = Hex(std::string(t["aad"])), msg = Hex(std::string(t["msg"]));
            const Bytes ct = Hex(std::string(t["ct"]));
            Bytes tag = Hex(std::string(t["tag"]));
            const std::string result = t["result"];
            ASSERT_NE(result, "acceptable") << id;
            // The wrong-nonce cases carry no tag; any tag must be refused with such a nonce.
            if (iv.size() != 12) tag.resize(16);
            ASSERT_EQ(tag.size(), 16u) << id;
            Bytes out(ct.size(), 0xA5), sealed(msg.size()), gotTag(16);
            const bool opened = ChaCha20Poly1305::Open(key, iv, aad, ct, std::span<const std::uint8_t, 16>(tag), out);
            const bool didSeal = ChaCha20Poly1305::Seal(key, iv, aad, msg, sealed, std::span<std::uint8_t, 16>(gotTag));
            if (result == "valid") {
                EXPECT_TRUE(opened) << id;
                EXPECT_EQ(ToHex(out), ToHex(msg)) << id;
                EXPECT_TRUE(didSeal) << id;
                EXPECT_EQ(ToHex(sealed), ToHex(ct)) << id;
                EXPECT_EQ(ToHex(gotTag), ToHex(tag)) << id;
            } else {
                EXPECT_FALSE(opened) << id;
                EXPECT_EQ(out, Bytes(ct.size(), 0xA5)) << id << ": nothing released";
                if (iv.size() != 12) {
                    EXPECT_FALSE(didSeal) << id << ": only 12-byte nonces";
                }
            }
        }
    }
    EXPECT_EQ(count, int(doc["numberOfTests"]));
}

// RFC 8439 2.4.2 (the cipher from counter 1, across two blocks) and 2.5.2 (Poly1305).
TEST_P(ChaChaPoly, Rfc8439Examples) {
    Bytes key(32);
    for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
    const Bytes nonce = Hex("000000000000004a00000000");
    const Bytes text = Str("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                           "future, sunscreen would be it.");
    Bytes out(text.size());
    ASSERT_TRUE(ChaCha20::Xor(key, nonce, 1, text, out));
    EXPECT_EQ(ToHex(out),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab"
              "8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e"
              "42874d");
    const Bytes polyKey = Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    Bytes tag(16);
    ASSERT_TRUE(Poly1305::Mac(polyKey, Str("Cryptographic Forum Research Group"), std::span<std::uint8_t, 16>(tag)));
    EXPECT_EQ(ToHex(tag), "a8061dc1305136c6c22b8baf0c0127a9");
}

// Lengths around the 4-, 8- and 16-block kernels: each block of the stream must be the one
// block-at-a-time computation gives (ChaCha20::Xor from its own counter).
TEST_P(ChaChaPoly, EveryBlockHasItsCounter) {
    std::mt19937_64 rng(11);
    const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12);
    const Bytes zeros(64 * 40, 0);
    Bytes stream(zeros.size());
    ASSERT_TRUE(ChaCha20::Xor(key, nonce, 7, zeros, stream));
    for (std::size_t b = 0; b < 40; ++b) {
        Bytes one(64);
        ASSERT_TRUE(ChaCha20::Xor(key, nonce, std::uint32_t(7 + b), std::span(zeros).first(64), one));
        EXPECT_EQ(ToHex(one), ToHex(std::span(stream).subspan(64 * b, 64))) << "block " << b;
    }
}

TEST_P(ChaChaPoly, RefusesArgumentsThatDoNotFit) {
    const Bytes key(32, 1), nonce(12, 2), msg(100, 3);
    Bytes out(200, 0), tag(16, 0);
    const Bytes before = out;
    auto tagSpan = std::span<std::uint8_t, 16>(tag);
    EXPECT_FALSE(ChaCha20Poly1305::Seal(Bytes(31, 1), nonce, {}, msg, out, tagSpan)) << "short key";
    EXPECT_FALSE(ChaCha20Poly1305::Seal(key, Bytes(8, 2), {}, msg, out, tagSpan)) << "8-byte nonce";
    EXPECT_FALSE(ChaCha20Poly1305::Seal(key, nonce, {}, msg, std::span(out).first(99), tagSpan)) << "short out";
    EXPECT_FALSE(ChaCha20Poly1305::Seal(key, nonce, {}, std::span(out).first(100), std::span(out).subspan(3), tagSpan))
        << "overlap";
    EXPECT_EQ(out, before);
    EXPECT_EQ(tag, Bytes(16, 0));
    // The 32-bit block counter may run up to its last value, never wrap.
    EXPECT_TRUE(ChaCha20::Xor(key, nonce, 0xFFFFFFFF, std::span(msg).first(64), out));
    EXPECT_FALSE(ChaCha20::Xor(key, nonce, 0xFFFFFFFF, std::span(msg).first(65), out));
    EXPECT_FALSE(Poly1305::Mac(Bytes(16, 1), msg, tagSpan));
}

}  // namespace
