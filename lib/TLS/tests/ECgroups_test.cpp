// ECDH on P-256, P-384 and P-521: Wycheproof vectors, differential checks
// against OpenSSL's EC code on random scalars, point validation, and the
// ServerECDHParams exchange between the two TLS halves.
#include "TLSECgroups.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TLSTestUtil.h"

using namespace TLSECgroups;
using tlstest::Hex;
using tlstest::ToHex;

namespace {

// One row per curve for the parameterized tests. The point size is one tag byte plus two
// coordinates: 1 + 2 * 32 = 65 for P-256 and 1 + 2 * 66 = 133 for P-521.
struct CurveCase {
    ECgroup group;
    int nid;
    const char* wycheproof;
    std::size_t pointBytes;
};

const CurveCase kCurves[] = {
    {ECgroup::secp256r1, NID_X9_62_prime256v1, "ecdh_secp256r1_ecpoint_test.json", 65},
    {ECgroup::secp384r1, NID_secp384r1, "ecdh_secp384r1_ecpoint_test.json", 97},
    {ECgroup::secp521r1, NID_secp521r1, "ecdh_secp521r1_ecpoint_test.json", 133},
};

// Runs each TEST_P once per curve with OpenSSL as the reference. The fixture owns the OpenSSL
// group and context, and its helpers give expected points and random scalars.
class ECCurve : public ::testing::TestWithParam<CurveCase> {
protected:
    void SetUp() override {
        group_ = EC_GROUP_new_by_curve_name(GetParam().nid);
        ctx_ = BN_CTX_new();
        ASSERT_NE(group_, nullptr);
    }
    // This also runs when SetUp fails; the OpenSSL free functions accept null, so a group that was
    // not created does no harm.
    void TearDown() override {
        EC_GROUP_free(group_);
        BN_CTX_free(ctx_);
    }

    // OpenSSL's k * P (P = generator when point is empty), encoded uncompressed.
    Bytes OpenSSLMul(const std::vector<std::uint8_t>& k, const Bytes& point) {
        BIGNUM* bk = BN_bin2bn(k.data(), static_cast<int>(k.size()), nullptr);
        EC_POINT* r = EC_POINT_new(group_);
        EC_POINT* p = nullptr;
        // EC_POINT_mul computes a multiple of the generator plus a multiple of a given point, and
        // a null argument drops that term. The first call therefore uses only the generator and
        // the second only the point.
        if (point.empty()) {
            EC_POINT_mul(group_, r, bk, nullptr, nullptr, ctx_);
        } else {
            p = EC_POINT_new(group_);
            EC_POINT_oct2point(group_, p, point.data(), point.size(), ctx_);
            EC_POINT_mul(group_, r, nullptr, p, bk, ctx_);
        }
        // 200 bytes is more than the largest encoding used here, 133 for P-521; the vector is then
        // cut to the length OpenSSL reports.
        Bytes out(200);
        const std::size_t n =
            EC_POINT_point2oct(group_, r, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx_);
        out.resize(n);
        EC_POINT_free(r);
        // In the generator case p is still null, which EC_POINT_free accepts.
        EC_POINT_free(p);
        BN_free(bk);
        return out;
    }

    // Uniform scalar in [1, n-1] from a seeded generator (replayable).
    std::vector<std::uint8_t> RandomScalar(std::mt19937_64& rng) {
        // The order is borrowed from the group and must not be freed or changed here.
        const BIGNUM* n = EC_GROUP_get0_order(group_);
        const std::size_t len = FieldBytes(GetParam().group);
        std::vector<std::uint8_t> k(len);
        // Draws again until the value lies in range. Reducing modulo n instead would favour small
        // scalars.
        for (;;) {
            for (auto& b : k) b = static_cast<std::uint8_t>(rng());
            // Clears the bits above the length of n. For P-521 the shift is 8 * 66 - 521 = 7,
            // which leaves one bit in the top byte; without it only about one draw in 128 would be
            // below n. When n fills all its bytes the shift is 0 and nothing changes.
            k[0] &= static_cast<std::uint8_t>(0xFF >> (8 * len - BN_num_bits(n)));
            BIGNUM* bk = BN_bin2bn(k.data(), static_cast<int>(len), nullptr);
            const bool ok = !BN_is_zero(bk) && BN_cmp(bk, n) < 0;
            BN_free(bk);
            if (ok) return k;
        }
    }

