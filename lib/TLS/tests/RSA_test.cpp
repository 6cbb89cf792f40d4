// RSA key exchange and signatures against OpenSSL and the Wycheproof
// vectors: PKCS #1 v1.5 encryption, the server's countermeasure that never
// reveals a bad block, and strict EMSA-PKCS1-v1_5 verification.
#include "TLSRSA.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TLSSignatures.h"
#include "TLSTestUtil.h"

using namespace TLSRSA;
using HashAlgs::HashAlgorithm;
using tlstest::Hex;
using tlstest::ToHex;

namespace {

// Exercises RSA encryption, decryption, signing and verification with keys carried from OpenSSL or
// from JSON vectors into the project's own key type. The fixture tests share one generated key
// pair, copy its numbers out as big-endian bytes and let each implementation check the other's
// output. Malformed blocks are built by hand and passed through unpadded RSA, so the arithmetic
// succeeds and only the format checks can refuse them. The vector tests build a key for each group
// and judge each case by its result field, then check that enough cases were seen.
BigNum::BN FromHex(const std::string& hex) { return BigNum::BytesBEtoBN(Hex(hex)); }

BigNum::BN FromOpenSSL(const EVP_PKEY* pkey, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then owns. It is
    // cleared on release because it may be a private part of the key.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    // The buffer has the minimal length without leading zeros: an exponent of 65537 becomes the
    // three bytes 01 00 01.
    std::vector<std::uint8_t> b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    BN_clear_free(bn);
    return BigNum::BytesBEtoBN(b);
}

// One OpenSSL key pair shared by the tests of this file (generation is slow).
class RSATest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The cast matters: the key size is a variadic argument read as size_t, and a plain int
        // would have the wrong width on 64-bit platforms.
        pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        ASSERT_NE(pkey_, nullptr);
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(pkey_);
        pkey_ = nullptr;
    }

    // Copies the full key with its CRT parts. The order of the factors is fixed by the rest: dp
    // belongs to p, dq to q, and qinv is the inverse of q modulo p, so swapping p and q alone
    // would break private operations that use them.
    static RSAKeys::RSAKeyType PrivateKey() {
        RSAKeys::RSAKeyType k = RSAKeys::InitKey();
        k.n = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_N);
        k.publicExp = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_E);
        k.privateExp = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_D);
        k.p = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_FACTOR1);
        k.q = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_FACTOR2);
        k.dp = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        k.dq = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        k.qinv = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        return k;
    }
    // Sets only the modulus and public exponent; the other fields stay as InitKey left them, so
    // tests that verify with this key cannot lean on private parts.
    static RSAKeys::RSAKeyType PublicKey() {
        RSAKeys::RSAKeyType k = RSAKeys::InitKey();
        k.n = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_N);
        k.publicExp = FromOpenSSL(pkey_, OSSL_PKEY_PARAM_RSA_E);
        return k;
    }

    // Runs one OpenSSL encryption or decryption with the shared key and returns an empty result on
    // failure. With RSA_NO_PADDING the input must be exactly 256 bytes and below the modulus, and
    // decryption is then the bare private operation.
    static Bytes OpenSSLCrypt(bool encrypt, int padding, const Bytes& in) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
        (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx));
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        // With implicit rejection on, OpenSSL answers bad padding with a made-up message instead
        // of an error. Turning it off makes a padding error visible as an empty result.
        if (!encrypt && padding == RSA_PKCS1_PADDING)
            EVP_PKEY_CTX_ctrl_str(ctx, "rsa_pkcs1_implicit_rejection", "0");
        // The length is the buffer's capacity on the way in and the bytes written on the way out;
        // 512 leaves room to spare for the 256 bytes of a 2048-bit key.
        std::size_t n = 512;
        Bytes out(n);
        const int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                               : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok == 1 ? n : 0);
        return out;
    }

    static Bytes OpenSSLSign(const EVP_MD* md, const Bytes& digest) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // Naming the hash makes OpenSSL wrap the given digest in a DigestInfo; without it the bare
        // digest would be padded and signed. The input is already hashed and is not hashed again.
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        std::size_t n = 512;
        Bytes out(n);
        const int ok = EVP_PKEY_sign(ctx, out.data(), &n, digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
        out.resize(ok == 1 ? n : 0);
        return out;
    }

    static bool OpenSSLVerify(const EVP_MD* md, const Bytes& digest, const Bytes& sig) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey_, nullptr);
        EVP_PKEY_verify_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, md);
        const int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
        EVP_PKEY_CTX_free(ctx);
        // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so
        // only 1 counts as verified.
        return ok == 1;
    }

    // Owned by the suite from set-up to tear-down. The tests only read it, so their order does not
    // matter.
    static EVP_PKEY* pkey_;
};

