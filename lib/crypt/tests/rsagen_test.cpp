// RSA key generation: sizes of the primes and the modulus, the key relations (checked with
// GMP), OpenSSL's own key check, and the console lines.
#define RSA ossl_RSA
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#undef RSA

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BigNum.h"
#include "RSA.h"
#include "RSAGenerate.h"

using namespace BigNum;

namespace {

// Owns one GMP integer, so that the checks use arithmetic independent of BigNum. Copying is
// disabled because two objects holding the same storage would both clear it.
struct Z {
    mpz_t v;
    Z() { mpz_init(v); }
    explicit Z(const BN& b) {
        mpz_init(v);
        std::vector<std::uint8_t> bytes;
        BNtoBytesBE(b, bytes);
        // Reads the bytes with the most significant first, the order BNtoBytesBE writes, one byte
        // per word and no unused bits.
        mpz_import(v, bytes.size(), 1, 1, 1, 0, bytes.data());
    }
    ~Z() { mpz_clear(v); }
    Z(const Z&) = delete;
    Z& operator=(const Z&) = delete;
};

// Runs RSA_Generate with its console lines captured.
RSAKeys::RSAKeyType Generate(std::uint32_t bits, std::string* console = nullptr) {
    char* buf = nullptr;
    std::size_t len = 0;
    std::FILE* mem = open_memstream(&buf, &len);
    RSAKeys::RSAKeyType key = RSAGenerate::RSA_Generate(bits, mem);
    // The stream has to be closed before buf and len are read, because they are only brought up to
    // date on a flush or close.
    std::fclose(mem);
    if (console) console->assign(buf, len);
    // open_memstream allocates the buffer, and the caller must free it even when the text was not
    // asked for.
    std::free(buf);
    return key;
}

// Checks every field against the others. The key must be complete, so callers first make sure that
// it is not nil.
void ExpectConsistent(const RSAKeys::RSAKeyType& k) {
    Z n(k.n), e(k.publicExp), d(k.privateExp), p(k.p), q(k.q), dp(k.dp), dq(k.dq), qinv(k.qinv);
    Z t, pm1, qm1, lambda;
    mpz_mul(t.v, p.v, q.v);
    EXPECT_EQ(mpz_cmp(t.v, n.v), 0) << "n = p*q";
    EXPECT_EQ(mpz_cmp_ui(e.v, 65537), 0);
    // GMP returns 0 only for a number that is certainly composite; both of its other answers,
    // probable and proven prime, pass.
    EXPECT_NE(mpz_probab_prime_p(p.v, 30), 0);
    EXPECT_NE(mpz_probab_prime_p(q.v, 30), 0);
    EXPECT_NE(mpz_cmp(p.v, q.v), 0);
    mpz_sub_ui(pm1.v, p.v, 1);
    mpz_sub_ui(qm1.v, q.v, 1);
    // Uses the least common multiple and not the product of p-1 and q-1. For p = 5 and q = 7 that
    // is 12 instead of 24, so the test expects the smaller private exponent.
    mpz_lcm(lambda.v, pm1.v, qm1.v);
    mpz_mul(t.v, e.v, d.v);
    mpz_mod(t.v, t.v, lambda.v);
    EXPECT_EQ(mpz_cmp_ui(t.v, 1), 0) << "e*d = 1 mod lambda";
    EXPECT_LT(mpz_cmp(d.v, lambda.v), 0) << "d < lambda";
    // dp and dq must be the private exponent fully reduced modulo p-1 and q-1; a value that is
    // merely congruent fails.
    mpz_mod(t.v, d.v, pm1.v);
    EXPECT_EQ(mpz_cmp(t.v, dp.v), 0);
    mpz_mod(t.v, d.v, qm1.v);
    EXPECT_EQ(mpz_cmp(t.v, dq.v), 0);
    mpz_mul(t.v, q.v, qinv.v);
    mpz_mod(t.v, t.v, p.v);
    EXPECT_EQ(mpz_cmp_ui(t.v, 1), 0) << "q*qinv = 1 mod p";
    // qinv must also be the reduced inverse, below p.
    EXPECT_LT(mpz_cmp(qinv.v, p.v), 0);
}

TEST(RsaGenerate, TooSmallAKeyIsRefused) {
    std::string out;
    // 63 is one below the smallest size used in the next test, so the two tests fix the limit from
    // both sides.
    RSAKeys::RSAKeyType k = Generate(63, &out);
    EXPECT_TRUE(RSAKeys::IsNilKey(k));
    // The text is compared whole, so the refusal must come before any line about the search for
    // primes.
    EXPECT_EQ(out, "ERROR: specified key size is too small.\n");
    k = Generate(0, &out);
    EXPECT_TRUE(RSAKeys::IsNilKey(k));
}

TEST(RsaGenerate, PrimeAndModulusSizes) {
    // In each row the two prime sizes add up to the key size, and p takes a multiple of 32 bits
    // that is at most half. For 1000 bits, half is 500, p gets 480 and q the remaining 520.
    struct Case {
        std::uint32_t bits, pbits, qbits;
    } cases[] = {{64, 32, 32}, {65, 32, 33}, {95, 32, 63}, {512, 256, 256},
                 {1000, 480, 520}, {1024, 512, 512}, {1025, 512, 513}};
    for (const Case& c : cases) {
        std::string out;
        RSAKeys::RSAKeyType k = Generate(c.bits, &out);
        ASSERT_FALSE(RSAKeys::IsNilKey(k)) << c.bits;
        EXPECT_EQ(Nbits(k.p), c.pbits) << c.bits;
        EXPECT_EQ(Nbits(k.q), c.qbits) << c.bits;
        const std::uint32_t nb = Nbits(k.n);
        // A product of two 32-bit primes has 64 or 63 bits, since the smallest 32-bit factors
        // already give 2^31 * 2^31 = 2^62, a 63-bit number. Both lengths are therefore accepted.
        EXPECT_TRUE(nb == c.bits || nb == c.bits - 1) << c.bits << " gave " << nb;
        EXPECT_EQ(out, "Desired key length is " + std::to_string(c.bits) +
                           " bits\nLooking for first prime\nLooking for second prime\n");
        ExpectConsistent(k);
        // m^(e*d) = m through the raw operations.
        BN m = ModU(Rand(Nwords(k.n)), k.n);
        // m was reduced modulo n, so it lies in the range that the raw operations accept.
        BN c2 = RSA::PubKeyEncode(m, k);
        BN back = RSA::PrivKeyEncode(c2, k);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Cmp(back, m), 0);
    }
}