    EC_GROUP* group_ = nullptr;
    BN_CTX* ctx_ = nullptr;
};

TEST_P(ECCurve, WycheproofVectors) {
    std::ifstream in(tlstest::WycheproofFile(GetParam().wycheproof));
    ASSERT_TRUE(in) << GetParam().wycheproof;
    const auto doc = nlohmann::json::parse(in);
    int valid = 0, refused = 0, index = 0;
    for (const auto& g : doc["testGroups"]) {
        for (const auto& t : g["tests"]) {
            // Under the sanitizer every sixth valid case is enough; refusals are cheap.
            if (tlstest::SanitizerBuild() && t["result"] != "invalid" && index++ % 6 != 0) continue;
            // The public value is passed on exactly as the vector gives it, so malformed encodings
            // reach the library's own parser.
            const auto pub = Hex(t["public"].get<std::string>());
            // The scalar is not padded, so SharedSecret must also take scalars shorter than the
            // field. The loop below stops at field length, so 33 bytes with a leading zero become
            // 32 while a zero inside the normal width stays.
            auto priv = Hex(t["private"].get<std::string>());
            // Wycheproof writes the scalar as a signed integer: drop a sign byte.
            while (priv.size() > FieldBytes(GetParam().group) && priv.front() == 0) priv.erase(priv.begin());
            SecretBytes secret;
            const bool ok = SharedSecret(GetParam().group, priv, pub, secret);
            const std::string result = t["result"];
            const std::string id = "tcId " + std::to_string(t["tcId"].get<int>()) + " " + t["comment"].get<std::string>();
            if (result == "valid") {
                // This stops at the first valid vector that fails, as there is no secret to
                // compare after that.
                ASSERT_TRUE(ok) << id;
                EXPECT_EQ(ToHex(secret), t["shared"].get<std::string>()) << id;
                ++valid;
            } else if (result == "invalid") {
                EXPECT_FALSE(ok) << id;
                ++refused;
            } else {
                // Acceptable: only the compressed form, which TLS 1.2 peers
                // here never send and this library does not read.
                bool compressed = false;
                // One matching flag among several is enough to mark the case as compressed.
                for (const auto& fl : t["flags"]) compressed |= fl == "CompressedPublic";
                EXPECT_TRUE(compressed) << id << ": a new kind of acceptable case";
                EXPECT_FALSE(ok) << id;
            }
        }
    }
    // The lower limits catch a vector file that parses but holds few usable cases, which would
    // otherwise pass without testing much. Since the sanitizer build runs one in six, its limit is
    // 300 / 6 = 50.
    EXPECT_GT(valid, tlstest::SanitizerBuild() ? 50 : 300);
    EXPECT_GT(refused, 5);
}

TEST_P(ECCurve, PublicKeysMatchOpenSSLOnRandomScalars) {
    // Adding the curve's nid gives each curve its own sequence, and the seed is printed on failure
    // so the scalar can be found again.
    const unsigned seed = 20240611u + static_cast<unsigned>(GetParam().nid);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < (tlstest::SanitizerBuild() ? 4 : 12); ++i) {
        const auto k = RandomScalar(rng);
        Bytes ours;
        ASSERT_TRUE(PublicFromPrivate(GetParam().group, k, ours)) << "seed " << seed << " i " << i;
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, {}))) << "seed " << seed << " i " << i;
        EXPECT_EQ(ours.size(), GetParam().pointBytes);
    }
    // Edge scalars: 1, 2, n - 1.
    const std::size_t len = FieldBytes(GetParam().group);
    // The scalar 2 needs a doubling of the generator, and n - 1 gives its negative: the same x
    // with y replaced by p - y.
    std::vector<std::uint8_t> one(len, 0), two(len, 0), nm1(len);
    one.back() = 1;
    two.back() = 2;
    // The order belongs to the group, so it is copied before the subtraction, which works in
    // place.
    BIGNUM* n = BN_dup(EC_GROUP_get0_order(group_));
    BN_sub_word(n, 1);
    BN_bn2binpad(n, nm1.data(), static_cast<int>(len));
    BN_free(n);
    for (const auto& k : {one, two, nm1}) {
        Bytes ours;
        ASSERT_TRUE(PublicFromPrivate(GetParam().group, k, ours));
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, {})));
    }
}