EVP_PKEY* RSATest::pkey_ = nullptr;

// ---------------------------------------------------------------- key exchange

TEST_F(RSATest, EncryptedPreMasterDecryptsWithOpenSSLAndPaddingHasNoZero) {
    const auto pub = PublicKey();
    EXPECT_EQ(RSAKeySize(pub), 256u);
    const SecretBytes pm = MakePreMasterSecret(3, 3);
    ASSERT_EQ(pm.size(), 48u);
    EXPECT_EQ(pm[0], 3);
    EXPECT_EQ(pm[1], 3);
    const Bytes ct = PKCS1Encrypt(pub, pm);
    ASSERT_EQ(ct.size(), 256u);
    EXPECT_EQ(ToHex(OpenSSLCrypt(false, RSA_PKCS1_PADDING, ct)), ToHex(pm));
    // Decrypting without padding removal exposes the whole block, so its layout can be checked
    // byte by byte.
    const Bytes raw = OpenSSLCrypt(false, RSA_NO_PADDING, ct);
    ASSERT_EQ(raw.size(), 256u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 2);
    // The block is 00 02, padding, 00, message. With 48 message bytes the separator sits at 256 -
    // 49 = 207, leaving 205 padding bytes at 2 to 206. A zero among them would be taken for the
    // separator and cut the padding short.
    for (std::size_t i = 2; i < 256 - 49; ++i) EXPECT_NE(raw[i], 0) << i;
    EXPECT_EQ(raw[256 - 49], 0);
    // Fresh padding every time.
    EXPECT_NE(ToHex(PKCS1Encrypt(pub, pm)), ToHex(ct));
    // Too long a message cannot be encrypted.
    EXPECT_TRUE(PKCS1Encrypt(pub, Bytes(246, 1)).empty());
    // The limit is 256 - 11 = 245: three fixed bytes and at least eight of padding. A message of
    // 246 bytes would leave only seven.
    EXPECT_EQ(PKCS1Encrypt(pub, Bytes(245, 1)).size(), 256u);
}

TEST_F(RSATest, ServerRecoversAWellFormedPreMasterSecret) {
    const auto priv = PrivateKey();
    const SecretBytes pm = MakePreMasterSecret(3, 3);
    // OpenSSL does the encrypting here, so an error shared by our own encryption and decryption
    // cannot hide.
    const Bytes ct = OpenSSLCrypt(true, RSA_PKCS1_PADDING, Bytes(pm.begin(), pm.end()));
    const SecretBytes got = DecryptPreMasterSecret(priv, ct, 3, 3);
    EXPECT_EQ(ToHex(got), ToHex(pm));
    // Our own encryption round-trips as well.
    EXPECT_EQ(ToHex(DecryptPreMasterSecret(priv, PKCS1Encrypt(PublicKey(), pm), 3, 3)), ToHex(pm));
}

