// AES-GCM: every Wycheproof case, and the arguments refused, on both code paths.
#include "AESGCM.h"
#include "CryptTestSupport.h"

using namespace cryptest;

namespace {

// The test bodies below never read the parameter themselves; picking the code path is left to the
// base class and the macro on the next line, so each test must open its contexts inside its own
// body.
class AesGcm : public KernelPaths {};
CRYPT_KERNEL_PATHS(AesGcm);

// Every case is decided: valid ones must seal to the vector's cipher text and tag and open
// again; invalid ones (a modified tag, an empty nonce) must not open and leave out untouched.
// The file has no "acceptable" cases.
TEST_P(AesGcm, WycheproofVectors) {
    const nlohmann::json doc = LoadWycheproof("aes_gcm_test.json");
    // Must stop the test here: indexing a null const json by key throws instead of giving an empty
    // list.
    ASSERT_FALSE(doc.is_null()) << "vector file missing";
    int valid = 0, invalid = 0;
    for (const auto& g : doc["testGroups"]) {
        for (const auto& t : g["tests"]) {
            const std::string id = "tcId " + std::to_string(int(t["tcId"]));
            const Bytes key = Hex(std::string(t["key"])), iv = Hex(std::string(t["iv"]));
            const Bytes aad = Hex(std::string(t["aad"])), msg = Hex(std::string(t["msg"]));
            const Bytes ct = Hex(std::string(t["ct"])), tag = Hex(std::string(t["tag"]));
            const std::string result = t["result"];
            ASSERT_NE(result, "acceptable") << id;
            AESGCM::GCMcontext ctx = AESGCM::GCMopen(key);
            ASSERT_TRUE(ctx) << id;
            // The 0xA5 fill is a marker. When Open refuses, out must still hold it, which an
            // output cleared to zero would not.
            Bytes out(ct.size(), 0xA5), sealed(msg.size()), gotTag(AESGCM::TagSize);
            const bool opened = AESGCM::Open(ctx, iv, aad, ct, tag, out);
            // Sealing runs for invalid cases too, but its result is checked there only for an
            // empty nonce. With a modified tag the key, nonce and message are still good, so
            // sealing may well succeed.
            const bool didSeal = AESGCM::Seal(ctx, iv, aad, msg, sealed, gotTag);
            if (result == "valid") {
                ++valid;
                EXPECT_TRUE(opened) << id;
                EXPECT_EQ(ToHex(out), ToHex(msg)) << id;
                EXPECT_TRUE(didSeal) << id;
                EXPECT_EQ(ToHex(sealed), ToHex(ct)) << id;
                // gotTag has TagSize bytes, so a valid vector with a shorter tag would fail here
                // even if Open accepted it.
                EXPECT_EQ(ToHex(gotTag), ToHex(tag)) << id;
            } else {
                ++invalid;
                EXPECT_FALSE(opened) << id;
                EXPECT_EQ(out, Bytes(ct.size(), 0xA5)) << id << ": nothing released";
                if (iv.empty()) {
                    EXPECT_FALSE(didSeal) << id << ": an empty nonce is refused";
                }
            }
        }
    }
    // Compares with the file's own count, so a loop that skips groups or cases cannot pass
    // unnoticed.
    EXPECT_EQ(valid + invalid, int(doc["numberOfTests"]));
}

// In place (out is the input) gives the same as separate buffers, at lengths around the
// kernels' 8- and 16-block steps, for every key size.
TEST_P(AesGcm, InPlaceMatchesSeparateBuffers) {
    std::mt19937_64 rng(7);
    for (std::size_t keyLen : {16u, 24u, 32u}) {
        const Bytes key = RandomBytes(rng, keyLen), nonce = RandomBytes(rng, 12), aad = RandomBytes(rng, 13);
        auto ctx = AESGCM::GCMopen(key);
        ASSERT_TRUE(ctx);
        // With 16-byte blocks, 128 and 256 bytes are exactly 8 and 16 blocks, and their neighbours
        // leave a partial block or fall just short. 4099 is sixteen 256-byte steps plus a 3-byte
        // tail.
        for (std::size_t len : {0u, 1u, 15u, 16u, 127u, 128u, 129u, 255u, 256u, 257u, 4099u}) {
            const Bytes msg = RandomBytes(rng, len);
            Bytes ct(len), tag1(16), buf = msg, tag2(16);
            ASSERT_TRUE(AESGCM::Seal(ctx, nonce, aad, msg, ct, tag1));
            // Input and output are the very same span here. Only this full overlap is accepted;
            // the next test expects a shifted one to be refused.
            ASSERT_TRUE(AESGCM::Seal(ctx, nonce, aad, buf, buf, tag2));
            EXPECT_EQ(buf, ct) << len;
            EXPECT_EQ(tag1, tag2) << len;
            ASSERT_TRUE(AESGCM::Open(ctx, nonce, aad, buf, tag2, buf)) << len;
            EXPECT_EQ(buf, msg) << len;
        }
    }
}

TEST_P(AesGcm, RefusesArgumentsThatDoNotFit) {
    const Bytes key(16, 1), nonce(12, 2), msg(40, 3);
    auto ctx = AESGCM::GCMopen(key);
    ASSERT_TRUE(ctx);
    // 15 and 33 bytes lie one outside the smallest and largest key sizes used above, 16 and 32.
    EXPECT_FALSE(AESGCM::GCMopen(Bytes(15, 1)));
    EXPECT_FALSE(AESGCM::GCMopen(Bytes(33, 1)));
    Bytes big(64, 0);
    // Each row spoils one argument of an otherwise good call. In the overlap row the input is
    // big[0..40) and the output big[1..64); those 63 bytes are long enough for 40, so the overlap
    // alone is the reason to refuse. The field named in is the plain text for Seal and the cipher
    // text for Open.
    struct Case {
        const char* what;
        const AESGCM::GCMcontext* ctx;
        std::span<const std::uint8_t> nonce, in;
        std::span<std::uint8_t> out;
        std::size_t tagLen;
    } cases[] = {
        {"null context", nullptr, nonce, msg, big, 16},
        {"empty nonce", &ctx, {}, msg, big, 16},
        {"short output", &ctx, nonce, msg, std::span(big).first(39), 16},
        {"tag too short", &ctx, nonce, msg, big, 11},
        {"tag too long", &ctx, nonce, msg, big, 17},
        {"output overlaps the input one byte on", &ctx, nonce, std::span<const std::uint8_t>(big).first(40),
         std::span(big).subspan(1), 16},
    };
    // Stands in for the context in the row whose pointer is null, since Seal and Open are called
    // with a reference.
    AESGCM::GCMcontext none;
    for (const Case& c : cases) {
        const AESGCM::GCMcontext& cx = c.ctx ? *c.ctx : none;
        Bytes tag(c.tagLen, 0x5A);
        // The rows share big, so it is copied afresh before each pair of calls and must come out
        // unchanged from both.
        const Bytes before = big;
        EXPECT_FALSE(AESGCM::Seal(cx, c.nonce, {}, c.in, c.out, tag)) << c.what;
        EXPECT_FALSE(AESGCM::Open(cx, c.nonce, {}, c.in, tag, c.out)) << c.what;
        EXPECT_EQ(big, before) << c.what;
        EXPECT_EQ(tag, Bytes(c.tagLen, 0x5A)) << c.what;
    }
    // A 12-byte tag is the truncation of the full one, and opens.
    Bytes ct(40), full(16), shortTag(12), back(40);
    ASSERT_TRUE(AESGCM::Seal(ctx, nonce, {}, msg, ct, full));
    // The size of the tag span selects the tag length. Key, nonce and message are the same as in
    // the call before, so ct is rewritten with the same bytes.
    ASSERT_TRUE(AESGCM::Seal(ctx, nonce, {}, msg, ct, shortTag));
    EXPECT_EQ(Bytes(full.begin(), full.begin() + 12), shortTag);
    EXPECT_TRUE(AESGCM::Open(ctx, nonce, {}, ct, shortTag, back));
    EXPECT_EQ(back, msg);
}

}  // namespace
