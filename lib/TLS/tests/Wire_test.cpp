// The wire reader and writer: a failed read leaves the reader where it was,
// a length-prefixed field is a child over exactly its bytes, and a writer
// never puts a cut length on the wire.
#include <gtest/gtest.h>

#include "TLSWire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WireReader, AFailedReadLeavesTheReaderWhereItWas) {
    const Bytes data = {0x00, 0x03, 0xAA, 0xBB};  // a 2-byte length that claims one byte too many
    TLSWire::Reader r(data);
    TLSWire::Reader child;
    std::uint32_t u24 = 0;
    std::span<const std::uint8_t> five;
    EXPECT_FALSE(r.Prefixed16(child));
    EXPECT_FALSE(r.Bytes(5, five));
    EXPECT_EQ(r.Left(), 4u) << "nothing consumed by the failed reads";
    EXPECT_TRUE(r.U24(u24));
    EXPECT_EQ(u24, 0x0003AAu);
    EXPECT_EQ(r.Left(), 1u);
    std::uint16_t u16 = 0;
    EXPECT_FALSE(r.U16(u16));
    EXPECT_EQ(r.Left(), 1u);
}

TEST(WireReader, PrefixedFieldsAreChildrenOverExactlyTheirBytes) {
    const struct {
        const char* name;
        Bytes data;
        int width;
        bool ok;
        std::size_t child, after;
    } cases[] = {
        {"1-byte length", {0x02, 0x10, 0x11, 0x12}, 1, true, 2, 1},
        {"2-byte length, empty field", {0x00, 0x00, 0x10}, 2, true, 0, 1},
        {"3-byte length", {0x00, 0x00, 0x01, 0x10}, 3, true, 1, 0},
        {"length past the end", {0x05, 0x10}, 1, false, 0, 2},
        {"length bytes cut short", {0x00, 0x00}, 3, false, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TLSWire::Reader r(c.data), child;
        const bool ok = c.width == 1 ? r.Prefixed8(child) : c.width == 2 ? r.Prefixed16(child) : r.Prefixed24(child);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(child.Left(), c.child);
        EXPECT_EQ(r.Left(), c.after);
    }
}

TEST(WireWriter, LengthsAreFilledInAndNeverCut) {
    TLSWire::Writer w;
    const std::size_t outer = w.Open(2);
    w.U16(0x0017);
    const std::size_t inner = w.Open(1);
    w.Put(Bytes{1, 2, 3});
    ASSERT_TRUE(w.Close(inner));
    ASSERT_TRUE(w.Close(outer));
    EXPECT_EQ(w.Data(), (Bytes{0x00, 0x06, 0x00, 0x17, 0x03, 1, 2, 3}));

    TLSWire::Writer big;
    const std::size_t one = big.Open(1);
    big.Put(Bytes(256, 0));
    EXPECT_FALSE(big.Close(one)) << "256 bytes behind a 1-byte length";
    EXPECT_FALSE(big.Close(12345)) << "no field was opened there";
}

}  // namespace
