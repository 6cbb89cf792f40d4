/*
 * Checks the decoder that takes one UTF-8 character off the front of a byte string, and the test
 * for control characters. Decoding reports the bytes used, with 0 for refused input, and hands the
 * code point back through its second argument.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "Utf8.h"

namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesOneCharacterOrRefuses) {
    struct Case {
        std::string_view bytes;
        std::size_t length;  // 0: refused
        char32_t cp;
    };
    // The sv suffix keeps the length of each literal, so the row starting with a NUL byte really
    // has two bytes. NUL decodes to length 1, which keeps it apart from a refusal.
    const Case cases[] = {
        {"A-"sv, 1, U'A'},
        {"\0x"sv, 1, 0},
        {"\xC3\xA4x"sv, 2, 0xE4},
        {"\xE2\x82\xAC"sv, 3, 0x20AC},
        {"\xF0\x9F\x98\x80"sv, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF"sv, 4, 0x10FFFF},
        {""sv, 0, 0},
        {"\x80"sv, 0, 0},              // a continuation byte first
        {"\xC0\xAF"sv, 0, 0},          // overlong '/'
        {"\xE0\x80\xAF"sv, 0, 0},      // overlong, three bytes
        {"\xF0\x80\x80\xAF"sv, 0, 0},  // overlong, four bytes
        {"\xED\xA0\x80"sv, 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80"sv, 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80"sv, 0, 0},
        {"\xE2\x82"sv, 0, 0},          // cut short
        {"\xC3("sv, 0, 0},             // a second byte that does not continue
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        const std::size_t n = Utf8::Decode(c.bytes, cp);
        EXPECT_EQ(n, c.length) << testing::PrintToString(std::string(c.bytes));
        // The code point is compared only after success; its value after a refusal is left open.
        if (n != 0) {
            EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.cp));
        }
    }
}

TEST(Utf8, ControlsAreC0C1AndDel) {
    // The values sit on the edges of the ranges: 1F against 20, 7E against 7F, 9F against A0.
    for (std::uint32_t cp : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu}) EXPECT_TRUE(Utf8::IsControl(cp)) << cp;
    for (std::uint32_t cp : {0x20u, 0x7Eu, 0xA0u, 0x20ACu}) EXPECT_FALSE(Utf8::IsControl(cp)) << cp;
}

}  // namespace