// OpenSSL's own key check (primes, exponents, CRT values) accepts generated keys.
TEST(RsaGenerate, OpenSslAcceptsTheKey) {
    for (std::uint32_t bits : {1024u, 2048u}) {
        RSAKeys::RSAKeyType k = Generate(bits);
        ASSERT_FALSE(RSAKeys::IsNilKey(k));
        // fields and names are matched by index in the loop below, so both lists must keep the
        // same order.
        const BN* fields[] = {&k.n, &k.publicExp, &k.privateExp, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
        const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                               OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                               OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                               OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
        OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
        std::vector<BIGNUM*> bns;
        for (int i = 0; i < 8; ++i) {
            std::vector<std::uint8_t> bytes;
            BNtoBytesBE(*fields[i], bytes);
            // The numbers are kept in bns because the builder holds only pointers to them until
            // OSSL_PARAM_BLD_to_param copies the values. Freeing one inside the loop would leave a
            // dangling pointer.
            bns.push_back(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr));
            OSSL_PARAM_BLD_push_BN(bld, names[i], bns.back());
        }
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        EVP_PKEY* pkey = nullptr;
        ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params), 1);
        // The check needs a context bound to the finished key; ctx was made from the algorithm
        // name and only served to import it.
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_check(check), 1) << bits;
        EVP_PKEY_CTX_free(check);
        EVP_PKEY_free(pkey);
        EVP_PKEY_CTX_free(ctx);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(bld);
        for (BIGNUM* b : bns) BN_clear_free(b);
    }
}

// A mask for n bits has the n lowest bits set, so 8 gives 2^8 - 1 = 255.
TEST(RsaGenerate, MakeMask) {
    EXPECT_EQ(RSAGenerate::MakeMask(1), 0x1u);
    EXPECT_EQ(RSAGenerate::MakeMask(8), 0xFFu);
    EXPECT_EQ(RSAGenerate::MakeMask(31), 0x7FFFFFFFu);
}

}  // namespace