TEST_P(ECCurve, ScalarMultiplicationOfRandomPointsMatchesOpenSSL) {
    const unsigned seed = 77u + static_cast<unsigned>(GetParam().nid);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < (tlstest::SanitizerBuild() ? 3 : 8); ++i) {
        // A multiple of the generator is sure to be on the curve, so a failure below points at the
        // multiplication and not at the input.
        const Bytes P = OpenSSLMul(RandomScalar(rng), {});
        const auto k = RandomScalar(rng);
        Bytes ours;
        ASSERT_TRUE(ScalarMultiply(GetParam().group, k, P, ours)) << "seed " << seed << " i " << i;
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, P))) << "seed " << seed << " i " << i;
        SecretBytes shared;
        ASSERT_TRUE(SharedSecret(GetParam().group, k, P, shared));
        // Skips the two hex digits of the 04 tag and takes the x coordinate, 64 digits for P-256,
        // since the ECDH secret is x alone.
        EXPECT_EQ(ToHex(shared), ToHex(ours).substr(2, 2 * FieldBytes(GetParam().group)));
    }
}

// Scalars where window methods meet their exceptional additions (partial
// sums equal to +-the added multiple): just below n, around n/2, and for
// ScalarMultiply, which takes any scalar of field length, at and above n.
TEST_P(ECCurve, ScalarsNearTheOrderAndItsHalfMatchOpenSSL) {
    const auto g = GetParam().group;
    const std::size_t len = FieldBytes(g);
    std::mt19937_64 rng(5150u + static_cast<unsigned>(GetParam().nid));
    const Bytes P = OpenSSLMul(RandomScalar(rng), {});
    const BIGNUM* n = EC_GROUP_get0_order(group_);
    // Writes a number at full field length with leading zeros, the width that both multiplication
    // functions are given in this test.
    auto bytes = [&](const BIGNUM* v) {
        std::vector<std::uint8_t> out(len);
        BN_bn2binpad(v, out.data(), static_cast<int>(len));
        return out;
    };
    BIGNUM* half = BN_dup(n);
    BN_rshift1(half, half);  // (n - 1) / 2
    std::vector<std::vector<std::uint8_t>> inRange, aboveN;
    const int span = tlstest::SanitizerBuild() ? 6 : 34;
    // Each step adds n - j, half + j and half - (j - 1). With a span of 34 this covers n - 34 to n
    // - 1 and, without gaps, half - 33 to half + 34.
    for (int j = 1; j <= span; ++j) {
        BIGNUM* v = BN_dup(n);
        BN_sub_word(v, static_cast<BN_ULONG>(j));
        inRange.push_back(bytes(v));
        BN_copy(v, half);
        BN_add_word(v, static_cast<BN_ULONG>(j));
        inRange.push_back(bytes(v));
        BN_copy(v, half);
        BN_sub_word(v, static_cast<BN_ULONG>(j - 1));
        inRange.push_back(bytes(v));
        BN_copy(v, n);
        BN_add_word(v, static_cast<BN_ULONG>(j));
        // BN_bn2binpad cannot write a number wider than the buffer, so a sum that outgrows the
        // field length is left out.
        if (BN_num_bytes(v) <= static_cast<int>(len)) aboveN.push_back(bytes(v));
        BN_free(v);
    }
    BN_free(half);
    for (const auto& k : inRange) {
        Bytes ours;
        // Scalars below n go through both functions, so the generator path and the path for an
        // arbitrary point meet the same difficult values.
        ASSERT_TRUE(PublicFromPrivate(g, k, ours)) << ToHex(k);
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, {}))) << ToHex(k);
        ASSERT_TRUE(ScalarMultiply(g, k, P, ours)) << ToHex(k);
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, P))) << ToHex(k);
    }
    // Only ScalarMultiply gets these, because PublicFromPrivate refuses scalars from n upward.
    // Since n * P is the identity, (n + j) * P must equal j * P.
    for (const auto& k : aboveN) {
        Bytes ours;
        ASSERT_TRUE(ScalarMultiply(g, k, P, ours)) << ToHex(k);
        EXPECT_EQ(ToHex(ours), ToHex(OpenSSLMul(k, P))) << ToHex(k);
    }
    // k = n gives the identity, which has no encoding.
    Bytes none;
    EXPECT_FALSE(ScalarMultiply(g, bytes(n), P, none));
}