// Feeds in blocks that each break a rule and expects the same outward result for all: 48 bytes,
// the offered version, and contents that change from call to call. The caller gets no sign that
// decryption failed.
TEST_F(RSATest, EveryKindOfBadBlockYieldsAFreshRandomPreMasterSecret) {
    const auto priv = PrivateKey();
    Bytes pm47(47, 7), pm49(49, 7), pm48(48, 7);
    // All three start with the right version 3, 3, so the 47- and 49-byte messages are wrong in
    // length alone.
    pm47[0] = pm49[0] = pm48[0] = 3;
    pm47[1] = pm49[1] = pm48[1] = 3;
    Bytes wrongVersion = pm48;
    wrongVersion[1] = 1;
    // A raw block with type 1 instead of 2, made with no padding.
    Bytes type1(256, 0xFF);
    // The leading zero keeps the block's value below the modulus, which raw RSA requires.
    type1[0] = 0;
    type1[1] = 1;
    type1[256 - 49] = 0;
    std::copy(pm48.begin(), pm48.end(), type1.end() - 48);
    // Type 2 with a zero inside the first eight padding bytes.
    Bytes shortPS(256, 0x11);
    shortPS[0] = 0;
    shortPS[1] = 2;
    // This zero ends the padding after three bytes, at 2 to 4. The later zero at 207 still
    // precedes a good secret, so a decoder that looked only at the expected separator position
    // would accept the block.
    shortPS[5] = 0;
    std::copy(pm48.begin(), pm48.end(), shortPS.end() - 48);
    shortPS[256 - 49] = 0;

    const std::map<std::string, Bytes> cases = {
        {"message of 47 bytes", OpenSSLCrypt(true, RSA_PKCS1_PADDING, pm47)},
        {"message of 49 bytes", OpenSSLCrypt(true, RSA_PKCS1_PADDING, pm49)},
        {"wrong version", OpenSSLCrypt(true, RSA_PKCS1_PADDING, wrongVersion)},
        {"block type 1", OpenSSLCrypt(true, RSA_NO_PADDING, type1)},
        {"padding too short", OpenSSLCrypt(true, RSA_NO_PADDING, shortPS)},
        {"random ciphertext", Bytes(256, 0x42)},
        {"ciphertext one byte short", Bytes(255, 0x42)},
        {"ciphertext above n", Bytes(256, 0xFF)},
        {"empty", Bytes{}},
    };
    for (const auto& [name, ct] : cases) {
        // The blocks made by OpenSSL must really exist; a failed encryption would be empty and
        // merely repeat the "empty" case. Names containing "ciphertext" are left out because their
        // bytes are written directly and one is deliberately short.
        if (name != "empty" && name.find("ciphertext") == std::string::npos) {
            ASSERT_EQ(ct.size(), 256u) << name;
        }
        const SecretBytes a = DecryptPreMasterSecret(priv, ct, 3, 3);
        const SecretBytes b = DecryptPreMasterSecret(priv, ct, 3, 3);
        ASSERT_EQ(a.size(), 48u) << name;
        EXPECT_EQ(a[0], 3) << name;
        EXPECT_EQ(a[1], 3) << name;
        // The 46 bytes after the version differ between calls, so a chance match is negligible.
        EXPECT_NE(ToHex(a), ToHex(b)) << name << ": a substitute is random every time";
        // Several blocks end in pm48, and the wrong-version one would become pm48 if its version
        // bytes were merely overwritten. This check rules out such a repaired secret.
        EXPECT_NE(ToHex(a), ToHex(pm48)) << name;
    }
}

TEST(RSAWycheproof, Pkcs1DecryptionCasesThroughTheCountermeasure) {
    std::ifstream in(tlstest::WycheproofFile("rsa_pkcs1_2048_test.json"));
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    int seen = 0;
    for (const auto& g : doc["testGroups"]) {
        const auto& pk = g["privateKey"];
        // Each group has its own key, so these cases do not use the fixture's pair.
        RSAKeys::RSAKeyType key = RSAKeys::InitKey();
        key.n = FromHex(pk["modulus"]);
        key.publicExp = FromHex(pk["publicExponent"]);
        key.privateExp = FromHex(pk["privateExponent"]);
        key.p = FromHex(pk["prime1"]);
        key.q = FromHex(pk["prime2"]);
        key.dp = FromHex(pk["exponent1"]);
        key.dq = FromHex(pk["exponent2"]);
        key.qinv = FromHex(pk["coefficient"]);
        for (const auto& t : g["tests"]) {
            const Bytes ct = Hex(t["ct"].get<std::string>());
            const std::string msg = t["msg"];
            const std::string result = t["result"];
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>());
            // The plain decryption tells valid from invalid...
            SecretBytes m;
            const bool ok = PKCS1Decrypt(key, ct, m);
            // A result that is neither valid nor invalid is not judged here, but the case still
            // goes through the key exchange below.
            if (result == "valid") {
                EXPECT_TRUE(ok) << id;
                EXPECT_EQ(ToHex(m), msg) << id;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok) << id;
            }
            // ...the key exchange never does: 48 bytes, the offered version,
            // fresh randomness for every block that is not a 48-byte secret.
            const SecretBytes a = DecryptPreMasterSecret(key, ct, 3, 3);
            const SecretBytes b = DecryptPreMasterSecret(key, ct, 3, 3);
            ASSERT_EQ(a.size(), 48u) << id;
            EXPECT_EQ(a[0], 3) << id;
            EXPECT_EQ(a[1], 3) << id;
            // The message is hex, so 96 digits are 48 bytes. Such a message may be a proper
            // secret, which both calls return alike, so only other lengths must differ.
            if (msg.size() != 96) {
                EXPECT_NE(ToHex(a), ToHex(b)) << id;
            }
            ++seen;
        }
    }
    // Guards against a file whose groups are empty, which would pass without checking anything.
    EXPECT_GT(seen, 50);
}

