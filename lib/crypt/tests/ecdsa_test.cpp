// ECDSA on P-256/SHA-256 and P-384/SHA-384 (and P-521/SHA-512): the
// Wycheproof verification vectors, the RFC 6979 known answers, and
// signatures exchanged both ways with OpenSSL's libcrypto on random keys and
// messages.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "CryptTestSupport.h"
#include "ECCurves.h"
#include "ECDSA.h"
#include "HashAlgs.h"

using namespace cryptest;
using ECCurves::CurveId;

namespace {

struct CurveCase {
    CurveId id;
    const char* opensslName;
    const char* wycheproof;
    const EVP_MD* (*md)();
};

const CurveCase kCurves[] = {
    {CurveId::P256, "P-256", "ecdsa_secp256r1_sha256_test.json", EVP_sha256},
    {CurveId::P384, "P-384", "ecdsa_secp384r1_sha384_test.json", EVP_sha384},
    // No Wycheproof file here; its digest is shorter than n, and its nonce candidates are 128
    // bytes cut to 521 bits, the truncation the other two curves never need.
    {CurveId::P521, "P-521", nullptr, EVP_sha512},
};

class Ecdsa : public ::testing::TestWithParam<CurveCase> {};

// Every case, both files: these vectors have no "acceptable" verdicts, so
// each is a plain yes or no (BER forms, missing or extra zeros, r or s
// outside 1..n-1, and the arithmetic edge cases included).
TEST_P(Ecdsa, WycheproofVerification) {
    if (GetParam().wycheproof == nullptr) GTEST_SKIP() << "no vector file for this curve";
    const auto doc = LoadWycheproof(GetParam().wycheproof);
    ASSERT_TRUE(doc.is_object()) << GetParam().wycheproof;
    int valid = 0, refused = 0;
    for (const auto& g : doc["testGroups"]) {
        const Bytes pub = Hex(g["publicKey"]["uncompressed"].get<std::string>());
        ASSERT_TRUE(ECCurves::PointValid(GetParam().id, pub));
        for (const auto& t : g["tests"]) {
            const std::string result = t["result"];
            ASSERT_NE(result, "acceptable") << "new verdict in the file: decide it here";
            const bool ok = ECDSA::Verify(GetParam().id, pub, Hex(t["msg"].get<std::string>()),
                                          Hex(t["sig"].get<std::string>()));
            EXPECT_EQ(ok, result == "valid") << "tcId " << t["tcId"] << " " << t["comment"].get<std::string>();
            ++(ok ? valid : refused);
        }
    }
    EXPECT_GT(valid, 50);
    EXPECT_GT(refused, 200);
}

// libcrypto key pair in raw form.
struct OsslKey {
    EVP_PKEY* pkey = nullptr;
    Bytes priv, pub;
    explicit OsslKey(const CurveCase& c) {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.opensslName);
        BIGNUM* d = nullptr;
        EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
        priv.assign(ECCurves::FieldBytes(c.id), 0);
        BN_bn2binpad(d, priv.data(), static_cast<int>(priv.size()));
        BN_clear_free(d);
        pub.assign(ECCurves::PointBytes(c.id), 0);
        std::size_t n = 0;
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n);
        pub.resize(n);
    }
    ~OsslKey() { EVP_PKEY_free(pkey); }
    OsslKey(const OsslKey&) = delete;
    OsslKey& operator=(const OsslKey&) = delete;
};

