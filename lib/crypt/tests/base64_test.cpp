// Base64: RFC 4648 vectors, the capacity rule of the encoder, skipping of
// foreign characters, and line-by-line decoding.
#include "Base64.h"
#include <openssl/evp.h>

#include "CryptTestSupport.h"

using namespace cryptest;

namespace {

// "f" is 66 hex, 01100110: the first six bits are 25, Z, and the other two filled up with zeros
// are 32, g. Two = signs complete the group of four.
TEST(Base64Test, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Base64::Encode(Str(plain)), text);
        EXPECT_EQ(Base64::Decode(text), Str(plain)) << text;
    }
}

TEST(Base64Test, EncodeIntoArrays) {
    char out[16];
    // The x fill ensures that the terminating NUL seen by EXPECT_STREQ was written by Encode; the
    // returned count leaves it out.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(Base64::Encode(Str("abc"), out), 4u);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(Base64::Encode(Str("ab"), out), 4u);
    EXPECT_STREQ(out, "YWI=");
    EXPECT_EQ(Base64::Encode(Str("a"), out), 4u);
    EXPECT_STREQ(out, "YQ==");
    EXPECT_EQ(Base64::Encode({}, out), 0u);
    EXPECT_STREQ(out, "");

    // 10 bytes into 12 characters: 9 bytes encoded, no NUL, nothing beyond.
    char tight[13];
    std::memset(tight, 'x', sizeof tight);
    const Bytes ten = Str("0123456789");
    // 12 characters hold three groups, so 9 bytes. The tenth byte is left out without an error,
    // and the caller can tell only from the count.
    EXPECT_EQ(Base64::Encode(ten, std::span<char>(tight, 12)), 12u);
    EXPECT_EQ(std::string(tight, 12), Base64::Encode(std::span<const std::uint8_t>(ten).first(9)));
    EXPECT_EQ(tight[12], 'x');

    // Too small for even one group: nothing, just the NUL.
    char three[3] = {'x', 'x', 'x'};
    EXPECT_EQ(Base64::Encode(Str("abc"), three), 0u);
    EXPECT_EQ(three[0], '\0');
}

TEST(Base64Test, DecodeSkipsForeignCharactersAndStops) {
    EXPECT_EQ(Base64::Decode("YWJj"), Str("abc"));
    EXPECT_EQ(Base64::Decode("YW\r\nJj"), Str("abc"));
    EXPECT_EQ(Base64::Decode(" Y W J j "), Str("abc"));
    EXPECT_EQ(Base64::Decode("YQ=="), Str("a"));
    // One character carries 6 bits, too few for a byte.
    EXPECT_TRUE(Base64::Decode("Y").empty());
    EXPECT_EQ(Base64::Decode("YWJj=ZGVm"), Str("abc"));  // ends at "="
    // The length is given explicitly, as a string_view made from the bare literal would itself end
    // at the NUL.
    EXPECT_EQ(Base64::Decode(std::string_view("YWJj\0ZGVm", 9)), Str("abc"));  // ends at NUL

    std::uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(Base64::Decode("YWJj", buf), 3u);
    EXPECT_EQ(buf[3], 0);  // terminating zero when there is room
    std::memset(buf, 0xEE, sizeof buf);
    // The text holds 6 bytes but only 4 fit; the count is of bytes stored, and no terminating zero
    // is added.
    EXPECT_EQ(Base64::Decode("YWJjZGVm", std::span<std::uint8_t>(buf, 4)), 4u);  // short count, never past
    EXPECT_EQ(buf[4], 0xEE);
}

TEST(Base64Test, DecodePartLineByLine) {
    std::string excess;
    std::uint8_t out[16];
    std::size_t pos = 0;
    // excess carries the characters of an unfinished group and pos the write position, so both
    // must be handed on unchanged from line to line. Here YWJj gives abc and Z is left over; with
    // GVm it makes ZGVm, def.
    EXPECT_EQ(Base64::DecodePart("YWJjZ", excess, out, pos), 3u);
    EXPECT_EQ(excess, "Z");
    EXPECT_EQ(Base64::DecodePart("GVm", excess, out, pos), 3u);
    EXPECT_EQ(excess, "");
    EXPECT_EQ(Base64::DecodePart("Z2hp", excess, out, pos), 3u);
    EXPECT_EQ(pos, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), "abcdefghi");
}

TEST(Base64Test, DecodePartOfAPemBodyEqualsWholeDecode) {
    std::mt19937_64 rng(10);
    const Bytes der = RandomBytes(rng, 1000);
    const std::string text = Base64::Encode(der);
    Bytes out(der.size() + 1);
    std::string excess;
    std::size_t pos = 0;
    // 63 is 15 groups and 3 characters, so the first line already leaves part of a group in
    // excess.
    for (std::size_t off = 0; off < text.size(); off += 63)  // odd line length: groups span lines
        Base64::DecodePart(text.substr(off, 63), excess, out, pos);
    out.resize(pos);
    EXPECT_EQ(out, der);
}

TEST(Base64Test, DecodePartNeverWritesPast) {
    std::uint8_t out[4];
    std::memset(out, 0xEE, sizeof out);
    std::string excess;
    std::size_t pos = 2;
    // Writing starts at index 2 of 3, so one of the 6 decoded bytes fits and pos stops at the end.
    EXPECT_EQ(Base64::DecodePart("YWJjZGVm", excess, std::span<std::uint8_t>(out, 3), pos), 1u);
    EXPECT_EQ(pos, 3u);
    EXPECT_EQ(out[3], 0xEE);
    pos = 10;  // beyond the array: nothing
    EXPECT_EQ(Base64::DecodePart("YWJj", excess, std::span<std::uint8_t>(out, 3), pos), 0u);
}

TEST(Base64Test, RoundTripAgainstOpenSSLCodec) {
    std::mt19937_64 rng(11);
    // Lengths 0 to 69 cover each remainder modulo 3, and so each form of padding.
    for (std::size_t len = 0; len < 70; ++len) {
        const Bytes b = RandomBytes(rng, len);
        const std::string ours = Base64::Encode(b);
        // EVP_EncodeBlock also writes a NUL, hence the extra character; its return value leaves
        // the NUL out, so the resize cuts it off. For 4 bytes that is 8 + 1.
        std::string theirs(4 * ((len + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()), b.data(), static_cast<int>(len));
        theirs.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(ours, theirs) << len;
        EXPECT_EQ(Base64::Decode(ours), b) << len;
    }
}

}  // namespace
