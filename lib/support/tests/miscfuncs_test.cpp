// Case-insensitive comparison, decimal and hexadecimal helpers, byte swaps.
#include <gtest/gtest.h>

#include <array>

#include "MiscFuncs.h"

using namespace MiscFuncs;

namespace {

TEST(MiscFuncs, Comparisons) {
    EXPECT_TRUE(StringMatch("Kelvor.INI", "KELVOR.ini"));
    EXPECT_FALSE(StringMatch("abc", "abd"));
    EXPECT_FALSE(StringMatch("ab", "abc"));
    // These two differ by 0x20, exactly like a letter's two cases, so folding by that bit alone
    // would match them.
    EXPECT_FALSE(StringMatch("[", "{"));  // only letters fold
    EXPECT_TRUE(StringMatch("", ""));

    EXPECT_TRUE(HeadMatch("Hello World", "hELLO"));
    EXPECT_TRUE(HeadMatch("abc", ""));
    EXPECT_TRUE(HeadMatch("abc", "ABC"));
    EXPECT_FALSE(HeadMatch("He", "Hello"));
    EXPECT_FALSE(HeadMatch("Hallo", "Hello"));

    std::string s = "MiXeD 123 ÄB";
    ToLower(s);
    // The bytes of Ä lie outside ASCII and stay as they are.
    EXPECT_EQ(s, "mixed 123 Äb");
}

TEST(MiscFuncs, DecimalAndHexOutput) {
    std::string t = "ab";
    // ConvertCard writes at pos and moves it past the digits. At the end of the text it extends
    // it; in the middle it overwrites, so 42 at 1 turns "xxxxxx" into "x42xxx".
    std::size_t pos = 2;
    ConvertCard(123, t, pos);
    EXPECT_EQ(t, "ab123");
    EXPECT_EQ(pos, 5u);
    t = "xxxxxx";
    pos = 1;
    ConvertCard(42, t, pos);
    EXPECT_EQ(t, "x42xxx");
    EXPECT_EQ(pos, 3u);

    t = "n=";
    AppendCard(0, t);
    AppendCard(4294967295u, t);
    EXPECT_EQ(t, "n=04294967295");

    struct Hex {
        std::uint32_t n;
        const char* want;
    } const hex[] = {{0, "0"}, {0xA, "A"}, {0xABCDEF, "ABCDEF"}, {0xFFFFFFFFu, "FFFFFFFF"}, {0x10, "10"}};
    for (const auto& h : hex) {
        std::string out = "#";
        AppendHex(h.n, out);
        EXPECT_EQ(out, std::string("#") + h.want);
    }
    t.clear();
    // Two digits each time, unlike AppendHex, which drops leading zeros.
    AppendHex2(0x0A, t);
    AppendHex2(0xFF, t);
    AppendHex2(0x00, t);
    EXPECT_EQ(t, "0AFF00");

    const std::array<std::uint8_t, 4> b{0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(HexEncodeArray(b, 3), "DEADBE");
    // A count beyond the array is cut to its size.
    EXPECT_EQ(HexEncodeArray(b, 99), "DEADBEEF");
    EXPECT_EQ(HexEncodeArray(b, 4, 5), "DEAD");  // half of a 5-character text
    EXPECT_EQ(HexEncodeArray(b, 0), "");
}

TEST(MiscFuncs, Parsing) {
    std::size_t pos = 0;
    EXPECT_EQ(GetNum("12.34", pos), 12u);
    EXPECT_EQ(pos, 2u);
    // GetNum stops on the dot without consuming it, so the caller steps over it.
    ++pos;
    EXPECT_EQ(GetNum("12.34", pos), 34u);
    EXPECT_EQ(pos, 5u);
    pos = 0;
    EXPECT_EQ(GetNum("x1", pos), 0u);
    EXPECT_EQ(pos, 0u);
    pos = 0;
    // Too large for 32 bits: the result stays at the maximum, yet all 14 digits are consumed.
    EXPECT_EQ(GetNum("99999999999999", pos), 4294967295u);
    EXPECT_EQ(pos, 14u);

    struct Hex {
        const char* text;
        std::uint32_t want;
    } const hex[] = {{"1aF", 0x1AF},        {"ffffffff", 0xFFFFFFFFu}, {"123456789", 0x23456789u},
                     {"g", 0},              {"", 0},                   {"7z", 7}};
    // Decoding stops at the first character that is not a hexadecimal digit. Of more than 8 digits
    // the last 8 count, so "123456789" gives 0x23456789.
    for (const auto& h : hex) EXPECT_EQ(DecodeHex(h.text), h.want) << h.text;

    // Digits are taken in pairs, and a single one left over forms a byte of its own: "0A1" gives
    // 0A and 01.
    EXPECT_EQ(DecodeHexString("0A1"), (std::vector<std::uint8_t>{0x0A, 0x01}));
    EXPECT_EQ(DecodeHexString("z12"), std::vector<std::uint8_t>{});
    EXPECT_EQ(DecodeHexString("deadBEEF"), (std::vector<std::uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(DecodeHexString("12 34"), (std::vector<std::uint8_t>{0x12}));
    EXPECT_EQ(DecodeHexString("12a 4"), (std::vector<std::uint8_t>{0x12, 0x0A}));
    std::array<std::uint8_t, 2> small{};
    // With a fixed buffer, decoding stops when it is full and returns the number of bytes stored,
    // here 2 of 3.
    EXPECT_EQ(DecodeHexString("0a0b0c", small), 2u);
    EXPECT_EQ(small, (std::array<std::uint8_t, 2>{0x0A, 0x0B}));
}

TEST(MiscFuncs, Swaps) {
    static_assert(Swap2(0x1234) == 0x3412);
    static_assert(Swap2K(0x00FF) == 0xFF00);
    static_assert(Swap4(0x12345678u) == 0x78563412u);
    EXPECT_EQ(Swap4(Swap4(0xCAFEBABEu)), 0xCAFEBABEu);
}

}  // namespace
