// HKDF: every Wycheproof case for SHA-256 and SHA-384, the RFC 5869 examples, and OpenSSL's
// HKDF on random inputs, on both code paths (the hashes have processor paths).
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "CryptTestSupport.h"
#include "HKDF.h"

using namespace cryptest;
using HMACtype::HMACType;

namespace {

// Three sources of expected output are held against the HKDF code: vector files, a worked example
// and OpenSSL on random input. The vector and random tests go through Derive, which takes salt,
// input key and info in one call, while the worked example runs Extract and hands its PRK to
// Expand. Results are compared as lower-case hex, so a failure prints readable text. The tests
// share no state of their own, and fixed seeds make the random cases repeat.
class Hkdf : public BothPaths {};
CRYPT_BOTH_PATHS(Hkdf);

// Valid cases must give the vector's key material; the invalid ones ask for more than
// 255 * HashLength bytes and must be refused. The files have no "acceptable" cases.
TEST_P(Hkdf, WycheproofVectors) {
    for (auto [file, mac] : {std::pair{"hkdf_sha256_test.json", HMACType::hmacsha256},
                             std::pair{"hkdf_sha384_test.json", HMACType::hmacsha384}}) {
        // A missing file must fail here, since looping over a null document would run no cases at
        // all.
        const nlohmann::json doc = LoadWycheproof(file);
        ASSERT_FALSE(doc.is_null()) << file << " missing";
        int count = 0;
        for (const auto& g : doc["testGroups"]) {
            for (const auto& t : g["tests"]) {
                ++count;
                const std::string id = std::string(file) + " tcId " + std::to_string(int(t["tcId"]));
                const std::string result = t["result"];
                ASSERT_NE(result, "acceptable") << id;
                // The 0xA5 fill lets a refused call show that it left the output alone.
                Bytes okm(t["size"].get<std::size_t>(), 0xA5);
                const bool ok = HKDF::Derive(mac, Hex(std::string(t["salt"])), Hex(std::string(t["ikm"])),
                                             Hex(std::string(t["info"])), okm);
                if (result == "valid") {
                    EXPECT_TRUE(ok) << id;
                    EXPECT_EQ(ToHex(okm), std::string(t["okm"])) << id;
                } else {
                    EXPECT_FALSE(ok) << id;
                    EXPECT_EQ(okm, Bytes(okm.size(), 0xA5)) << id;
                }
            }
        }
        // Comparing with the file's own total catches groups or tests that the loops missed.
        EXPECT_EQ(count, int(doc["numberOfTests"])) << file;
    }
}

// RFC 5869 A.1 (basic case), through Extract and Expand separately.
TEST_P(Hkdf, Rfc5869TestCase1) {
    const Bytes ikm(22, 0x0b), salt = Hex("000102030405060708090a0b0c"), info = Hex("f0f1f2f3f4f5f6f7f8f9");
    // 42 bytes of output need two SHA-256 rounds of Expand: 32 bytes from the first and 10 from
    // the second.
    Bytes prk(32), okm(42);
    ASSERT_TRUE(HKDF::Extract(HMACType::hmacsha256, salt, ikm, prk));
    EXPECT_EQ(ToHex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    ASSERT_TRUE(HKDF::Expand(HMACType::hmacsha256, prk, info, okm));
    EXPECT_EQ(ToHex(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST_P(Hkdf, MatchesOpenSSL) {
    std::mt19937_64 rng(5);
    for (auto [mac, md] : {std::pair{HMACType::hmacsha256, "SHA256"}, std::pair{HMACType::hmacsha384, "SHA384"}}) {
        for (int i = 0; i < 40; ++i) {
            const Bytes salt = RandomBytes(rng, rng() % 200), ikm = RandomBytes(rng, 1 + rng() % 200);
            const Bytes info = RandomBytes(rng, rng() % 100);
            // For SHA-256 the limit is 255 * 32 = 8160, so len runs from 1 to 8160; for SHA-384 it
            // runs to 12240.
            const std::size_t len = 1 + rng() % (255 * HKDF::HashLength(mac));
            Bytes want(len), got(len);
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
            ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_get_digestbyname(md));
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), int(salt.size()));
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), int(ikm.size()));
            EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), int(info.size()));
            // OpenSSL reads the buffer size from outLen and writes back the length produced.
            std::size_t outLen = len;
            ASSERT_EQ(EVP_PKEY_derive(ctx, want.data(), &outLen), 1);
            EVP_PKEY_CTX_free(ctx);
            ASSERT_TRUE(HKDF::Derive(mac, salt, ikm, info, got));
            EXPECT_EQ(ToHex(got), ToHex(want)) << md << " iteration " << i;
        }
    }
    Bytes out(10);
    EXPECT_FALSE(HKDF::Derive(HMACType::hmacsha1, {}, Bytes(10, 1), {}, out)) << "SHA-1 is not offered";
    // A SHA-256 PRK must have at least 32 bytes, so 31 is one too few.
    EXPECT_FALSE(HKDF::Expand(HMACType::hmacsha256, Bytes(31, 1), {}, out)) << "short PRK";
}

}  // namespace
