// Wire helpers: byte order, random layout, hex text, buffers, conversions.
#include "TLSBase.h"

#include <ctime>

#include <gtest/gtest.h>

#include "TLSTestUtil.h"

using namespace TLSBase;
using tlstest::ToHex;

namespace {

TEST(Base, BigEndianFields) {
    std::uint8_t b[4] = {};
    Put2Bytes(b, 0x1234);
    EXPECT_EQ(ToHex(b, 2), "1234");
    EXPECT_EQ(BEeval(b), 0x1234);
    Put3Bytes(b, 0xABCDEF);
    EXPECT_EQ(ToHex(b, 3), "abcdef");
    std::size_t pos = 0;
    const std::vector<std::uint8_t> v = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(Get3Bytes(v, pos), 0x010203u);
    EXPECT_EQ(pos, 3u);
    // Past the end: the missing bytes count as zero and pos shows the overrun.
    EXPECT_EQ(Get3Bytes(v, pos), 0x040000u);
    EXPECT_EQ(pos, 6u);
}

TEST(Base, RandomLayoutFollowsTheWordRule) {
    const std::uint32_t words[] = {0x11223344, 0xAABBCCDD, 0x55667788};
    int next = 0;
    std::uint8_t six[6];
    FillFromWords(six, [&] { return words[next++]; });
    EXPECT_EQ(next, 2) << "GenerateRandom(6) takes two words";
    EXPECT_EQ(ToHex(six, 6), "11223344ddcc");
    next = 0;
    std::uint8_t eight[8];
    FillFromWords(eight, [&] { return words[next++]; });
    EXPECT_EQ(ToHex(eight, 8), "11223344aabbccdd");
    EXPECT_EQ(next, 2);
}

TEST(Base, HelloRandomStartsWithTheTime) {
    std::array<std::uint8_t, 32> r1{}, r2{};
    const auto before = static_cast<std::uint32_t>(std::time(nullptr));
    GenerateRandom32(r1);
    GenerateRandom32(r2);
    const auto after = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t t = std::uint32_t(r1[0]) << 24 | r1[1] << 16 | r1[2] << 8 | r1[3];
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    EXPECT_NE(ToHex(r1.data() + 4, 28), ToHex(r2.data() + 4, 28));
}

TEST(Base, HexText) {
    std::string m = "x";
    AppendHex(0x0F, m);
    AppendHex4(0xC02F, m);
    EXPECT_EQ(m, "x0FC02F");
    const std::vector<std::uint8_t> buf = {1, 0xAB, 0xFF, 7};
    std::string s;
    AppendHexString(buf, 1, 2, true, s);
    EXPECT_EQ(s, "AB FF ");
    s.clear();
    AppendHexString(buf, 2, 10, false, s);
    EXPECT_EQ(s, "FF07");
}

TEST(Base, LogValAndNYI) {
    tlstest::LogCapture log;
    auto id = TransLog::CreateLogID("tls");
    LogVal(id, "prefix", {});
    const std::vector<std::uint8_t> d = {0x01, 0xFE};
    LogVal(id, "key", d);
    LogVal(id, "long", std::vector<std::uint8_t>(1000, 0xAA));
    NYI(id, "Hello request");
    EXPECT_TRUE(log.Contains("prefix <empty>"));
    EXPECT_TRUE(log.Contains("key 01 FE"));
    EXPECT_TRUE(log.Contains("Hello request is not yet implemented."));
    bool cut = false;
    for (const auto& l : log.Lines())
        if (l.rfind("long", 0) == 0) cut = l.size() <= 1024 && l.size() > 1000;
    EXPECT_TRUE(cut);
    TransLog::DiscardLogID(id);
}

TEST(Base, BuffersGrowAndOldContentIsKept) {
    std::vector<std::uint8_t> p(10, 7);
    Checksize(p, 10, 5);
    EXPECT_EQ(p.size(), 138u) << "a full buffer grows by 128 for a small increment";
    EXPECT_EQ(p[9], 7);
    Checksize(p, 100, 5);
    EXPECT_EQ(p.size(), 138u) << "room enough: unchanged";
    Checksize(p, 138, 300);
    EXPECT_EQ(p.size(), 438u);
    Resize(p, 4);
    EXPECT_EQ(ToHex(p), "07070707");
    std::uint8_t z[3] = {1, 2, 3};
    SetDummyData(z);
    EXPECT_EQ(ToHex(z, 3), "7a7a7a");
}

TEST(Base, BigNumberConversions) {
    const BigNum::BN zero = BigNum::Zero();
    EXPECT_EQ(ToHex(BNtoByteStr(zero)), "00");
    const std::vector<std::uint8_t> in = {0x00, 0x00, 0x01, 0x02};
    const BigNum::BN v = ByteStrToBN(in);
    EXPECT_EQ(ToHex(BNtoByteStr(v)), "0102");
    EXPECT_EQ(ToHex(BNtoByteStrExact(5, v)), "0000000102");
}

}  // namespace
