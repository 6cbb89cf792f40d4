// X25519: every Wycheproof case and the RFC 7748 examples, on both code paths.
#include "CryptTestSupport.h"
#include "X25519.h"

using namespace cryptest;

namespace {

class X25519Test : public BothPaths {};
CRYPT_BOTH_PATHS(X25519Test);

using Key = std::array<std::uint8_t, 32>;

Key K(std::string_view hex) {
    Key k{};
    const Bytes b = Hex(hex);
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// Every case must give the vector's shared value. The "acceptable" ones are decided so:
// - Twist, EdgeCaseShared, EdgeCaseMultiplication: the peer value is computed with like any
//   other (RFC 7748 does not ask for a curve check), so the result must match.
// - NonCanonicalPublic, SpecialPublicKey: values from p up are reduced mod p (RFC 7748 5), and
//   the top bit is ignored; the result must match.
// - LowOrderPublic, SmallPublicKey, ZeroSharedSecret: the result is all zero; it must be
//   computed (zero) and refused, as RFC 7748 6.1 lets a party do.
// Whatever the flag, a false return means exactly an all-zero result.
TEST_P(X25519Test, WycheproofVectors) {
    const nlohmann::json doc = LoadWycheproof("x25519_test.json");
    ASSERT_FALSE(doc.is_null()) << "vector file missing";
    int count = 0, refused = 0;
    for (const auto& g : doc["testGroups"]) {
        for (const auto& t : g["tests"]) {
            ++count;
            const std::string id = "tcId " + std::to_string(int(t["tcId"]));
            const Key priv = K(std::string(t["private"])), pub = K(std::string(t["public"]));
            const std::string want = t["shared"];
            Key got{};
            const bool ok = X25519::Shared(priv, pub, got);
            EXPECT_EQ(ToHex(got), want) << id;
            const bool zero = want == std::string(64, '0');
            EXPECT_EQ(ok, !zero) << id;
            if (zero) {
                ++refused;
                EXPECT_NE(t["result"], "valid") << id;
            }
        }
    }
    EXPECT_EQ(count, int(doc["numberOfTests"]));
    EXPECT_GT(refused, 0);
}

// RFC 7748 6.1: both public values and the common secret; 5.2: one and 1000 iterations.
TEST_P(X25519Test, Rfc7748Examples) {
    const Key a = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Key b = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Key pa{}, pb{}, s1{}, s2{};
    X25519::PublicKey(a, pa);
    X25519::PublicKey(b, pb);
    EXPECT_EQ(ToHex(pa), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ToHex(pb), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    ASSERT_TRUE(X25519::Shared(a, pb, s1));
    ASSERT_TRUE(X25519::Shared(b, pa, s2));
    EXPECT_EQ(ToHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(s1, s2);

    Key k = K("0900000000000000000000000000000000000000000000000000000000000000"), u = k;
    for (int i = 1; i <= 1000; ++i) {
        Key r{};
        X25519::Shared(k, u, r);
        u = k;
        k = r;
        if (i == 1) {
            EXPECT_EQ(ToHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(ToHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

}  // namespace
