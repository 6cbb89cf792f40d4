// Bit and memory primitives.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "LowLevel.h"

using namespace LowLevel;

namespace {

TEST(LowLevel, Bits) {
    static_assert(IAND(0xF0F0u, 0xFF00u) == 0xF000u && IOR(1, 2) == 3 && IXOR(3, 1) == 2 && INOT(0) == 0xFFFFFFFFu);
    static_assert(IANDB(0xF0, 0x3C) == 0x30 && IORB(1, 2) == 3 && IXORB(0xFF, 0x0F) == 0xF0 && INOTB(0x0F) == 0xF0);
    EXPECT_EQ(LS(1, 31), 0x80000000u);
    // C++ leaves shifts by 32 or more undefined for a 32-bit value, and x86 would use the count
    // modulo 32 and give 1. LS and RS must return 0 instead.
    EXPECT_EQ(LS(1, 32), 0u);
    EXPECT_EQ(LS(1, 200), 0u);
    EXPECT_EQ(RS(0x80000000u, 31), 1u);
    EXPECT_EQ(RS(0x80000000u, 32), 0u);
    EXPECT_EQ(RSB(0x80, 7), 1);
    EXPECT_EQ(RSB(0x80, 8), 0);
    EXPECT_EQ(ROL(0x80000001u, 1), 3u);
    // Rotation counts wrap at 32, so 33 acts as 1: the top bit moves to bit 0 and bit 0 to bit 1,
    // giving 3.
    EXPECT_EQ(ROL(0x80000001u, 33), 3u);
    EXPECT_EQ(ROL(0x12345678u, 0), 0x12345678u);
    EXPECT_EQ(ROR(3u, 1), 0x80000001u);
    EXPECT_EQ(ROR(0x12345678u, 32), 0x12345678u);
    EXPECT_EQ(HighWord(0x12345678u), 0x1234);
    EXPECT_EQ(LowWord(0x12345678u), 0x5678);
}

TEST(LowLevel, Memory) {
    std::array<std::uint8_t, 4> b{1, 2, 3, 4};
    SwapIt(b);
    EXPECT_EQ(b, (std::array<std::uint8_t, 4>{4, 3, 2, 1}));

    char buf[16] = "abcdefgh";
    EXPECT_EQ(AddOffset(static_cast<void*>(buf), 3), static_cast<void*>(buf + 3));
    // Source first, then target. A simple ascending byte loop would read its own output and give
    // "abababab".
    Copy(buf, buf + 2, 6);  // overlapping, forwards
    EXPECT_EQ(std::string(buf, 8), "ababcdef");
    std::strcpy(buf, "abcdefgh");
    // The target lies below the source here; the last two characters are not touched.
    CopyUp(buf + 2, buf, 6);
    EXPECT_EQ(std::string(buf, 8), "cdefghgh");
    BlockFill(buf, 3, 'z');
    EXPECT_EQ(std::string(buf, 8), "zzzfghgh");

    EXPECT_EQ(ALLOCATE64(0), nullptr);
    auto p = ALLOCATE64(70000);
    ASSERT_NE(p, nullptr);
    p[69999] = 1;  // the whole amount is usable
}

}  // namespace