// ---------------------------------------------------------------- signatures

struct HashCase {
    HashAlgorithm hash;
    // Holds the OpenSSL getter itself, called when a test needs the descriptor.
    const EVP_MD* (*md)();
    const char* name;
};

// The hashes that Sign and CheckSignature are expected to handle. MD5 is among them although
// SupportedSigType refuses it with RSA.
const HashCase kHashes[] = {
    {HashAlgorithm::sha1, EVP_sha1, "sha1"},
    {HashAlgorithm::sha2_256, EVP_sha256, "sha256"},
    {HashAlgorithm::sha2_512, EVP_sha512, "sha512"},
    {HashAlgorithm::md5, EVP_md5, "md5"},
};

TEST_F(RSATest, SignaturesEqualOpenSSLsAndVerifyBothWays) {
    const auto priv = PrivateKey();
    const auto pub = PublicKey();
    for (const auto& h : kHashes) {
        Bytes digest(HashAlgs::HashLength(h.hash));
        // Gives each digest a fixed pattern, 1, 8, 15 and so on, wrapping at 256: index 37 gives
        // 260, stored as 4.
        for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const Bytes ours = Sign(h.hash, digest, priv);
        ASSERT_EQ(ours.size(), 256u) << h.name;
        // PKCS #1 v1.5 signatures are deterministic: byte-identical.
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLSign(h.md(), digest))) << h.name;
        EXPECT_TRUE(OpenSSLVerify(h.md(), digest, ours)) << h.name;
        EXPECT_TRUE(CheckSignature(h.hash, digest, pub, OpenSSLSign(h.md(), digest))) << h.name;
        Bytes bad = ours;
        // Changing one bit in the middle keeps the length and the leading bytes, so the refusal
        // comes from the recovered block and not from the size check.
        bad[100] ^= 1;
        EXPECT_FALSE(CheckSignature(h.hash, digest, pub, bad)) << h.name;
        Bytes otherDigest = digest;
        otherDigest[0] ^= 1;
        EXPECT_FALSE(CheckSignature(h.hash, otherDigest, pub, ours)) << h.name;
    }
}

// The digests have the right lengths and OpenSSL does the signing, so the refusals point to the
// hash not being listed.
TEST_F(RSATest, UnlistedHashesCannotSignOrVerify) {
    const auto priv = PrivateKey();
    const auto pub = PublicKey();
    const Bytes d384(48, 1), d224(28, 1);
    EXPECT_TRUE(Sign(HashAlgorithm::sha2_384, d384, priv).empty());
    EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_384, d384, pub, OpenSSLSign(EVP_sha384(), d384)));
    EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_224, d224, pub, OpenSSLSign(EVP_sha224(), d224)));
    // A digest of the wrong length for its hash.
    EXPECT_TRUE(Sign(HashAlgorithm::sha2_256, Bytes(20, 1), priv).empty());
}