bool OsslVerify(const CurveCase& c, EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, c.md(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

Bytes OsslSign(const CurveCase& c, EVP_PKEY* key, const Bytes& msg) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes sig(200);
    std::size_t n = sig.size();
    const bool ok = EVP_DigestSignInit(ctx, nullptr, c.md(), nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig.data(), &n, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EXPECT_TRUE(ok);
    sig.resize(ok ? n : 0);
    return sig;
}

TEST_P(Ecdsa, SignaturesCrossCheckWithLibcrypto) {
    const CurveCase& c = GetParam();
    std::mt19937_64 rng(std::random_device{}());
    for (int i = 0; i < 20; ++i) {
        OsslKey key(c);
        Bytes ourPub;
        ASSERT_TRUE(ECCurves::PublicFromPrivate(c.id, key.priv, ourPub));
        ASSERT_EQ(ToHex(ourPub), ToHex(key.pub));
        const Bytes msg = RandomBytes(rng, rng() % 300);
        Bytes ours;
        ASSERT_TRUE(ECDSA::Sign(c.id, key.priv, msg, ours));
        EXPECT_TRUE(OsslVerify(c, key.pkey, msg, ours)) << ToHex(ours);
        const Bytes theirs = OsslSign(c, key.pkey, msg);
        EXPECT_TRUE(ECDSA::Verify(c.id, key.pub, msg, theirs)) << ToHex(theirs);
        // The same signatures over another message, or under another key, fail on both sides.
        Bytes other = msg;
        other.push_back(1);
        EXPECT_FALSE(ECDSA::Verify(c.id, key.pub, other, theirs));
        EXPECT_FALSE(OsslVerify(c, key.pkey, other, ours));
        OsslKey stranger(c);
        EXPECT_FALSE(ECDSA::Verify(c.id, stranger.pub, msg, theirs));
    }
}

// Hedged signing draws a fresh nonce each time; without extra input the
// nonce is a function of key and digest alone, so it repeats only for the
// same message.
TEST_P(Ecdsa, NoncesRepeatOnlyForTheSameDigestUnhedged) {
    const CurveId id = GetParam().id;
    ECCurves::SecretBytes d;
    Bytes pub;
    ASSERT_TRUE(ECCurves::KeyPair(id, d, pub));
    const Bytes msg = Str("one message");
    Bytes a, b, det1, det2, det3;
    ASSERT_TRUE(ECDSA::Sign(id, d, msg, a));
    ASSERT_TRUE(ECDSA::Sign(id, d, msg, b));
    EXPECT_NE(a, b);
    const auto h = ECDSA::CurveHash(id);
    Bytes digest(HashAlgs::HashLength(h)), digest2(digest.size());
    HashAlgs::HashData(h, msg, digest);
    HashAlgs::HashData(h, Str("another message"), digest2);
    ASSERT_TRUE(ECDSA::SignDigest(id, h, d, digest, {}, det1));
    ASSERT_TRUE(ECDSA::SignDigest(id, h, d, digest, {}, det2));
    ASSERT_TRUE(ECDSA::SignDigest(id, h, d, digest2, {}, det3));
    EXPECT_EQ(det1, det2);
    Bytes r1, s1, r3, s3;
    ASSERT_TRUE(ECDSA::DecodeSignature(id, det1, r1, s1));
    ASSERT_TRUE(ECDSA::DecodeSignature(id, det3, r3, s3));
    EXPECT_NE(r1, r3);
    for (const Bytes* sig : {&a, &b, &det1, &det3})
        EXPECT_TRUE(ECDSA::VerifyDigest(id, pub, sig == &det3 ? digest2 : digest, *sig));
}

TEST_P(Ecdsa, PrivateKeysOutsideTheOrderAreRefused) {
    const CurveId id = GetParam().id;
    const Bytes n = ECCurves::Order(id);
    Bytes nPlus1 = n;
    nPlus1.back() += 1;
    Bytes sig;
    for (const Bytes& d : {Bytes{}, Bytes(n.size(), 0), n, nPlus1, Bytes(n.size() + 1, 0xFF)})
        EXPECT_FALSE(ECDSA::Sign(id, d, Str("m"), sig)) << ToHex(d);
    EXPECT_TRUE(ECDSA::Sign(id, Bytes{1}, Str("m"), sig));
}

// u1*G + u2*Q with Q = d*G is (u1 + u2 d)*G: the variable-time combination of verification
// against the constant-time comb of signing, on random scalars and on the inputs that reach
// the special cases of the additions (a zero scalar, u1*G = u2*Q, u1*G = -u2*Q, small
// multiples). CombinationMatchesX answers for x mod n and for nothing near it.
TEST_P(Ecdsa, CombinationAgreesWithTheCombOfItsSum) {
    const CurveId id = GetParam().id;
    const std::size_t fb = ECCurves::FieldBytes(id);
    std::mt19937_64 rng(std::random_device{}());
    ECCurves::SecretBytes d;
    Bytes Q;
    ASSERT_TRUE(ECCurves::KeyPair(id, d, Q));
    const auto small = [&](std::uint8_t v) {
        Bytes b(fb, 0);
        b.back() = v;
        return b;
    };
    const Bytes zero(fb, 0);
    struct Case {
        const char* what;
        Bytes u1, u2;
    };
    std::vector<Case> cases = {{"u1 zero", zero, RandomBytes(rng, fb)},
                               {"u2 zero", RandomBytes(rng, fb), zero},
                               {"small", small(3), small(5)},
                               {"u2 one", RandomBytes(rng, fb), small(1)}};
    const Bytes u2 = RandomBytes(rng, fb);
    const auto u2d = ECCurves::OrderMul(id, u2, d);
    cases.push_back({"u1 G = u2 Q", Bytes(u2d.begin(), u2d.end()), u2});
    Bytes minusOne = ECCurves::Order(id);
    minusOne.back() -= 1;  // n is odd
    const auto negated = ECCurves::OrderMul(id, u2d, minusOne);
    cases.push_back({"u1 G = -u2 Q", Bytes(negated.begin(), negated.end()), u2});
    for (int i = 0; i < 10; ++i) cases.push_back({"random", RandomBytes(rng, fb), RandomBytes(rng, fb)});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto sum = ECCurves::OrderAdd(id, c.u1, ECCurves::OrderMul(id, c.u2, d));
        Bytes want, got;
        const bool some = ECCurves::PublicFromPrivate(id, sum, want);  // false for the identity
        ASSERT_EQ(ECCurves::PublicCombination(id, c.u1, c.u2, Q, got), some);
        if (!some) {
            EXPECT_FALSE(ECCurves::CombinationMatchesX(id, c.u1, c.u2, Q, small(1)));
            continue;
        }
        EXPECT_EQ(ToHex(got), ToHex(want));
        const auto r = ECCurves::OrderReduce(id, std::span<const std::uint8_t>(want).subspan(1, fb));
        EXPECT_TRUE(ECCurves::CombinationMatchesX(id, c.u1, c.u2, Q, r));
        EXPECT_FALSE(ECCurves::CombinationMatchesX(id, c.u1, c.u2, Q, ECCurves::OrderAdd(id, r, small(1))));
    }
}

INSTANTIATE_TEST_SUITE_P(Curves, Ecdsa, ::testing::ValuesIn(kCurves),
                         [](const auto& p) { return std::string(ECCurves::Describe(p.param.id).name.substr(2)); });

// The three inversions modulo n (constant-time power, blinded, public) agree,
// give a*a^-1 = 1, and map 0 and n to 0.
TEST(EcOrder, InversionsAgree) {
    std::mt19937_64 rng(std::random_device{}());
    for (CurveId c : {CurveId::P256, CurveId::P384, CurveId::P521}) {
        const std::size_t fb = ECCurves::FieldBytes(c);
        Bytes one(fb, 0);
        one.back() = 1;
        for (int i = 0; i < 20; ++i) {
            Bytes a = RandomBytes(rng, fb);
            if (i == 0) a = one;
            if (i == 1) a = ECCurves::Order(c), a.back() -= 1;  // n - 1
            const auto inv = ECCurves::OrderInvert(c, a);
            EXPECT_EQ(ToHex(ECCurves::OrderInvertBlinded(c, a)), ToHex(inv));
            EXPECT_EQ(ToHex(ECCurves::OrderInvertPublic(c, a)), ToHex(inv));
            EXPECT_EQ(ToHex(ECCurves::OrderMul(c, a, inv)), ToHex(one)) << ToHex(a);
        }
        for (const Bytes& zero : {Bytes(fb, 0), ECCurves::Order(c)}) {
            const Bytes z(fb, 0);
            EXPECT_EQ(ToHex(ECCurves::OrderInvert(c, zero)), ToHex(z));
            EXPECT_EQ(ToHex(ECCurves::OrderInvertBlinded(c, zero)), ToHex(z));
            EXPECT_EQ(ToHex(ECCurves::OrderInvertPublic(c, zero)), ToHex(z));
        }
    }
}

// RFC 6979 appendix A.2.5 (P-256, SHA-256) and A.2.6 (P-384, SHA-384).
struct Kat {
    CurveId id;
    const char* x;
    const char* msg;
    const char* r;
    const char* s;
};

const Kat kKats[] = {
    {CurveId::P256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", "sample",
     "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
     "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {CurveId::P256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", "test",
     "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
     "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
    {CurveId::P384,
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5", "sample",
     "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
     "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {CurveId::P384,
     "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5", "test",
     "8203B63D3C853E8D77227FB377BCF7B7B772E97892A80F36AB775D509D7A5FEB0542A7F0812998DA8F1DD3CA3CF023DB",
     "DDD0760448D42D8A43AF45AF836FCE4DE8BE06B485E9B61B827C2F13173923E06A739F040649A667BF3B828246BAA5A5"},
};

TEST(EcdsaRfc6979, KnownAnswers) {
    for (const Kat& k : kKats) {
        const auto h = ECDSA::CurveHash(k.id);
        Bytes digest(HashAlgs::HashLength(h));
        HashAlgs::HashData(h, Str(k.msg), digest);
        Bytes sig, r, s;
        ASSERT_TRUE(ECDSA::SignDigest(k.id, h, Hex(k.x), digest, {}, sig));
        ASSERT_TRUE(ECDSA::DecodeSignature(k.id, sig, r, s));
        EXPECT_EQ(ToHex(r), ToHex(Hex(k.r))) << k.msg;
        EXPECT_EQ(ToHex(s), ToHex(Hex(k.s))) << k.msg;
        EXPECT_EQ(sig, ECDSA::EncodeSignature(Hex(k.r), Hex(k.s)));
    }
}

// The encoder writes the minimal form: a sign byte exactly when the top bit
// is set, no leading zeros, and the decoder gives the values back.
TEST(EcdsaDer, MinimalIntegersRoundTrip) {
    const struct {
        const char* r;
        const char* s;
        const char* der;
    } cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000001",
         "8000000000000000000000000000000000000000000000000000000000000000",
         "3026020101022100" "8000000000000000000000000000000000000000000000000000000000000000"},
        {"007F000000000000000000000000000000000000000000000000000000000000",
         "0000000000000000000000000000000000000000000000000000000000000080",
         "302502" "1f7f000000000000000000000000000000000000000000000000000000000000" "0202" "0080"},
    };
    for (const auto& c : cases) {
        const Bytes der = ECDSA::EncodeSignature(Hex(c.r), Hex(c.s));
        EXPECT_EQ(ToHex(der), ToHex(Hex(c.der)));
        Bytes r, s;
        ASSERT_TRUE(ECDSA::DecodeSignature(CurveId::P256, der, r, s));
        EXPECT_EQ(ToHex(r), ToHex(Hex(c.r)));
        EXPECT_EQ(ToHex(s), ToHex(Hex(c.s)));
        Bytes trailing = der;
        trailing.push_back(0);
        EXPECT_FALSE(ECDSA::DecodeSignature(CurveId::P256, trailing, r, s));
    }
}

}  // namespace