TEST_P(ECCurve, KeyPairsAgreeAndPrivateScalarsAreInRange) {
    const auto g = GetParam().group;
    SecretBytes d1, d2, s1, s2;
    Bytes q1, q2;
    ASSERT_TRUE(PubPrivPair(g, d1, q1));
    ASSERT_TRUE(PubPrivPair(g, d2, q2));
    EXPECT_EQ(d1.size(), FieldBytes(g));
    EXPECT_EQ(q1.size(), GetParam().pointBytes);
    EXPECT_EQ(q1[0], 0x04);
    EXPECT_NE(ToHex(d1), ToHex(d2));
    // Both sides reach the same point, d1 * d2 times the generator, so the secrets must match.
    // Agreement alone could hide an error common to both, so q1 is also compared with OpenSSL
    // below.
    ASSERT_TRUE(SharedSecret(g, d1, q2, s1));
    ASSERT_TRUE(SharedSecret(g, d2, q1, s2));
    EXPECT_EQ(ToHex(s1), ToHex(s2));
    EXPECT_EQ(ToHex(q1), ToHex(OpenSSLMul(std::vector<std::uint8_t>(d1.begin(), d1.end()), {})));
}

TEST_P(ECCurve, InvalidPeerPointsAndScalarsAreRefused) {
    const auto g = GetParam().group;
    const std::size_t fb = FieldBytes(g);
    SecretBytes d, s;
    Bytes q;
    ASSERT_TRUE(PubPrivPair(g, d, q));
    // The unchanged point must pass first, so that each refusal below comes from the one thing
    // altered.
    ASSERT_TRUE(PointValid(g, q));

    Bytes offCurve = q;
    // For a given x only y and p - y lie on the curve, so changing the lowest bit of y takes the
    // point off it.
    offCurve.back() ^= 1;
    // The tag carries the parity of y, so this is a correct compressed form of the same point and
    // is refused for its format alone.
    Bytes compressed(q.begin(), q.begin() + 1 + static_cast<std::ptrdiff_t>(fb));
    compressed[0] = static_cast<std::uint8_t>(0x02 | (q.back() & 1));
    Bytes zeros(1 + 2 * fb, 0);
    zeros[0] = 0x04;
    Bytes badTag = q;
    badTag[0] = 0x06;
    Bytes shortPoint(q.begin(), q.end() - 1);
    Bytes longPoint = q;
    longPoint.push_back(0);
    // x = p (not reduced) is refused even before the curve equation.
    Bytes xIsP = q;
    {
        BIGNUM* p = BN_new();
        EC_GROUP_get_curve(group_, p, nullptr, nullptr, ctx_);
        // Overwrites x just after the tag and leaves y alone. p itself still fits in fb bytes, so
        // the length gives nothing away.
        BN_bn2binpad(p, xIsP.data() + 1, static_cast<int>(fb));
        BN_free(p);
    }
    const std::pair<const char*, Bytes> bad[] = {
        {"off curve", offCurve}, {"compressed", compressed}, {"identity-like zeros", zeros},
        {"wrong tag", badTag},   {"short", shortPoint},      {"long", longPoint},
        {"x = p", xIsP},         {"empty", Bytes{}},
    };
    for (const auto& [name, pt] : bad) {
        // All three entry points must refuse: the check itself, the derivation that returns false,
        // and the server half, which reports failure by an empty secret.
        EXPECT_FALSE(PointValid(g, pt)) << name;
        EXPECT_FALSE(SharedSecret(g, d, pt, s)) << name;
        EXPECT_TRUE(ECDHSrvPart2(g, d, pt).empty()) << name;
    }

    // Both 0 and n would give the identity, so they mark the two ends just outside the range 1 to
    // n - 1. The third scalar is one byte too long.
    std::vector<std::uint8_t> zero(fb, 0), n(fb);
    BN_bn2binpad(EC_GROUP_get0_order(group_), n.data(), static_cast<int>(fb));
    std::vector<std::uint8_t> tooLong(fb + 1, 1);
    for (const auto& k : {zero, n, tooLong}) {
        EXPECT_FALSE(SharedSecret(g, k, q, s));
        Bytes out;
        EXPECT_FALSE(PublicFromPrivate(g, k, out));
    }
}

