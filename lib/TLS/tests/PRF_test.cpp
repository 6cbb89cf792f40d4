// The TLS 1.2 PRF and the derivations on it: published vectors and
// OpenSSL's TLS1-PRF KDF on random inputs.
#include "TLSPRF.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TLSTestUtil.h"

using namespace TLSPRF;
using tlstest::Hex;
using tlstest::ToHex;

namespace {

// Checks a pseudorandom function, and the master secret, key block and finished data derived from
// it, by comparing bytes as hex so that a mismatch prints readably. This helper supplies the
// reference: it joins label and seed, runs OpenSSL's KDF and returns n bytes, or an empty vector
// if the derivation fails. Each test sizes its output buffer first, because the buffer's length
// tells the PRF how much to produce. The last test chains the steps, feeding the derived master
// secret into the two later derivations.
std::vector<std::uint8_t> OpenSSLPRF(const char* digest, const std::vector<std::uint8_t>& secret,
                                     const std::string& label, const std::vector<std::uint8_t>& seed, std::size_t n) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    // The label goes in as bare characters with no terminating zero; "key expansion" and a 64-byte
    // seed give 13 + 64 = 77 bytes.
    std::vector<std::uint8_t> labelSeed(label.begin(), label.end());
    labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
    // The parameters hold pointers, not copies, so secret and labelSeed must outlive the derive
    // call. A length of 0 for the digest name makes OpenSSL measure the string itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<std::uint8_t> out(n);
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    if (ok != 1) out.clear();
    return out;
}

// The TLS 1.2 PRF test vectors circulated on the IETF TLS list (SHA-256 and
// SHA-384 variants), label "test label".
TEST(PRF, PublishedSha256Vector) {
    const auto secret = Hex("9b63232436de25e783fae7d5b7c17e88");
    const auto seed = Hex("a0ba9f936cda311827a6f796ffd5198c");
    // 100 bytes are three SHA-256 outputs of 32 and 4 bytes of a fourth, so truncation is covered
    // too.
    std::vector<std::uint8_t> out(100);
    PRF(PRFAlgorithm::tls_prf_sha256, secret, "test label", seed, out);
    EXPECT_EQ(ToHex(out),
              "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa0"
              "22f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66");
}

TEST(PRF, PublishedSha384Vector) {
    const auto secret = Hex("b846dbc402db9ff37a01eacaeaf48aa5");
    const auto seed = Hex("cd665cf6a8447dd6ff8b27555edb7465");
    // Here 148 = 3 * 48 + 4, again ending inside a fourth hash output.
    std::vector<std::uint8_t> out(148);
    PRF(PRFAlgorithm::tls_prf_384, secret, "test label", seed, out);
    EXPECT_EQ(ToHex(out),
              "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb"
              "400fed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90"
              "fa0d31e2dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f");
}

TEST(PRF, MatchesOpenSSLForManyLengths) {
    // A fixed seed makes every run draw the same inputs. Changing a length list or the order of
    // draws shifts all later inputs.
    const unsigned seed = 1234567u;
    std::mt19937 rng(seed);
    auto random = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    };
    // Secrets shorter and longer than the HMAC block (hashed first), outputs
    // that end inside and on hash boundaries.
    const std::size_t secretLens[] = {1, 32, 48, 64, 65, 128, 129, 300};
    // For SHA-256, 32, 128 and 256 end on a boundary and 33 needs one byte of a second block; for
    // SHA-384, 48 is the exact fit.
    const std::size_t outLens[] = {1, 12, 31, 32, 33, 48, 72, 104, 128, 136, 256};
    for (PRFAlgorithm alg : {PRFAlgorithm::tls_prf_sha256, PRFAlgorithm::tls_prf_384}) {
        const char* digest = alg == PRFAlgorithm::tls_prf_sha256 ? "SHA256" : "SHA384";
        for (std::size_t sl : secretLens) {
            for (std::size_t ol : outLens) {
                const auto secret = random(sl);
                const auto s = random(64);
                std::vector<std::uint8_t> ours(ol);
                PRF(alg, secret, "key expansion", s, ours);
                const auto theirs = OpenSSLPRF(digest, secret, "key expansion", s, ol);
                // A failed reference stops the test here instead of showing up as a mismatch.
                ASSERT_FALSE(theirs.empty());
                EXPECT_EQ(ToHex(ours), ToHex(theirs))
                    << digest << " secret " << sl << " out " << ol << " seed " << seed;
            }
        }
    }
}

TEST(PRF, MasterSecretKeyBlockAndFinishedUseTheRightLabelsAndSeedOrder) {
    // Two version bytes and 92 hex digits, that is 46 bytes of aa, make the 48-byte premaster
    // secret.
    const auto pre = Hex("0303" + std::string(92, 'a'));
    std::array<std::uint8_t, 32> cr, sr;
    for (int i = 0; i < 32; ++i) {
        // The randoms run 00 to 1f and 80 to 9f, so swapping them changes every derived value.
        cr[i] = static_cast<std::uint8_t>(i);
        sr[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    std::array<std::uint8_t, 48> master;
    ComputeMasterSecret(PRFAlgorithm::tls_prf_sha256, pre, cr, sr, master);
    std::vector<std::uint8_t> crsr(cr.begin(), cr.end()), srcr(sr.begin(), sr.end());
    crsr.insert(crsr.end(), sr.begin(), sr.end());
    srcr.insert(srcr.end(), cr.begin(), cr.end());
    EXPECT_EQ(ToHex(master), ToHex(OpenSSLPRF("SHA256", pre, "master secret", crsr, 48)));

    std::vector<std::uint8_t> kb(104);
    // The server random comes first here, the reverse of the master secret call. Both arrays have
    // the same type, so the compiler would not notice a swap.
    GenerateKeyBlock(PRFAlgorithm::tls_prf_sha256, master, sr, cr, kb);
    const std::vector<std::uint8_t> m(master.begin(), master.end());
    EXPECT_EQ(ToHex(kb), ToHex(OpenSSLPRF("SHA256", m, "key expansion", srcr, 104)));

    const auto hash = Hex(std::string(64, '5'));
    std::array<std::uint8_t, 12> vc, vs;
    // The flag picks the label: false for the client, true for the server.
    CalculateFinishedData(PRFAlgorithm::tls_prf_sha256, master, false, hash, vc);
    CalculateFinishedData(PRFAlgorithm::tls_prf_sha256, master, true, hash, vs);
    EXPECT_EQ(ToHex(vc), ToHex(OpenSSLPRF("SHA256", m, "client finished", hash, 12)));
    EXPECT_EQ(ToHex(vs), ToHex(OpenSSLPRF("SHA256", m, "server finished", hash, 12)));
    EXPECT_NE(ToHex(vc), ToHex(vs));
}

}  // namespace
