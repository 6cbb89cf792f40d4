// Wycheproof RSA vectors where they bear on the raw operations: the private operation of the
// PKCS #1 v1.5 decryption vectors (padding checked here, since padding is the TLS layer's) and
// the public operation of the signature vectors (encoded message compared with the expected
// EMSA-PKCS1-v1_5 block, RFC 8017 9.2).
#define RSA ossl_RSA
#include <openssl/evp.h>
#undef RSA

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "BigNum.h"
#include "RSA.h"
#include "RSAKeys.h"

using namespace BigNum;
using nlohmann::json;

namespace {

// Looks under KELVOR_SOURCE_DIR, or under the current directory if that is unset. A file that
// cannot be opened gives a null document, which callers must test for; malformed JSON throws
// instead.
json Load(const std::string& name) {
    const char* src = std::getenv("KELVOR_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/tests/vectors/wycheproof/" + name;
    std::ifstream in(path);
    if (!in) return json();
    return json::parse(in);
}

std::vector<std::uint8_t> Hex(const std::string& s) {
    std::vector<std::uint8_t> out;
    // Comparing i + 1 with the size keeps an empty string from wrapping below zero. It also drops
    // a single digit left at the end, so "abc" gives the one byte ab.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

BN FromHex(const std::string& s) { return BytesBEtoBN(Hex(s)); }

// A number does not keep leading zeros, yet the encoded blocks begin with 00. Writing it at the
// modulus width brings those bytes back.
std::vector<std::uint8_t> Fixed(const BN& v, std::size_t n) {
    std::vector<std::uint8_t> out;
    BNtoBytesExact(v, std::uint32_t(n), out);
    return out;
}

// EME-PKCS1-v1_5 decoding (RFC 8017 7.2.2 step 3): 00 02, at least 8 non-zero bytes, 00, M.
bool Pkcs1Decode(const std::vector<std::uint8_t>& em, std::vector<std::uint8_t>& msg) {
    // 11 is the smallest block possible: 2 header bytes, 8 padding bytes and the separator, with
    // an empty message.
    if (em.size() < 11 || em[0] != 0 || em[1] != 2) return false;
    std::size_t i = 2;
    while (i < em.size() && em[i] != 0) ++i;
    // The padding starts at index 2, so i - 2 is its length. A zero at index 10 means 8 bytes and
    // passes; at index 9 it means 7 and fails. Reaching the end means there was no separator.
    if (i == em.size() || i - 2 < 8) return false;
    // The extra 1 steps over the separator. If that is the last byte, the message is empty and
    // decoding still succeeds.
    msg.assign(em.begin() + long(i) + 1, em.end());
    return true;
}

// Tests the raw result first, on every ciphertext below n, and the padding only where the
// ciphertext has the modulus length.
TEST(RsaWycheproof, Pkcs1DecryptionVectors) {
    json doc = Load("rsa_pkcs1_2048_test.json");
    ASSERT_FALSE(doc.is_null()) << "vector file missing";
    // Counts the vectors that get as far as the padding comparison. It also limits the SlowDecrypt
    // runs and guards the end of the test.
    int checked = 0;
    for (const auto& g : doc["testGroups"]) {
        const auto& pk = g["privateKey"];
        RSAKeys::RSAKeyType key;
        key.n = FromHex(pk["modulus"]);
        key.publicExp = FromHex(pk["publicExponent"]);
        key.privateExp = FromHex(pk["privateExponent"]);
        key.p = FromHex(pk["prime1"]);
        key.q = FromHex(pk["prime2"]);
        key.dp = FromHex(pk["exponent1"]);
        key.dq = FromHex(pk["exponent2"]);
        key.qinv = FromHex(pk["coefficient"]);
        const std::size_t k = NbytesNLZ(key.n);
        for (const auto& t : g["tests"]) {
            const std::string id = "tcId " + std::to_string(int(t["tcId"]));
            const auto ct = Hex(t["ct"]);
            BN c = BytesBEtoBN(ct);
            BN m = RSA::PrivKeyEncode(c, key);
            // The comparison is by value, so a ciphertext with extra leading zero bytes can still
            // be below n and go on to the checks that follow.
            if (Cmp(c, key.n) >= 0) {
                EXPECT_EQ(m, nullptr) << id << ": ciphertext not below n is refused";
                continue;
            }
            ASSERT_NE(m, nullptr) << id;
            // Raising m to the public exponent must give c back whatever the padding looks like,
            // so this holds for vectors marked invalid too.
            EXPECT_EQ(Cmp(RSA::PubKeyEncode(m, key), c), 0) << id;
            // SlowDecrypt runs until eight vectors have been counted. Those skipped for their
            // length do not count towards the eight.
            if (checked < 8) {
                EXPECT_EQ(Cmp(RSA::SlowDecrypt(c, key), m), 0) << id;
            }
            if (ct.size() != k) continue;  // wrong length: a matter for the padding layer
            std::vector<std::uint8_t> msg;
            const bool decoded = Pkcs1Decode(Fixed(m, k), msg);
            if (t["result"] == "valid") {
                ASSERT_TRUE(decoded) << id;
                EXPECT_EQ(msg, Hex(t["msg"])) << id;
            } else {
                // A vector may be invalid for some other reason than its padding, so decoding is
                // required to fail only where the flag names the padding.
                bool paddingCase = false;
                for (const auto& fl : t["flags"]) paddingCase |= (fl == "InvalidPkcs1Padding");
                if (paddingCase) {
                    EXPECT_FALSE(decoded) << id;
                }
            }
            ++checked;
        }
    }
    // Without this, a file whose vectors were all skipped would pass with nothing compared.
    EXPECT_GT(checked, 50);
}

// The DER DigestInfo prefixes of RFC 8017 9.2 note 1.
std::vector<std::uint8_t> DigestInfoPrefix(const std::string& sha) {
    if (sha == "SHA-256")
        return Hex("3031300d060960864801650304020105000420");
    if (sha == "SHA-512")
        return Hex("3051300d060960864801650304020305000440");
    return {};
}

// Builds the block 00 01 FF..FF 00 prefix digest at k bytes. For SHA-256 and k = 256, prefix and
// digest take 19 + 32 = 51 bytes, so the separator lands at index 204 and the FF bytes fill 2 to
// 203.
std::vector<std::uint8_t> ExpectedBlock(const std::string& sha, const std::vector<std::uint8_t>& msg,
                                        std::size_t k) {
    const EVP_MD* md = sha == "SHA-256" ? EVP_sha256() : EVP_sha512();
    std::vector<std::uint8_t> digest(EVP_MD_get_size(md));
    unsigned len = 0;
    EVP_Digest(msg.data(), msg.size(), digest.data(), &len, md, nullptr);
    std::vector<std::uint8_t> t = DigestInfoPrefix(sha);
    t.insert(t.end(), digest.begin(), digest.end());
    // The block starts as all FF and the other parts are written over it, so the padding needs no
    // length of its own.
    std::vector<std::uint8_t> em(k, 0xFF);
    em[0] = 0;
    em[1] = 1;
    em[k - t.size() - 1] = 0;
    std::copy(t.begin(), t.end(), em.end() - long(t.size()));
    return em;
}

class RsaSignatureVectors : public ::testing::TestWithParam<const char*> {};

// Recovers the block from each signature and compares all of it with the expected one, so a change
// anywhere in padding, prefix or digest counts as a mismatch.
TEST_P(RsaSignatureVectors, PublicOperationGivesTheEncodedMessage) {
    json doc = Load(GetParam());
    ASSERT_FALSE(doc.is_null()) << "vector file missing";
    int valid = 0, invalid = 0;
    for (const auto& g : doc["testGroups"]) {
        RSAKeys::RSAKeyType key;
        key.n = FromHex(g["publicKey"]["modulus"]);
        key.publicExp = FromHex(g["publicKey"]["publicExponent"]);
        const std::size_t k = NbytesNLZ(key.n);
        const std::string sha = g["sha"];
        for (const auto& t : g["tests"]) {
            const std::string id = "tcId " + std::to_string(int(t["tcId"]));
            const auto sig = Hex(t["sig"]);
            BN s = BytesBEtoBN(sig);
            BN em = RSA::PubKeyEncode(s, key);
            // A signature not below n must give null, and there is then no block to compare.
            if (Cmp(s, key.n) >= 0) {
                EXPECT_EQ(em, nullptr) << id;
                continue;
            }
            ASSERT_NE(em, nullptr) << id;
            // Vectors marked acceptable may go either way, so they prove nothing here. A signature
            // of the wrong length may still have the right value, which the raw operation cannot
            // tell.
            if (sig.size() != k || t["result"] == "acceptable") continue;
            const bool match = Fixed(em, k) == ExpectedBlock(sha, Hex(t["msg"]), k);
            if (t["result"] == "valid") {
                EXPECT_TRUE(match) << id;
                ++valid;
            } else {
                EXPECT_FALSE(match) << id;
                ++invalid;
            }
        }
    }
    // Both kinds must have occurred: a file with no valid or no invalid comparison would leave
    // half of the test unproved.
    EXPECT_GT(valid, 0);
    EXPECT_GT(invalid, 0);
}

// Each file becomes a test of its own, so a missing one fails alone and does not stop the others.
INSTANTIATE_TEST_SUITE_P(Files, RsaSignatureVectors,
                         ::testing::Values("rsa_signature_2048_sha256_test.json",
                                           "rsa_signature_2048_sha512_test.json",
                                           "rsa_signature_3072_sha256_test.json",
                                           "rsa_signature_4096_sha512_test.json"));

}  // namespace