TEST_P(ECCurve, SharedSecretKeepsLeadingZeroBytes) {
    // About one secret in 256 starts with a zero byte: let OpenSSL find a
    // scalar that gives one, then compute that secret here.
    const auto g = GetParam().group;
    const std::size_t fb = FieldBytes(g);
    SecretBytes d, s;
    Bytes q;
    ASSERT_TRUE(PubPrivPair(g, d, q));
    const unsigned seed = 4242;
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> k;
    bool found = false;
    // With about one hit in 256, 20000 tries are practically certain to succeed; the limit only
    // keeps the test from running forever. As q is new on each run, so is the scalar that is
    // found.
    for (int i = 0; i < 20000 && !found; ++i) {
        k = RandomScalar(rng);
        // The first byte of r is the 04 tag, so the x coordinate starts at r[1].
        const Bytes r = OpenSSLMul(k, q);
        // P-521 coordinates have only one bit in their top byte: look for a
        // zero in the top two bytes there.
        found = r[1] == 0 && (fb != 66 || r[2] < 0x80);
    }
    ASSERT_TRUE(found) << "seed " << seed;
    ASSERT_TRUE(SharedSecret(g, k, q, s));
    // The secret must keep the full field width. If leading zeros were dropped, as finite-field DH
    // in TLS does, the two sides would derive different keys in such rare cases.
    ASSERT_EQ(s.size(), fb);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(ToHex(s), ToHex(OpenSSLMul(k, q)).substr(2, 2 * fb));
    EXPECT_EQ(ToHex(ECDHSrvPart2(g, k, q)), ToHex(s));
}

