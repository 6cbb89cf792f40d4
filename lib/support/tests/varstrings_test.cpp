// Growable byte strings: growth, deletion, trimming, copies and views.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "VarStrings.h"

using namespace VarStrings;

namespace {

// Copies only the used bytes, so spare room never takes part in a comparison.
std::vector<std::uint8_t> Contents(const ByteStr& s) { return {s.Bytes().begin(), s.Bytes().end()}; }

std::vector<std::uint8_t> Bytes(std::string_view t) { return {t.begin(), t.end()}; }

// Builds through BSAppend, so a short text ends up in a 256-byte block; tests that need an exact
// fit call TrimBS afterwards.
ByteStr Make(std::string_view t) {
    ByteStr s;
    EXPECT_TRUE(BSAppend(s, Bytes(t)));
    return s;
}

// A request below 256 is raised to 256 before it is compared with the free room, and the block
// grows to the used size plus that figure. Larger requests are taken as they are.
TEST(VarStrings, ExpandGrowsByAtLeast256) {
    ByteStr s;
    ASSERT_TRUE(BSExpand(s, 10));
    EXPECT_EQ(s.allocated, 256u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.data[0], 0);
    const auto* before = s.data;
    ASSERT_TRUE(BSExpand(s, 200));  // 256 free bytes already
    EXPECT_EQ(s.data, before);
    EXPECT_EQ(s.allocated, 256u);

    ASSERT_TRUE(BSAppend(s, Bytes("0123456789")));
    EXPECT_EQ(s.data, before);
    // 246 bytes are free, more than the 10 asked for, yet the block grows because the raised
    // request of 256 does not fit: 10 + 256 = 266.
    ASSERT_TRUE(BSExpand(s, 10));  // 10 used + at least 256 free
    EXPECT_EQ(s.allocated, 266u);
    // The byte just past the contents is zero after growth.
    EXPECT_EQ(s.data[10], 0);
    EXPECT_EQ(Contents(s), Bytes("0123456789"));

    ByteStr big;
    ASSERT_TRUE(BSExpand(big, 1000));
    EXPECT_EQ(big.allocated, 1000u);
}

// Any real deletion leaves a block of exactly the remaining size, while a count of zero keeps even
// the spare room.
TEST(VarStrings, Delete) {
    ByteStr s = Make("abcdef");
    const auto* before = s.data;
    const auto alloc = s.allocated;
    BSDelete(s, 2, 0);  // nothing at all
    EXPECT_EQ(s.data, before);
    EXPECT_EQ(s.allocated, alloc);

    BSDelete(s, 2, 2);
    EXPECT_EQ(Contents(s), Bytes("abef"));
    EXPECT_EQ(s.allocated, 4u);
    BSDelete(s, 0, 1);
    EXPECT_EQ(Contents(s), Bytes("bef"));
    // Only one byte lies past offset 2, so the count of 99 shrinks to 1.
    BSDelete(s, 2, 99);  // cut to what exists
    EXPECT_EQ(Contents(s), Bytes("be"));
    // Removing the last bytes frees the block and leaves a null pointer, not an empty allocation.
    BSDelete(s, 0, 2);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.allocated, 0u);
    EXPECT_EQ(s.data, nullptr);
}

TEST(VarStrings, MakeTrimCopyDiscard) {
    ByteStr s;
    MakeBS(s, 0);
    EXPECT_EQ(s.data, nullptr);
    // Unlike BSExpand, MakeBS counts the whole block as used and does not round up to 256.
    MakeBS(s, 8);
    EXPECT_EQ(s.allocated, 8u);
    EXPECT_EQ(s.size, 8u);

    ByteStr t = Make("xyz");
    EXPECT_EQ(t.allocated, 256u);
    // A copy takes over the capacity as well as the bytes, 256 here for three bytes of text.
    ByteStr c = CopyOfBS(t);
    EXPECT_EQ(c.allocated, 256u);
    EXPECT_EQ(Contents(c), Bytes("xyz"));
    EXPECT_NE(c.data, t.data);
    TrimBS(t);
    EXPECT_EQ(t.allocated, 3u);
    EXPECT_EQ(Contents(t), Bytes("xyz"));
    DiscardBS(t);
    EXPECT_EQ(t.allocated, 0u);
    EXPECT_EQ(t.size, 0u);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(Contents(c), Bytes("xyz"));  // independent
}

TEST(VarStrings, ViewsAreNeverFreed) {
    std::array<std::uint8_t, 5> backing{'h', 'e', 'l', 'l', 'o'};
    ByteStr v = ViewBS(std::span<std::uint8_t>(backing));
    EXPECT_TRUE(v.IsView());
    TrimBS(v);  // left alone
    EXPECT_EQ(v.data, backing.data());

    ByteStr c = CopyOfBS(v);
    // A view has no spare room to carry over, so its copy is sized to the five bytes.
    EXPECT_EQ(c.allocated, 5u);
    EXPECT_NE(c.data, backing.data());

    ASSERT_TRUE(BSAppend(v, Bytes("!")));  // the view becomes an owning copy
    EXPECT_FALSE(v.IsView());
    EXPECT_EQ(Contents(v), Bytes("hello!"));
    EXPECT_EQ(backing[0], 'h');

    // Read-only memory can be viewed too, through a span of const bytes.
    ByteStr w = ViewBS(std::span<const std::uint8_t>(backing));
    DiscardBS(w);  // the sanitizer build would catch a free of the array
    EXPECT_EQ(backing[4], 'o');
}

TEST(VarStrings, AppendOfItselfAndMoves) {
    ByteStr s = Make("ab");
    TrimBS(s);  // no spare room, so the append must grow while reading from the old block
    // The source span points into the very block being replaced, so that block must stay alive
    // until its bytes are copied.
    ASSERT_TRUE(BSAppend(s, s.Bytes()));
    EXPECT_EQ(Contents(s), Bytes("abab"));

    ByteStr m = std::move(s);
    EXPECT_EQ(Contents(m), Bytes("abab"));
    // A moved-from string is left empty with a null pointer, so two objects never own one block,
    // and it can be assigned to again as below.
    EXPECT_EQ(s.data, nullptr);
    EXPECT_EQ(s.allocated, 0u);
    s = std::move(m);
    EXPECT_EQ(Contents(s), Bytes("abab"));
}

}  // namespace
