// Finite-field DH: the group-14 parameters, agreement with OpenSSL's DH in
// both roles, and the range checks on every value a peer sends.
#include "TLSDiffieHellman.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include "TLSTestUtil.h"

using namespace TLSDiffieHellman;
using tlstest::ToHex;

namespace {

// With pad 0 the result has minimal length, so leading zeros are lost and the value zero gives an
// empty vector. A nonzero pad fixes the width and fills with zeros on the left.
Bytes BnBytes(const BIGNUM* bn, int pad = 0) {
    Bytes b(static_cast<std::size_t>(pad ? pad : BN_num_bytes(bn)));
    if (pad)
        BN_bn2binpad(bn, b.data(), pad);
    else
        BN_bn2bin(bn, b.data());
    return b;
}

// One byte is kept, so 00 00 becomes 00 rather than empty; an empty input stays empty.
Bytes StripZeros(Bytes b) {
    while (b.size() > 1 && b.front() == 0) b.erase(b.begin());
    return b;
}

// OpenSSL key pair on a named finite-field group.
EVP_PKEY* OpenSSLKey(const char* group) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY_keygen_init(ctx);
    // The length 0 tells OpenSSL to measure the group name itself, and the end marker is what
    // terminates the array.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx, params);
    // The key stays null if generation fails, which is why callers check for null. They also own
    // the key and must free it.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

Bytes Param(const EVP_PKEY* key, const char* name) {
    // Starting from null makes OpenSSL allocate the number, so it has to be freed here once its
    // bytes are copied.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes b = BnBytes(bn);
    BN_free(bn);
    return b;
}

// OpenSSL's shared secret between its key and a peer value (leading zeros
// stripped, as TLS uses it).
Bytes OpenSSLDerive(EVP_PKEY* mine, const Bytes& peerPub) {
    // A peer key must lie in the same group as our own, so p and g are read from mine and joined
    // with the peer's public value.
    BIGNUM* p = nullptr;
    BIGNUM* g = nullptr;
    EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_FFC_P, &p);
    EVP_PKEY_get_bn_param(mine, OSSL_PKEY_PARAM_FFC_G, &g);
    BIGNUM* pub = BN_bin2bn(peerPub.data(), static_cast<int>(peerPub.size()), nullptr);
    // The builder may refer to the pushed numbers until the parameters are built, so p, g and pub
    // are freed only at the end.
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(fctx);
    EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(mine, nullptr);
    EVP_PKEY_derive_init(dctx);
    Bytes out;
    // If OpenSSL refuses the peer value, out stays empty; callers can take an empty result as
    // failure.
    if (EVP_PKEY_derive_set_peer(dctx, peer) == 1) {
        std::size_t n = 0;
        // The first call only reports the size of the buffer needed. The second writes the secret
        // and sets n to the real length, hence the second resize.
        EVP_PKEY_derive(dctx, nullptr, &n);
        out.resize(n);
        if (EVP_PKEY_derive(dctx, out.data(), &n) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(pub);
    BN_free(p);
    BN_free(g);
    return StripZeros(out);
}

// Puts a two-byte big-endian length in front, as TLS does for p, g and Ys: 256 bytes get the
// prefix 01 00. Lengths above 65535 would not fit.
Bytes Vec(const Bytes& v) {
    Bytes out = {static_cast<std::uint8_t>(v.size() >> 8), static_cast<std::uint8_t>(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

TEST(DiffieHellman, ServerParametersAreGroup14WithGenerator2) {
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    EXPECT_EQ(ToHex(Group14Prime()), ToHex(BnBytes(p)));
    BN_free(p);
    Bytes params;
    SecretBytes x;
    ASSERT_TRUE(DHSrv(nullptr, params, x));
    EXPECT_EQ(x.size(), PrivateBits / 8);
    // The block is three length-prefixed values: p at 2 to 257, the length and value of g at 258
    // to 260, the length of Ys at 261 and 262, then Ys from 263 on, 519 bytes in all. Other tests
    // here cut out Ys at 263 and rely on this layout.
    ASSERT_EQ(params.size(), 2 + 256 + 2 + 1 + 2 + 256u);
    EXPECT_EQ(ToHex(Bytes(params.begin(), params.begin() + 2)), "0100");
    EXPECT_EQ(ToHex(Bytes(params.begin() + 258, params.begin() + 261)), "000102");
    EXPECT_EQ(ToHex(Bytes(params.begin() + 261, params.begin() + 263)), "0100");
    const Bytes Ys(params.begin() + 263, params.end());
    EXPECT_TRUE(PublicValueValid(Group14Prime(), Ys));
}

TEST(DiffieHellman, OpenSSLClientAgreesWithOurServer) {
    Bytes params;
    SecretBytes x;
    ASSERT_TRUE(DHSrv(nullptr, params, x));
    const Bytes Ys(params.begin() + 263, params.end());
    EVP_PKEY* client = OpenSSLKey("modp_2048");
    ASSERT_NE(client, nullptr);
    // Param drops leading zeros, so Yc may be shorter than 256 bytes and the server half has to
    // accept that.
    const Bytes Yc = Param(client, OSSL_PKEY_PARAM_PUB_KEY);
    // Only the private value and Yc are passed, not the group, so the OpenSSL client must use the
    // 2048-bit MODP group that DHSrv offers.
    const SecretBytes ours = DHSrvPart2(x, Yc);
    const Bytes theirs = OpenSSLDerive(client, Ys);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ToHex(ours), ToHex(theirs));
    EXPECT_NE(ours.front(), 0) << "no leading zero bytes (RFC 5246 §8.1.2)";
    EVP_PKEY_free(client);
}

TEST(DiffieHellman, OurClientAgreesWithAnOpenSSLServerOnAnotherGroup) {
    EVP_PKEY* server = OpenSSLKey("ffdhe2048");
    ASSERT_NE(server, nullptr);
    // The server's message is built by hand from OpenSSL's numbers, which shows that the client
    // takes p and g from the message and does not assume group 14.
    Bytes body = Vec(Param(server, OSSL_PKEY_PARAM_FFC_P));
    const Bytes g = Vec(Param(server, OSSL_PKEY_PARAM_FFC_G));
    const Bytes ys = Vec(Param(server, OSSL_PKEY_PARAM_PUB_KEY));
    body.insert(body.end(), g.begin(), g.end());
    body.insert(body.end(), ys.begin(), ys.end());
    const std::size_t paramsLen = body.size();
    body.insert(body.end(), {0x04, 0x01, 0x01, 0x00});  // the signature would follow
    // Both are updated by DHClnt: offset moves past the parameters and length drops to what is
    // left, here the 4 bytes added above.
    std::size_t offset = 0, length = body.size();
    Bytes raw, Yc;
    SecretBytes pm;
    ASSERT_TRUE(DHClnt(nullptr, body, offset, length, raw, pm, Yc));
    EXPECT_EQ(offset, paramsLen);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(ToHex(raw), ToHex(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen))));
    // OpenSSL combines the server's private key with our Yc, so equality shows that Yc and pm come
    // from the same client secret.
    EXPECT_EQ(ToHex(pm), ToHex(OpenSSLDerive(server, Yc)));
    EVP_PKEY_free(server);
}

TEST(DiffieHellman, OurTwoHalvesAgree) {
    Bytes params;
    SecretBytes x;
    ASSERT_TRUE(DHSrv(nullptr, params, x));
    std::size_t offset = 0, length = params.size();
    Bytes raw, Yc;
    SecretBytes pm;
    ASSERT_TRUE(DHClnt(nullptr, params, offset, length, raw, pm, Yc));
    // Nothing follows the parameters here, so the client must use up the whole input.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ToHex(DHSrvPart2(x, Yc)), ToHex(pm));
}

TEST(DiffieHellman, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
    Bytes params;
    SecretBytes x;
    ASSERT_TRUE(DHSrv(nullptr, params, x));
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    // Gives p + delta as bytes for values on both sides of the upper limit. The width of 257
    // leaves room for a carry, and the stripping brings the value back to its normal length.
    auto pPlus = [&](int delta) {
        BIGNUM* v = BN_dup(p);
        if (delta < 0) BN_sub_word(v, static_cast<BN_ULONG>(-delta));
        else BN_add_word(v, static_cast<BN_ULONG>(delta));
        Bytes b = BnBytes(v, 257);
        BN_free(v);
        return StripZeros(b);
    };
    // The values 0, 1 and p - 1 are refused because their powers are only 0, 1 or p - 1, so the
    // shared secret would be known whatever x is.
    const std::pair<const char*, Bytes> bad[] = {
        {"0", Bytes{0}}, {"1", Bytes{1}}, {"1 padded", Bytes(256, 0)}, {"p-1", pPlus(-1)},
        {"p", pPlus(0)}, {"p+1", pPlus(1)}, {"empty", Bytes{}},
    };
    for (const auto& [name, y] : bad) {
        EXPECT_TRUE(DHSrvPart2(x, y).empty()) << name;
        EXPECT_FALSE(PublicValueValid(Group14Prime(), y)) << name;
    }
    // The two ends of the allowed range, 2 and p - 2, must pass; otherwise a check that is too
    // strict by one would go unnoticed.
    EXPECT_TRUE(PublicValueValid(Group14Prime(), Bytes{2}));
    EXPECT_TRUE(PublicValueValid(Group14Prime(), pPlus(-2)));
    EXPECT_FALSE(DHSrvPart2(x, Bytes{2}).empty());
    BN_free(p);
}

TEST(DiffieHellman, ClientRefusesWeakOrMalformedServerParameters) {
    Bytes params;
    SecretBytes x;
    ASSERT_TRUE(DHSrv(nullptr, params, x));
    const Bytes p(Group14Prime().begin(), Group14Prime().end());
    Bytes ys(params.begin() + 263, params.end());
    BIGNUM* bp = BN_get_rfc3526_prime_2048(nullptr);
    BN_sub_word(bp, 1);
    const Bytes pm1 = BnBytes(bp);  // p - 1
    BN_sub_word(bp, 1);
    BN_add_word(bp, 2);
    BN_clear_bit(bp, 0);
    const Bytes even = BnBytes(bp);  // p + 1 with the low bit cleared: even
    BN_free(bp);
    BIGNUM* small = BN_new();
    // The flag 1 asks for a safe prime, so the size of this modulus is what sets it apart from an
    // acceptable one.
    BN_generate_prime_ex(small, 512, 1, nullptr, nullptr, nullptr);
    const Bytes smallP = BnBytes(small);
    BN_free(small);
    BIGNUM* oakley = BN_get_rfc2409_prime_1024(nullptr);  // a real group, but too small
    const Bytes p1024 = BnBytes(oakley);
    BN_free(oakley);
    // Joins p, g and Ys in the order in which DHClnt reads them, each with its length in front.
    auto block = [](const Bytes& pp, const Bytes& g, const Bytes& y) {
        Bytes b = Vec(pp);
        for (const Bytes& v : {Vec(g), Vec(y)}) b.insert(b.end(), v.begin(), v.end());
        return b;
    };
    // The small groups use Ys = 5, which lies well inside their range, so it cannot be the cause
    // of the refusal. The case with length FF FF announces 65535 bytes where only two follow.
    const std::pair<const char*, Bytes> cases[] = {
        {"g = 1", block(p, Bytes{1}, ys)},
        {"g = p - 1", block(p, pm1, ys)},
        {"Ys = 1", block(p, Bytes{2}, Bytes{1})},
        {"Ys = p - 1", block(p, Bytes{2}, pm1)},
        {"Ys = 0", block(p, Bytes{2}, Bytes{0})},
        {"even p", block(even, Bytes{2}, ys)},
        {"512-bit p", block(smallP, Bytes{2}, Bytes{5})},
        {"1024-bit p", block(p1024, Bytes{2}, Bytes{5})},
        {"truncated", Bytes(params.begin(), params.end() - 1)},
        {"length past end", Bytes{0xFF, 0xFF, 1, 2}},
        {"empty", Bytes{}},
    };
    for (const auto& [name, body] : cases) {
        std::size_t offset = 0, length = body.size();
        Bytes raw, Yc;
        SecretBytes pm;
        EXPECT_FALSE(DHClnt(nullptr, body, offset, length, raw, pm, Yc)) << name;
        // A refusal must leave the offset where it was, so the caller never goes on from the
        // middle of a rejected message.
        EXPECT_EQ(offset, 0u) << name;
    }
}

}  // namespace