TEST_P(ECCurve, ServerAndClientHalvesAgree) {
    const auto g = GetParam().group;
    Bytes params;
    SecretBytes serverPriv;
    ASSERT_TRUE(ECDHSrv(nullptr, g, params, serverPriv));
    // Four header bytes come before the point: the curve type, a two-byte group code and the point
    // length. For P-256 the block is 4 + 65 = 69 bytes.
    ASSERT_EQ(params.size(), 4 + GetParam().pointBytes);
    EXPECT_EQ(params[0], 3);
    // The code is big-endian and the shift binds tighter than the OR: 00 and 17 hex give 23, the
    // code of secp256r1.
    EXPECT_EQ(params[1] << 8 | params[2], GroupCode(g));
    EXPECT_EQ(params[3], GetParam().pointBytes);

    // The block as it sits in a ServerKeyExchange body, signature after it.
    Bytes body = params;
    // These bytes stand in for what follows the parameters; the client must stop in front of them,
    // as the offset check shows.
    body.insert(body.end(), {0x04, 0x01, 0x00, 0x00});
    std::size_t offset = 0;
    // Starts as nogroup so that the check below proves the client read the group from the message.
    ECgroup C = ECgroup::nogroup;
    Bytes raw, clientPoint;
    SecretBytes clientSecret;
    ASSERT_TRUE(ECDHClnt(nullptr, body, offset, C, raw, clientSecret, clientPoint));
    EXPECT_EQ(offset, params.size());
    EXPECT_EQ(C, g);
    // The raw copy must match byte for byte because in TLS the server's signature covers these
    // parameters.
    EXPECT_EQ(ToHex(raw), ToHex(params));
    EXPECT_EQ(clientPoint.size(), GetParam().pointBytes);
    EXPECT_EQ(clientSecret.size(), FieldBytes(g));
    const SecretBytes serverSecret = ECDHSrvPart2(g, serverPriv, clientPoint);
    EXPECT_EQ(ToHex(serverSecret), ToHex(clientSecret));
}

// Each instance is named after its group, so a failing curve shows in the test name. GoogleTest
// accepts only unique names made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Curves, ECCurve, ::testing::ValuesIn(kCurves),
                         [](const auto& case_info) { return std::string(GroupName(case_info.param.group)); });

TEST(ECgroups, TableLookUps) {
    EXPECT_EQ(GroupCode(ECgroup::secp256r1), 23);
    EXPECT_EQ(GroupCode(ECgroup::secp384r1), 24);
    EXPECT_EQ(GroupCode(ECgroup::secp521r1), 25);
    EXPECT_EQ(GroupCode(ECgroup::x25519), 29);
    EXPECT_EQ(GroupCode(ECgroup::test1), 0xFE00);
    EXPECT_EQ(CodeToGroup(24), ECgroup::secp384r1);
    EXPECT_EQ(CodeToGroup(30), ECgroup::x448);
    // Codes that the table does not know map to nogroup instead of failing.
    EXPECT_EQ(CodeToGroup(22), ECgroup::nogroup);
    EXPECT_EQ(CodeToGroup(0), ECgroup::nogroup);
    EXPECT_TRUE(SupportedGroup(ECgroup::secp521r1));
    EXPECT_TRUE(SupportedGroup(ECgroup::x25519));
    // Having a code is not the same as being supported: x448 can be looked up by 30, yet it is not
    // supported and its point size is 0.
    EXPECT_FALSE(SupportedGroup(ECgroup::x448));
    EXPECT_FALSE(SupportedGroup(ECgroup::test1));
    EXPECT_FALSE(SupportedGroup(ECgroup::nogroup));
    std::string m = "EC group ";
    // The name is added at the end, so the text already in the string must survive.
    AppendGroupName(ECgroup::secp384r1, m);
    EXPECT_EQ(m, "EC group secp384r1");
    // An X25519 share is the bare 32-byte u coordinate, with no tag byte and no second coordinate.
    EXPECT_EQ(PointBytes(ECgroup::x25519), 32u);
    EXPECT_EQ(PointBytes(ECgroup::x448), 0u);
}