TEST_F(RSATest, LooseEncodingsAreRefused) {
    const auto pub = PublicKey();
    const Bytes digest(32, 0x5A);
    Bytes em;
    ASSERT_TRUE(EncodeEMSA(HashAlgorithm::sha2_256, digest, 256, em));
    ASSERT_EQ(em.size(), 256u);
    // The last 51 bytes are a 19-byte DigestInfo prefix and the 32-byte digest; these checks pin
    // down the prefix alone.
    EXPECT_EQ(ToHex(Bytes(em.end() - 51, em.end() - 32)), "3031300d060960864801650304020105000420");
    // Variants a loose parser might take: DigestInfo without the NULL
    // parameters, garbage after the digest, padding bytes not all FF.
    struct Variant {
        const char* name;
        Bytes block;
    };
    std::vector<Variant> variants;
    {
        Bytes b(256, 0xFF);
        // Dropping the two-byte NULL lowers both sequence lengths by two, 31 to 2f and 0d to 0b,
        // so the encoding is still consistent. The prefix is 17 bytes and starts at 256 - 17 - 32
        // = 207.
        const Bytes t = Hex("302f300b0609608648016503040201" "0420");
        b[0] = 0;
        b[1] = 1;
        std::size_t start = 256 - t.size() - 32;
        b[start - 1] = 0;
        std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy(digest.begin(), digest.end(), b.end() - 32);
        variants.push_back({"no NULL parameters", b});
    }
    {
        Bytes b = em;
        // Index 10 lies in the padding, which fills 2 to 203 here; everything else stays correct.
        b[10] = 0xFE;
        variants.push_back({"padding byte not FF", b});
    }
    {
        // Digest moved left by 4 bytes, garbage after it.
        Bytes b(256, 0xFF);
        b[0] = 0;
        b[1] = 1;
        const Bytes t = Hex("3031300d060960864801650304020105000420");
        // The prefix starts at 256 - 4 - 32 - 19 = 201 and the digest fills 220 to 251. The last
        // four bytes keep their FF fill, so a parser that stopped after the digest would miss
        // them.
        const std::size_t start = 256 - 4 - 32 - t.size();
        b[start - 1] = 0;
        std::copy(t.begin(), t.end(), b.begin() + static_cast<std::ptrdiff_t>(start));
        std::copy(digest.begin(), digest.end(), b.begin() + static_cast<std::ptrdiff_t>(start + t.size()));
        variants.push_back({"trailing garbage", b});
    }
    // Make "signatures" of the blocks with the raw private operation.
    for (const auto& v : variants) {
        // The public operation undoes this one, so the verifier recovers exactly the crafted
        // block. Each block starts with 00, which keeps it below the modulus.
        const Bytes sig = OpenSSLCrypt(false, RSA_NO_PADDING, v.block);  // block^d mod n
        ASSERT_EQ(sig.size(), 256u) << v.name;
        EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_256, digest, pub, sig)) << v.name;
    }
    // A signature that is one byte short or long, or not below n.
    const auto priv = PrivateKey();
    const Bytes good = Sign(HashAlgorithm::sha2_256, digest, priv);
    // The unchanged signature must pass first, or the refusals below would prove nothing.
    ASSERT_TRUE(CheckSignature(HashAlgorithm::sha2_256, digest, pub, good));
    Bytes longer = good;
    // A leading zero leaves the number unchanged but makes 257 bytes, so only a length check can
    // refuse it.
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_256, digest, pub, longer));
    EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_256, digest, pub, Bytes(good.begin() + 1, good.end())));
    EXPECT_FALSE(CheckSignature(HashAlgorithm::sha2_256, digest, pub, Bytes(256, 0xFF)));
}

// Pairs a vector file with the hash its messages are signed under; the test trusts this pairing
// and does not read the hash from the file.
struct SigFile {
    const char* file;
    HashAlgorithm hash;
};

class RSASignatureWycheproof : public ::testing::TestWithParam<SigFile> {};

