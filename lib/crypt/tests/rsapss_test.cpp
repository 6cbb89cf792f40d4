// RSASSA-PSS: every case of the Wycheproof SHA-256/MGF1-SHA-256/32-byte-salt
// file, and signatures exchanged both ways with libcrypto for SHA-256/384/512
// on moduli whose bit length is and is not a multiple of eight (the latter
// makes the encoded message one byte shorter than the modulus).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "BigNum.h"
#include "CryptTestSupport.h"
#include "RSAPSS.h"

using namespace cryptest;
using HashAlgs::HashAlgorithm;

namespace {

// Tests RSAPSS against fixed vectors, against libcrypto and with input that has to be refused. The
// vector test needs just a public key, which FromHexBN builds from hex. The other tests take a
// fresh key from OsslRsa, which holds the same key as an EVP_PKEY and as an RSAKeyType, so both
// implementations work on equal numbers. OsslPss is the libcrypto side of that exchange, signing
// or verifying by its last argument.
BigNum::BN FromHexBN(const std::string& s) { return BigNum::BytesBEtoBN(Hex(s)); }

TEST(RsaPss, WycheproofVerification) {
    const auto doc = LoadWycheproof("rsa_pss_2048_sha256_mgf1_32_test.json");
    ASSERT_TRUE(doc.is_object());
    int valid = 0, refused = 0;
    for (const auto& g : doc["testGroups"]) {
        // Verify is told just the hash, so a group with another MGF hash or salt length would be
        // judged under the wrong parameters.
        ASSERT_EQ(g["sha"], "SHA-256");
        ASSERT_EQ(g["mgfSha"], "SHA-256");
        ASSERT_EQ(g["sLen"], 32);
        RSAKeys::RSAKeyType key;
        key.n = FromHexBN(g["publicKey"]["modulus"]);
        key.publicExp = FromHexBN(g["publicKey"]["publicExponent"]);
        for (const auto& t : g["tests"]) {
            const std::string result = t["result"];
            // The comparison with "valid" below would silently count a third verdict as one to
            // refuse.
            ASSERT_NE(result, "acceptable") << "new verdict in the file: decide it here";
            const bool ok = RSAPSS::Verify(HashAlgorithm::sha2_256, Hex(t["msg"].get<std::string>()), key,
                                           Hex(t["sig"].get<std::string>()));
            EXPECT_EQ(ok, result == "valid") << "tcId " << t["tcId"] << " " << t["comment"].get<std::string>();
            ++(ok ? valid : refused);
        }
    }
    // Without these lower bounds an empty or shortened list of groups would pass with hardly a
    // case run.
    EXPECT_GT(valid, 50);
    EXPECT_GT(refused, 40);
}

struct OsslRsa {
    EVP_PKEY* pkey = nullptr;
    RSAKeys::RSAKeyType key;
    // The key size goes through a variadic call that reads a size_t for "RSA", so the parameter
    // has to keep that type.
    explicit OsslRsa(std::size_t bits) {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", bits);
        const std::pair<const char*, BigNum::BN RSAKeys::RSAKeyType::*> fields[] = {
            {OSSL_PKEY_PARAM_RSA_N, &RSAKeys::RSAKeyType::n},
            {OSSL_PKEY_PARAM_RSA_E, &RSAKeys::RSAKeyType::publicExp},
            {OSSL_PKEY_PARAM_RSA_D, &RSAKeys::RSAKeyType::privateExp},
            {OSSL_PKEY_PARAM_RSA_FACTOR1, &RSAKeys::RSAKeyType::p},
            {OSSL_PKEY_PARAM_RSA_FACTOR2, &RSAKeys::RSAKeyType::q},
            {OSSL_PKEY_PARAM_RSA_EXPONENT1, &RSAKeys::RSAKeyType::dp},
            {OSSL_PKEY_PARAM_RSA_EXPONENT2, &RSAKeys::RSAKeyType::dq},
            {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &RSAKeys::RSAKeyType::qinv},
        };
        for (const auto& [name, field] : fields) {
            // A null pointer makes libcrypto allocate the number, which the caller then frees;
            // BN_clear_free also wipes it, as private parts pass through here.
            BIGNUM* v = nullptr;
            EVP_PKEY_get_bn_param(pkey, name, &v);
            Bytes b(static_cast<std::size_t>(BN_num_bytes(v)));
            BN_bn2bin(v, b.data());
            BN_clear_free(v);
            key.*field = BigNum::BytesBEtoBN(b);
        }
    }
    ~OsslRsa() { EVP_PKEY_free(pkey); }
    // A copy would free the same pkey a second time.
    OsslRsa(const OsslRsa&) = delete;
    OsslRsa& operator=(const OsslRsa&) = delete;
};

// libcrypto's PSS with MGF1 of the same hash and a salt of hash length.
bool OsslPss(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& msg, Bytes& sig, bool sign) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The chain stops at the first failure. The padding has to be set before the salt length and
    // the MGF1 hash, which libcrypto accepts for PSS padding only. pctx belongs to ctx and is
    // freed with it.
    bool ok = (sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey) : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, pkey)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
    if (sign) {
        // Capacity on the way in, signature length on the way out: a 2049-bit key leaves 257 bytes
        // after the resize. A failure leaves sig empty.
        std::size_t n = 1024;
        sig.assign(n, 0);
        ok = ok && EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()) == 1;
        sig.resize(ok ? n : 0);
    } else {
        ok = ok && EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

TEST(RsaPss, SignaturesCrossCheckWithLibcrypto) {
    const std::pair<HashAlgorithm, const EVP_MD*> hashes[] = {
        {HashAlgorithm::sha2_256, EVP_sha256()}, {HashAlgorithm::sha2_384, EVP_sha384()},
        {HashAlgorithm::sha2_512, EVP_sha512()}};
    std::mt19937_64 rng(std::random_device{}());
    // PSS encodes into one bit less than the modulus. With 2048 bits that is 2047 bits, or 256
    // bytes, as long as the modulus; with 2049 bits it is 2048 bits, still 256 bytes, beside a
    // modulus of 257.
    for (std::size_t bits : {2048, 2049}) {
        OsslRsa rsa(bits);
        for (const auto& [h, md] : hashes) {
            for (int i = 0; i < 4; ++i) {
                // Lengths run from 0 to 499, so the empty message can occur.
                const Bytes msg = RandomBytes(rng, rng() % 500);
                Bytes ours, theirs;
                ASSERT_TRUE(RSAPSS::Sign(h, msg, rsa.key, ours));
                EXPECT_TRUE(OsslPss(rsa.pkey, md, msg, ours, false)) << bits << " bits";
                ASSERT_TRUE(OsslPss(rsa.pkey, md, msg, theirs, true));
                EXPECT_TRUE(RSAPSS::Verify(h, msg, rsa.key, theirs)) << bits << " bits";
                // A flipped bit anywhere, or another hash, fails.
                Bytes bad = theirs;
                bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                EXPECT_FALSE(RSAPSS::Verify(h, msg, rsa.key, bad));
                // Picks a hash that differs from h: SHA-256 signatures are checked as SHA-384, the
                // other two as SHA-256.
                EXPECT_FALSE(RSAPSS::Verify(h == HashAlgorithm::sha2_256 ? HashAlgorithm::sha2_384 : HashAlgorithm::sha2_256,
                                            msg, rsa.key, theirs));
            }
        }
    }
}

TEST(RsaPss, MalformedInputsAreRefused) {
    OsslRsa rsa(2048);
    const Bytes msg = Str("message");
    Bytes sig;
    ASSERT_TRUE(RSAPSS::Sign(HashAlgorithm::sha2_256, msg, rsa.key, sig));
    Bytes nBytes;
    // The modulus itself has the right length of 256 bytes, but as a number it is just outside the
    // permitted range of 0 to n - 1.
    BigNum::BNtoBytesExact(rsa.key.n, 256, nBytes);
    Bytes shortSig(sig.begin() + 1, sig.end());
    Bytes longSig = sig;
    // A leading zero leaves the number unchanged, so the 257 bytes can be refused for their length
    // alone.
    longSig.insert(longSig.begin(), 0);
    for (const Bytes& s : {shortSig, longSig, nBytes, Bytes{}})
        EXPECT_FALSE(RSAPSS::Verify(HashAlgorithm::sha2_256, msg, rsa.key, s)) << s.size();
    Bytes out;
    EXPECT_FALSE(RSAPSS::Sign(HashAlgorithm::sha1, msg, rsa.key, out));  // not a TLS PSS hash
    // A SHA-256 digest has 32 bytes; 31 must not be signed.
    EXPECT_FALSE(RSAPSS::SignDigest(HashAlgorithm::sha2_256, Bytes(31, 1), rsa.key, out));
}

}  // namespace
