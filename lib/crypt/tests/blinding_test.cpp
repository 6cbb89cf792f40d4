// The RSA private operation's protections: a fresh blinding value every time, and the
// constant-time CRT (reductions by the primes without division) giving the right result on
// every engine, for balanced and unbalanced primes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "BigNum.h"
#include "Montgomery.h"
#include "RSA.h"
#include "RSAGenerate.h"
#include "RSAKeys.h"

using namespace BigNum;

namespace {

std::mutex gSeenLock;
std::vector<BN> gSeen;

void Record(const BN& blinded) {
    std::lock_guard<std::mutex> lock(gSeenLock);
    gSeen.push_back(CopyBN(blinded));
}

class RsaKeys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 1000 bits: primes of 480 and 520 bits, so q has more limbs than p.
        for (std::uint32_t bits : {1000u, 1024u, 2048u}) keys_.push_back(RSAGenerate::RSA_Generate(bits, nullptr));
    }
    static void TearDownTestSuite() {
        for (auto& k : keys_) RSAKeys::DiscardKey(k);
        keys_.clear();
    }
    void TearDown() override {
        RSA::SetBlindedInputObserver(nullptr);
        Montgomery::SelectEngine(Montgomery::Engine::Best);
        gSeen.clear();
    }
    static std::vector<RSAKeys::RSAKeyType> keys_;
};
std::vector<RSAKeys::RSAKeyType> RsaKeys::keys_;

// Two private operations on the same input must not exponentiate the same value: if blinding
// stopped, the exponentiation would see the input itself, twice.
TEST_F(RsaKeys, EveryPrivateOperationUsesAFreshBlindingValue) {
    RSA::SetBlindedInputObserver(Record);
    const RSAKeys::RSAKeyType& key = keys_[1];
    BN m = MakeBignum(0x1234567);
    BN c = RSA::PubKeyEncode(m, key);
    BN r1 = RSA::PrivKeyEncode(c, key);
    BN r2 = RSA::PrivKeyEncode(c, key);
    BN r3 = RSA::SlowDecrypt(c, key);
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(Cmp(r1, m), 0);
    EXPECT_EQ(Cmp(r2, m), 0);
    EXPECT_EQ(Cmp(r3, m), 0);
    ASSERT_EQ(gSeen.size(), 3u);
    for (std::size_t i = 0; i < gSeen.size(); ++i) {
        EXPECT_NE(Cmp(gSeen[i], c), 0) << "operation " << i << " exponentiated the unblinded input";
        for (std::size_t j = i + 1; j < gSeen.size(); ++j)
            EXPECT_NE(Cmp(gSeen[i], gSeen[j]), 0) << "operations " << i << " and " << j
                                                  << " used the same blinding value";
    }
}

// A blinding pair is reused squared and made afresh now and then: across more operations
// than one pair serves, and with two keys taking turns, every blinded input is new and every
// result right.
TEST_F(RsaKeys, BlindingStaysFreshAcrossManyOperationsAndKeys) {
    RSA::SetBlindedInputObserver(Record);
    BN m = MakeBignum(0xC0FFEE);
    BN c0 = RSA::PubKeyEncode(m, keys_[0]);
    BN c1 = RSA::PubKeyEncode(m, keys_[1]);
    constexpr int kOps = 80;
    for (int i = 0; i < kOps; ++i) {
        BN r = RSA::PrivKeyEncode(i % 3 == 0 ? c0 : c1, keys_[i % 3 == 0 ? 0 : 1]);
        ASSERT_TRUE(r) << "operation " << i;
        EXPECT_EQ(Cmp(r, m), 0) << "operation " << i;
    }
    ASSERT_EQ(gSeen.size(), std::size_t(kOps));
    for (std::size_t i = 0; i < gSeen.size(); ++i)
        for (std::size_t j = i + 1; j < gSeen.size(); ++j)
            ASSERT_NE(Cmp(gSeen[i], gSeen[j]), 0) << "operations " << i << " and " << j << " blinded alike";
}