// Hashes each message and checks its signature through SignatureValid, which covers the choice of
// algorithm as well as the RSA check beneath it.
TEST_P(RSASignatureWycheproof, Vectors) {
    std::ifstream in(tlstest::WycheproofFile(GetParam().file));
    ASSERT_TRUE(in) << GetParam().file;
    const auto doc = nlohmann::json::parse(in);
    int valid = 0, invalid = 0;
    for (const auto& g : doc["testGroups"]) {
        RSAKeys::RSAKeyType key = RSAKeys::InitKey();
        key.n = FromHex(g["publicKey"]["modulus"]);
        key.publicExp = FromHex(g["publicKey"]["publicExponent"]);
        for (const auto& t : g["tests"]) {
            const Bytes msg = Hex(t["msg"].get<std::string>());
            const Bytes sig = Hex(t["sig"].get<std::string>());
            // The digest must have its final size before HashData fills it.
            Bytes digest(HashAlgs::HashLength(GetParam().hash));
            HashAlgs::HashData(GetParam().hash, msg, digest);
            const TLSSignatures::SigType st{GetParam().hash, TLSSignatures::SignatureAlgorithm::rsa};
            const bool ok = TLSSignatures::SignatureValid(st, digest, key, sig, nullptr);
            const std::string result = t["result"];
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
            // Cases with any other result are run but neither judged nor counted.
            if (result == "valid") {
                EXPECT_TRUE(ok) << id;
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok) << id;
                ++invalid;
            }
        }
    }
    // The minimum counts make sure that both accepting and refusing were exercised.
    EXPECT_GT(valid, 5);
    EXPECT_GT(invalid, 200);
}

INSTANTIATE_TEST_SUITE_P(Files, RSASignatureWycheproof,
                         ::testing::Values(SigFile{"rsa_signature_2048_sha256_test.json", HashAlgorithm::sha2_256},
                                           SigFile{"rsa_signature_2048_sha512_test.json", HashAlgorithm::sha2_512},
                                           SigFile{"rsa_signature_3072_sha256_test.json", HashAlgorithm::sha2_256},
                                           SigFile{"rsa_signature_4096_sha512_test.json", HashAlgorithm::sha2_512}));

TEST(Signatures, SupportedPairsNamesAndEnumeration) {
    using namespace TLSSignatures;
    std::vector<std::string> listed;
    SigType s;
    // The search keeps its position in s: the first call fills it and each further call moves it
    // on, so the body must not change it.
    for (bool more = FindFirstSig(s); more; more = FindNextSig(s)) {
        // Each entry prints as hash byte, then signature byte: 0401 is SHA-256 with RSA.
        listed.push_back(ToHex(Bytes{static_cast<std::uint8_t>(s.hash), static_cast<std::uint8_t>(s.sigalg)}));
        EXPECT_TRUE(SupportedSigType(s));
    }
    // The order is checked as well as the contents. ECDSA pairs are absent from the enumeration
    // even though SupportedSigType accepts them below.
    EXPECT_EQ(listed, (std::vector<std::string>{"0201", "0401", "0601"}));
    EXPECT_FALSE(SupportedSigType({HashAlgorithm::sha2_384, SignatureAlgorithm::rsa}));
    EXPECT_FALSE(SupportedSigType({HashAlgorithm::md5, SignatureAlgorithm::rsa}));
    // ECDSA with the SHA-2 hashes of the three curves; nothing weaker.
    for (const SigType e : ECDSASchemes) EXPECT_TRUE(SupportedSigType(e));
    EXPECT_FALSE(SupportedSigType({HashAlgorithm::sha1, SignatureAlgorithm::ecdsa}));
    EXPECT_FALSE(SupportedSigType({HashAlgorithm::sha2_224, SignatureAlgorithm::ecdsa}));
    EXPECT_FALSE(SupportedSigType({HashAlgorithm::sha2_256, SignatureAlgorithm::dsa}));
    std::string m;
    AppendSigName({HashAlgorithm::sha2_256, SignatureAlgorithm::rsa}, m);
    EXPECT_EQ(m, "sha256_rsa");
    // AppendSigName adds to the string, so the earlier name has to be cleared first.
    m.clear();
    AppendSigName({static_cast<HashAlgorithm>(9), static_cast<SignatureAlgorithm>(7)}, m);
    EXPECT_EQ(m, "???_???");
}

}  // namespace