// X25519 through the TLS halves: both sides agree, and a peer share of small order
// (whose result is all zero) is refused by either side (RFC 7748 §6.1, RFC 8422 §5.11).
TEST(ECgroups, X25519HalvesAgreeAndSmallOrderSharesAreRefused) {
    Bytes params;
    SecretBytes serverPriv;
    ASSERT_TRUE(ECDHSrv(nullptr, ECgroup::x25519, params, serverPriv));
    ASSERT_EQ(params.size(), 4u + 32u);
    // Type 03, group code 001d, which is 29 for x25519, and 20 hex for a share of 32 bytes.
    EXPECT_EQ(ToHex(Bytes(params.begin(), params.begin() + 4)), "03001d20");
    std::size_t offset = 0;
    ECgroup C = ECgroup::nogroup;
    Bytes raw, clientShare;
    SecretBytes clientSecret;
    ASSERT_TRUE(ECDHClnt(nullptr, params, offset, C, raw, clientSecret, clientShare));
    EXPECT_EQ(C, ECgroup::x25519);
    EXPECT_EQ(offset, params.size());
    const SecretBytes serverSecret = ECDHSrvPart2(ECgroup::x25519, serverPriv, clientShare);
    ASSERT_EQ(serverSecret.size(), 32u);
    EXPECT_TRUE(Bytes(serverSecret.begin(), serverSecret.end()) == Bytes(clientSecret.begin(), clientSecret.end()));

    // 0, 1 and a point of order 8 (RFC 7748 test values) all give an all-zero secret.
    const Bytes smallOrder[] = {
        Bytes(32, 0),
        Hex("0100000000000000000000000000000000000000000000000000000000000000"),
        Hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    };
    // Each share is tried in both roles, as a client share given to the server half and inside a
    // parameter block given to the client half.
    for (const Bytes& u : smallOrder) {
        EXPECT_TRUE(ECDHSrvPart2(ECgroup::x25519, serverPriv, u).empty()) << ToHex(u);
        // The header is the valid one from above, with a length of 32 that is correct, so the
        // share is the only reason left for a refusal.
        Bytes bad = Hex("03001d20");
        bad.resize(4 + u.size());
        std::copy(u.begin(), u.end(), bad.begin() + 4);
        // The successful exchange above moved the offset to the end of its block, so it must go
        // back to the start.
        offset = 0;
        SecretBytes pm;
        Bytes mine;
        EXPECT_FALSE(ECDHClnt(nullptr, bad, offset, C, raw, pm, mine)) << ToHex(u);
    }
    EXPECT_TRUE(ECDHSrvPart2(ECgroup::x25519, serverPriv, Bytes(31, 9)).empty()) << "short share";
}

TEST(ECgroups, ClientRefusesBadServerParameters) {
    Bytes params;
    SecretBytes priv;
    ASSERT_TRUE(ECDHSrv(nullptr, ECgroup::secp256r1, params, priv));
    struct Case {
        const char* name;
        Bytes body;
    };
    // All cases but the last two start from a block that was just made by the server half, with
    // one detail changed in each.
    Bytes explicitCurve = params;
    explicitCurve[0] = 1;
    // Only the low byte of the group code changes. The point length still says 65, which fits
    // neither the 32 bytes of x25519 nor, in the next case, the 97 of P-384.
    Bytes x25519 = params;  // a P-256 point announced as X25519
    x25519[2] = 29;
    Bytes wrongCurve = params;  // a P-256 point announced as P-384
    wrongCurve[2] = 24;
    Bytes truncated(params.begin(), params.end() - 1);
    Bytes badPoint = params;
    // The header takes bytes 0 to 3 and the tag byte 4, so byte 10 lies inside x. The length and
    // the tag stay correct and only the curve equation can expose the change.
    badPoint[10] ^= 0x40;
    // The header-only case ends after the group code, before the byte that holds the point length,
    // so the reader must check for the end there too.
    const Case cases[] = {
        {"explicit curve", explicitCurve}, {"x25519", x25519},           {"wrong curve", wrongCurve},
        {"truncated", truncated},          {"point off curve", badPoint}, {"empty", Bytes{}},
        {"header only", Bytes{3, 0, 23}},
    };
    for (const auto& c : cases) {
        std::size_t offset = 0;
        ECgroup C = ECgroup::nogroup;
        Bytes raw, mine;
        SecretBytes pm;
        EXPECT_FALSE(ECDHClnt(nullptr, c.body, offset, C, raw, pm, mine)) << c.name;
        // As with finite-field DH, a refused block must not move the offset, even when the fault
        // shows up only after the header has been read.
        EXPECT_EQ(offset, 0u) << c.name;
    }
}

}  // namespace