// Two keys with one modulus and different public exponents (a damaged or
// re-made key file): a blinding value made for one exponent must never serve the
// other, or the second key's signatures come out wrong.
TEST_F(RsaKeys, KeysSharingAModulusKeepTheirOwnBlinding) {
    const RSAKeys::RSAKeyType& a = keys_[2];
    RSAKeys::RSAKeyType b = RSAKeys::InitKey();
    BN one = MakeBignum(1);
    BN pm1 = Diff(a.p, one), qm1 = Diff(a.q, one), phi = Prod(pm1, qm1);
    for (std::int32_t e : {3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
        BN eb = MakeBignum(e);
        BN d = ModInverse(eb, phi);
        if (!d || Cmp(eb, a.publicExp) == 0) continue;
        b.n = CopyBN(a.n);
        b.publicExp = std::move(eb);
        b.privateExp = Mod(d, phi);
        b.p = CopyBN(a.p);
        b.q = CopyBN(a.q);
        b.dp = Mod(d, pm1);
        b.dq = Mod(d, qm1);
        b.qinv = CopyBN(a.qinv);
        break;
    }
    ASSERT_TRUE(b.publicExp) << "no small exponent fits this key";
    BN m = MakeBignum(0x5EED);
    for (int round = 0; round < 3; ++round) {
        for (const RSAKeys::RSAKeyType* k : {&a, static_cast<const RSAKeys::RSAKeyType*>(&b)}) {
            BN c = RSA::PubKeyEncode(m, *k);
            BN r = RSA::PrivKeyEncode(c, *k);
            ASSERT_TRUE(r) << "round " << round;
            EXPECT_EQ(Cmp(r, m), 0) << "round " << round << (k == &a ? " first key" : " second key");
        }
    }
    RSAKeys::DiscardKey(b);
}

TEST_F(RsaKeys, ConstantTimeCrtIsRightOnEveryEngine) {
    for (Montgomery::Engine e : {Montgomery::Engine::Best, Montgomery::Engine::Scalar, Montgomery::Engine::Portable}) {
        Montgomery::SelectEngine(e);
        for (const RSAKeys::RSAKeyType& key : keys_) {
            BN nm1 = CopyBN(key.n);
            Decr(nm1);
            std::vector<BN> inputs;
            inputs.push_back(Zero());
            inputs.push_back(MakeBignum(1));
            inputs.push_back(CopyBN(nm1));
            inputs.push_back(CopyBN(key.p));  // a multiple of p: m1 = 0
            inputs.push_back(CopyBN(key.q));
            for (int i = 0; i < 4; ++i) inputs.push_back(ModU(Rand(Nwords(key.n)), key.n));
            for (const BN& m : inputs) {
                BN c = RSA::PubKeyEncode(m, key);
                ASSERT_TRUE(c);
                BN r = RSA::PrivKeyEncode(c, key);
                ASSERT_TRUE(r) << "engine " << int(e) << ", " << Nbits(key.n) << " bits";
                EXPECT_EQ(Cmp(r, m), 0) << "engine " << int(e) << ", " << Nbits(key.n) << " bits, m = "
                                        << ToDecimal(m);
            }
        }
    }
}

// The same key with p and q swapped (qinv recomputed): the larger prime now comes first.
TEST_F(RsaKeys, PrimesInEitherOrder) {
    const RSAKeys::RSAKeyType& key = keys_[0];
    RSAKeys::RSAKeyType swapped;
    swapped.n = CopyBN(key.n);
    swapped.publicExp = CopyBN(key.publicExp);
    swapped.privateExp = CopyBN(key.privateExp);
    swapped.p = CopyBN(key.q);
    swapped.q = CopyBN(key.p);
    swapped.dp = CopyBN(key.dq);
    swapped.dq = CopyBN(key.dp);
    swapped.qinv = ModInverse(key.p, key.q);
    for (int i = 0; i < 4; ++i) {
        BN m = ModU(Rand(Nwords(key.n)), key.n);
        BN r = RSA::PrivKeyEncode(RSA::PubKeyEncode(m, swapped), swapped);
        ASSERT_TRUE(r);
        EXPECT_EQ(Cmp(r, m), 0);
    }
    RSAKeys::DiscardKey(swapped);
}

}  // namespace
