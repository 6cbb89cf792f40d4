// Raw RSA against OpenSSL (RSA_NO_PADDING) on random inputs, the CRT fault check, range checks
// and the key record.
// OpenSSL calls its key type RSA; renamed here so that it does not meet the RSA namespace.
#define RSA ossl_RSA
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#undef RSA

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BigNum.h"
#include "RSA.h"
#include "RSAKeys.h"

using namespace BigNum;

namespace {

// Lets unique_ptr own an OpenSSL key, so that it is released on every return path, including a
// failed assertion.
struct PkeyDel {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// The same for operation contexts, which OpenSslRaw creates anew for each call.
struct CtxDel {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDel>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxDel>;

// Copies one number out of an OpenSSL key by way of big-endian bytes, the form both libraries
// share. Gives null if the key has no such parameter.
BN Param(EVP_PKEY* pk, const char* name) {
    // Must start as null: OpenSSL then allocates the number, and this function has to free it.
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pk, name, &b) != 1) return nullptr;
    // BN_num_bytes counts without leading zeros, so the buffer fits exactly what BN_bn2bin writes;
    // 65537 takes 3 bytes.
    std::vector<std::uint8_t> v(BN_num_bytes(b));
    BN_bn2bin(b, v.data());
    BN_clear_free(b);
    return BytesBEtoBN(v);
}

// The same key in both forms: pkey for OpenSSL, key for the code under test. bytes is the modulus
// length, which is the width of every raw block compared.
struct Fixture {
    Pkey pkey;
    RSAKeys::RSAKeyType key;
    std::size_t bytes = 0;
};

Fixture MakeKey(int bits) {
    Fixture f;
    PkeyCtx kc(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY_keygen_init(kc.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(kc.get(), bits);
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen(kc.get(), &raw);
    // Ownership passes to f.pkey here; raw stays usable below only as a borrowed pointer.
    f.pkey.reset(raw);
    f.key.n = Param(raw, OSSL_PKEY_PARAM_RSA_N);
    f.key.publicExp = Param(raw, OSSL_PKEY_PARAM_RSA_E);
    f.key.privateExp = Param(raw, OSSL_PKEY_PARAM_RSA_D);
    f.key.p = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1);
    f.key.q = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2);
    f.key.dp = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    f.key.dq = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    // OpenSSL's first coefficient is the inverse of q modulo p, which matches qinv only while p is
    // factor 1 and q is factor 2.
    f.key.qinv = Param(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    f.bytes = std::size_t(EVP_PKEY_get_size(raw));
    return f;
}

// Raw RSA blocks have the full modulus width. A number with a zero top byte would otherwise come
// out shorter than OpenSSL's output and fail the comparison.
std::vector<std::uint8_t> Fixed(const BN& v, std::size_t n) {
    std::vector<std::uint8_t> out;
    BNtoBytesExact(v, std::uint32_t(n), out);
    return out;
}

// OpenSSL's raw private operation (decrypt without padding) or public one.
std::vector<std::uint8_t> OpenSslRaw(EVP_PKEY* pk, const std::vector<std::uint8_t>& in, bool priv) {
    // Each call gets its own context, so the private and public operations share no settings.
    PkeyCtx c(EVP_PKEY_CTX_new(pk, nullptr));
    if (priv)
        EVP_PKEY_decrypt_init(c.get());
    else
        EVP_PKEY_encrypt_init(c.get());
    // The padding can only be set once the operation has been initialised. Without padding the
    // input must be as long as the modulus, which is why callers pass a Fixed block.
    EVP_PKEY_CTX_set_rsa_padding(c.get(), RSA_NO_PADDING);
    std::vector<std::uint8_t> out(in.size());
    std::size_t len = out.size();
    int ok = priv ? EVP_PKEY_decrypt(c.get(), out.data(), &len, in.data(), in.size())
                  : EVP_PKEY_encrypt(c.get(), out.data(), &len, in.data(), in.size());
    // An empty result cannot equal a full-width block, so a failed OpenSSL call appears as a
    // mismatch in the test.
    if (ok != 1) return {};
    out.resize(len);
    return out;
}

// Reduces a random number modulo n and draws again on zero, so the result lies between 1 and n-1.
BN RandomBelowN(const BN& n) {
    for (;;) {
        BN r = Rand(Nwords(n));
        r = ModU(r, n);
        if (!IsZero(r)) return r;
    }
}

class RsaAgainstOpenSsl : public ::testing::TestWithParam<int> {};

// Each round takes one random c through four checks: the private operation against OpenSSL,
// SlowDecrypt against that result, the public operation against OpenSSL, and the way back from m
// to c.
TEST_P(RsaAgainstOpenSsl, PrivateAndPublicOperationsMatch) {
    Fixture f = MakeKey(GetParam());
    for (int i = 0; i < 12; ++i) {
        BN c = RandomBelowN(f.key.n);
        const auto cb = Fixed(c, f.bytes);
        BN m = RSA::PrivKeyEncode(c, f.key);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Fixed(m, f.bytes), OpenSslRaw(f.pkey.get(), cb, true));
        BN slow = RSA::SlowDecrypt(c, f.key);
        ASSERT_NE(slow, nullptr);
        EXPECT_EQ(Cmp(slow, m), 0);
        BN e = RSA::PubKeyEncode(c, f.key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(Fixed(e, f.bytes), OpenSslRaw(f.pkey.get(), cb, false));
        BN back = RSA::PubKeyEncode(m, f.key);
        EXPECT_EQ(Cmp(back, c), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaAgainstOpenSsl, ::testing::Values(512, 1024, 2048));

// Generates one 2048-bit key for the whole suite, since key generation is slow. The tests share
// it, so one that changes a field must put the old value back before it ends.
class RsaKey : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixture_ = std::make_unique<Fixture>(MakeKey(2048)); }
    static void TearDownTestSuite() { fixture_.reset(); }
    static std::unique_ptr<Fixture> fixture_;
    RSAKeys::RSAKeyType& key() { return fixture_->key; }
};
std::unique_ptr<Fixture> RsaKey::fixture_;

TEST_F(RsaKey, EdgeValuesRoundTrip) {
    // n-1 is the largest value allowed. Like 0 and 1, it encrypts to itself, because it equals -1
    // modulo n and the public exponent is odd.
    BN nm1 = CopyBN(key().n);
    Decr(nm1);
    BN values[] = {Zero(), MakeBignum(1), MakeBignum(2), std::move(nm1)};
    for (const BN& m : values) {
        BN c = RSA::Encrypt(m, key());
        ASSERT_NE(c, nullptr);
        BN back = RSA::Decrypt(c, key());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Cmp(back, m), 0) << ToDecimal(m);
        EXPECT_EQ(Cmp(RSA::SlowDecrypt(c, key()), m), 0);
    }
}

TEST_F(RsaKey, InputsOutsideTheModulusAreRefused) {
    BN n = CopyBN(key().n);
    BN np1 = CopyBN(n);
    Incr(np1);
    BN twice = Sum(n, n);
    BN minus1 = MakeBignum(-1);
    // The values sit around the allowed range 0 to n-1: n is the first one too large, n+1 and 2n
    // lie beyond it, and -1 is just below zero.
    const BN* bad[] = {&n, &np1, &twice, &minus1};
    for (const BN* v : bad) {
        EXPECT_EQ(RSA::PubKeyEncode(*v, key()), nullptr);
        EXPECT_EQ(RSA::PrivKeyEncode(*v, key()), nullptr);
        EXPECT_EQ(RSA::SlowDecrypt(*v, key()), nullptr);
    }
    // Negating zero may leave a sign on it. The range check that turns away -1 must still accept
    // this value.
    BN negZero = Zero();
    Negate(negZero);
    BN r = RSA::PrivKeyEncode(negZero, key());
    ASSERT_NE(r, nullptr) << "a negative zero is zero";
    EXPECT_TRUE(IsZero(r));
}

TEST_F(RsaKey, FaultyCrtValuesAreNeverReturned) {
    BN c = RandomBelowN(key().n);
    BN good = RSA::PrivKeyEncode(c, key());
    ASSERT_NE(good, nullptr);
    // Each CRT value corrupted in turn (the classic fault: one wrong half leaks a factor).
    BN RSAKeys::RSAKeyType::*fields[] = {&RSAKeys::RSAKeyType::dp, &RSAKeys::RSAKeyType::dq,
                                         &RSAKeys::RSAKeyType::qinv, &RSAKeys::RSAKeyType::p};
    for (auto field : fields) {
        // The right value is kept aside and moved back after the check, so that each pass has just
        // one wrong field.
        BN saved = CopyBN(key().*field);
        // Adding one twice changes the value but keeps its parity, so p stays odd.
        Incr(key().*field);
        Incr(key().*field);
        EXPECT_EQ(RSA::PrivKeyEncode(c, key()), nullptr);
        key().*field = std::move(saved);
    }
    // SlowDecrypt is tried with a wrong private exponent while the CRT fields are correct again.
    BN d = CopyBN(key().privateExp);
    Incr(key().privateExp);
    EXPECT_EQ(RSA::SlowDecrypt(c, key()), nullptr) << "a wrong d fails the check as well";
    key().privateExp = std::move(d);
    // With every field restored, the operation must give the first result again. This also shows
    // that the shared key is intact for the other tests.
    BN again = RSA::PrivKeyEncode(c, key());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Cmp(again, good), 0);
}

