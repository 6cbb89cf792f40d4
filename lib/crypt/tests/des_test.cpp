// DES and triple DES: known-answer values (classic, SP 800-20, SP 800-67),
// key-length rules, and the padding and hold-back rules.
#include "CryptTestSupport.h"
#include "DES.h"

using namespace cryptest;

namespace {

Bytes Run(DES::DEScontext ctx, const Bytes& in, std::size_t chunk = 0) {
    EXPECT_NE(ctx, nullptr);
    Bytes out(in.size() + 16);
    std::size_t pos = 0;
    std::size_t step = chunk == 0 ? std::max<std::size_t>(in.size(), 1) : chunk;
    for (std::size_t off = 0; off < in.size(); off += step) {
        std::size_t n = std::min(step, in.size() - off);
        EXPECT_TRUE(DES::DESEncrypt(ctx, std::span<const std::uint8_t>(in).subspan(off, n), out, pos));
    }
    EXPECT_TRUE(DES::DESfinal(ctx, out, pos));
    out.resize(pos);
    return out;
}

Bytes Ecb(bool decrypt, bool pad, const Bytes& key, const Bytes& in, std::size_t chunk = 0) {
    return Run(DES::DESopen(decrypt, pad, key), in, chunk);
}

Bytes Cbc(bool decrypt, bool pad, const Bytes& key, const Bytes& iv, const Bytes& in, std::size_t chunk = 0) {
    return Run(DES::DES_CBCopen(decrypt, pad, key, iv), in, chunk);
}

Bytes Triple(const Bytes& k) {  // K1 K1 K1: triple DES that equals single DES
    Bytes t = k;
    t.insert(t.end(), k.begin(), k.end());
    t.insert(t.end(), k.begin(), k.end());
    return t;
}

TEST(DesTest, KnownAnswers) {
    struct {
        const char *key, *pt, *ct;
    } cases[] = {
        // The classic worked example, and a key/plaintext pair giving zero.
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        // NIST SP 800-20 variable plaintext and variable key tests.
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
        {"0101010101010101", "4000000000000000", "dd7f121ca5015619"},
        {"0101010101010101", "2000000000000000", "2e8653104f3834ea"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
        {"4001010101010101", "0000000000000000", "0eec1487dd8c26d5"},
    };
    for (const auto& c : cases) {
        const Bytes key = Hex(c.key);
        EXPECT_EQ(ToHex(Ecb(false, false, key, Hex(c.pt))), c.ct) << c.key;
        EXPECT_EQ(ToHex(Ecb(true, false, key, Hex(c.ct))), c.pt) << c.key;
        // SP 800-20 states them for TDEA with three equal keys.
        EXPECT_EQ(ToHex(Ecb(false, false, Triple(key), Hex(c.pt))), c.ct) << c.key;
        EXPECT_EQ(ToHex(Ecb(true, false, Triple(key), Hex(c.ct))), c.pt) << c.key;
    }
}

// NIST SP 800-67 appendix B: three-key triple DES in ECB mode.
TEST(DesTest, TripleDesSp800_67) {
    const Bytes key = Hex("0123456789abcdef 23456789abcdef01 456789abcdef0123");
    const Bytes pt = Str("The qufck brown fox jump");
    const char* ct = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
    for (std::size_t chunk : {0, 8, 1, 5}) {
        EXPECT_EQ(ToHex(Ecb(false, false, key, pt, chunk)), ct) << chunk;
        EXPECT_EQ(ToHex(Ecb(true, false, key, Hex(ct), chunk)), ToHex(pt)) << chunk;
    }
}

TEST(DesTest, KeyLengthRules) {
    std::mt19937_64 rng(7);
    const Bytes pt = RandomBytes(rng, 64), iv = RandomBytes(rng, 8);
    const Bytes k24 = RandomBytes(rng, 24);
    Bytes k121(k24.begin(), k24.begin() + 16);
    const Bytes k16 = k121;
    k121.insert(k121.end(), k24.begin(), k24.begin() + 8);
    // Two-key triple DES is K1 K2 K1.
    EXPECT_EQ(Ecb(false, false, k16, pt), Ecb(false, false, k121, pt));
    EXPECT_EQ(Cbc(false, false, k16, iv, pt), Cbc(false, false, k121, iv, pt));
    // 8..15 bytes: single DES on the first 8; 17..23: two keys; beyond 24: three.
    const Bytes k8(k24.begin(), k24.begin() + 8), k12(k24.begin(), k24.begin() + 12);
    EXPECT_EQ(Ecb(false, false, k8, pt), Ecb(false, false, k12, pt));
    const Bytes k20(k24.begin(), k24.begin() + 20);
    EXPECT_EQ(Ecb(false, false, k20, pt), Ecb(false, false, k16, pt));
    Bytes k30 = k24;
    k30.resize(30, 0x55);
    EXPECT_EQ(Ecb(false, false, k30, pt), Ecb(false, false, k24, pt));
    // Parity bits (the low bit of every key byte) are ignored.
    Bytes flipped = k24;
    for (auto& b : flipped) b ^= 1;
    EXPECT_EQ(Ecb(false, false, flipped, pt), Ecb(false, false, k24, pt));
    // Fewer than 8 bytes, or a short IV: no context.
    EXPECT_EQ(DES::DESopen(false, false, std::span<const std::uint8_t>(k8).first(7)), nullptr);
    EXPECT_EQ(DES::DES_CBCopen(false, false, k8, std::span<const std::uint8_t>(iv).first(7)), nullptr);
}

TEST(DesTest, PaddingAndChunking) {
    const Bytes key = Hex("0123456789abcdeffedcba987654321089abcdef01234567"), iv = Hex("1122334455667788");
    std::mt19937_64 rng(8);
    for (std::size_t len : {0, 1, 7, 8, 9, 16, 63}) {
        const Bytes pt = RandomBytes(rng, len);
        const Bytes ct = Cbc(false, true, key, iv, pt);
        EXPECT_EQ(ct.size(), (len / 8 + 1) * 8);
        for (std::size_t chunk : {0, 1, 8, 3})
            EXPECT_EQ(Cbc(true, true, key, iv, ct, chunk), pt) << "len " << len << " chunk " << chunk;
    }
}

TEST(DesTest, BadPaddingReturnsTheWholeBlock) {
    const Bytes key = Hex("0123456789abcdef");
    for (const char* last : {"0102030405060709", "0102030405060700", "0102030405040303"}) {
        const Bytes ct = Ecb(false, false, key, Hex(last));
        EXPECT_EQ(ToHex(Ecb(true, true, key, ct)), last);
    }
    // The pad is removed when it is good.
    EXPECT_EQ(ToHex(Ecb(true, true, key, Ecb(false, false, key, Hex("0102030405030303")))), "0102030405");
}

// DES returns a held block whole when incomplete input is pending at the end.
TEST(DesTest, PendingInputKeepsTheHeldBlockWhole) {
    const Bytes key = Hex("0123456789abcdef");
    Bytes ct = Ecb(false, true, key, Str("abcde"));
    ASSERT_EQ(ct.size(), 8u);
    ct.insert(ct.end(), {1, 2, 3});
    auto ctx = DES::DESopen(true, true, key);
    Bytes out(16);
    std::size_t pos = 0;
    ASSERT_TRUE(DES::DESEncrypt(ctx, ct, out, pos));
    EXPECT_EQ(pos, 0u);
    ASSERT_TRUE(DES::DESfinal(ctx, out, pos));
    EXPECT_EQ(pos, 8u);
    EXPECT_EQ(ToHex(std::span<const std::uint8_t>(out.data(), 5)), ToHex(Str("abcde")));
}

TEST(DesTest, NeverWritesPastTheOutput) {
    const Bytes key = Hex("0123456789abcdef");
    auto ctx = DES::DESopen(false, true, key);
    std::uint8_t out[12];
    std::memset(out, 0xEE, sizeof out);
    std::size_t pos = 0;
    EXPECT_FALSE(DES::DESEncrypt(ctx, Bytes(16, 1), out, pos));
    EXPECT_TRUE(DES::DESEncrypt(ctx, Bytes(8, 1), out, pos));
    EXPECT_FALSE(DES::DESfinal(ctx, out, pos));  // 8 more needed, 4 left
    EXPECT_EQ(ctx, nullptr);
    for (std::size_t i = 8; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE);
}

}  // namespace