// A key holding only n and the public exponent can do the public operation and nothing else; a key
// from InitKey can do neither.
TEST_F(RsaKey, IncompleteKeysAreRefused) {
    RSAKeys::RSAKeyType pub;
    pub.n = CopyBN(key().n);
    pub.publicExp = CopyBN(key().publicExp);
    // 12345 is far below n, so the refusals that follow come from the missing fields and not from
    // the range check.
    BN m = MakeBignum(12345);
    EXPECT_NE(RSA::PubKeyEncode(m, pub), nullptr);
    EXPECT_EQ(RSA::PrivKeyEncode(m, pub), nullptr);
    EXPECT_EQ(RSA::SlowDecrypt(m, pub), nullptr);
    RSAKeys::RSAKeyType empty = RSAKeys::InitKey();
    EXPECT_EQ(RSA::PubKeyEncode(m, empty), nullptr);
    EXPECT_EQ(RSA::PrivKeyEncode(m, empty), nullptr);
}

TEST(RsaKeys, InitIsNilDiscard) {
    RSAKeys::RSAKeyType k = RSAKeys::InitKey();
    EXPECT_TRUE(RSAKeys::IsNilKey(k));
    // Just two fields are set, so DiscardKey meets filled and null fields in the same key.
    k.n = MakeBignum(5);
    k.qinv = MakeBignum(3);
    EXPECT_FALSE(RSAKeys::IsNilKey(k));
    RSAKeys::DiscardKey(k);
    EXPECT_TRUE(RSAKeys::IsNilKey(k));
    RSAKeys::DiscardKey(k);  // again: null fields are skipped
    EXPECT_TRUE(RSAKeys::IsNilKey(k));
}

}  // namespace
