// The profile binding: typed items, strings, lists, deletions, window positions, failures.
#include <gtest/gtest.h>

#include "../../profstore/tests/ProfTestUtil.h"
#include "Profile.h"

namespace {

using namespace Profile;
using proftest::Bytes;
using proftest::TempDir;

// Exercises the profile calls against real files in a temporary directory. The fixture gives a
// test a new, empty INI file through an open handle; the test then stores items, reads them back
// by type, text, list or raw bytes, and checks sizes and errors. Raw reads matter because they pin
// down the stored bytes, which a matching put and get would not reveal. The tests outside the
// fixture manage their own directory, since they need a damaged, missing or text-form file
// instead.
class Binding : public testing::Test {
protected:
    void SetUp() override {
        h = CreateINIFile(dir.File("Kelvor.INI"));
        ASSERT_TRUE(INIValid(h)) << LastError(h);
    }
    // Declared before h so that it is destroyed after it: the handle releases its file while the
    // directory still exists.
    TempDir dir;
    Handle h;
};

TEST_F(Binding, TypedValuesAreStoredWithTheirSizeAndReadOnlyAtThatSize) {
    const std::uint32_t port = 110;
    const std::uint8_t flag = 1;
    ASSERT_TRUE(INIPut(h, "$SYS", "POP3Port", port));
    ASSERT_TRUE(INIPut(h, "$SYS", "Flag", flag));
    // Starts at a value no item here has, so the 4 below must come from the call.
    std::size_t size = 99;
    ASSERT_TRUE(ItemSize(h, "$SYS", "POP3Port", size));
    EXPECT_EQ(size, 4u);

    std::uint32_t readPort = 0;
    EXPECT_TRUE(INIGet(h, "$SYS", "POP3Port", readPort));
    EXPECT_EQ(readPort, 110u);
    std::uint32_t wrongSize = 7;
    // The item is one byte and the variable four; INIGet compares the sizes before it copies, so
    // the 7 survives.
    EXPECT_FALSE(INIGet(h, "$SYS", "Flag", wrongSize));
    EXPECT_EQ(wrongSize, 7u) << "a size mismatch leaves the variable alone";
    std::uint16_t missing = 5;
    EXPECT_FALSE(INIGet(h, "$SYS", "None", missing));
    EXPECT_FALSE(ItemSize(h, "$SYS", "None", size));
    // The failed call must reset size, which still held 4 from POP3Port.
    EXPECT_EQ(size, 0u);

    std::vector<std::uint8_t> raw;
    ASSERT_TRUE(INIGetBinary(h, "$SYS", "POP3Port", raw));
    // INIPut copies the variable's memory unchanged, so this byte order is that of a little-endian
    // machine.
    EXPECT_EQ(raw, (std::vector<std::uint8_t>{110, 0, 0, 0})) << "numbers are least significant first";
}

TEST_F(Binding, TrustedReadCopiesWhatFitsWithoutSizeTest) {
    ASSERT_TRUE(INIPutBinary(h, "a", "k", "abcdef", 6));
    // One byte larger than the count passed below; the last dash shows that nothing is written
    // past that count.
    char buf[4] = {'-', '-', '-', '-'};
    std::size_t copied = 0;
    ASSERT_TRUE(INIGetTrusted(h, "a", "k", buf, 3, &copied));
    EXPECT_EQ(copied, 3u);
    EXPECT_EQ(std::string(buf, 4), "abc-");
    char big[10] = {};
    ASSERT_TRUE(INIGetTrusted(h, "a", "k", big, sizeof big, &copied));
    EXPECT_EQ(copied, 6u);
    EXPECT_FALSE(INIGetTrusted(h, "a", "none", big, sizeof big, &copied));
}

TEST_F(Binding, TextIsStoredWithoutTerminatorAndReadWithOne) {
    ASSERT_TRUE(INIPutString(h, "$SYS", "ServerName", "mail.example.com"));
    std::size_t size = 0;
    ASSERT_TRUE(ItemSize(h, "$SYS", "ServerName", size));
    EXPECT_EQ(size, 16u);
    std::string s;
    ASSERT_TRUE(INIGetString(h, "$SYS", "ServerName", s));
    EXPECT_EQ(s, "mail.example.com");

    // Sixteen characters plus one place for the NUL. The array is not initialised, so the
    // comparison holds only if the call writes the terminator itself.
    char fits[17];
    ASSERT_TRUE(INIGetString(h, "$SYS", "ServerName", std::span<char>(fits)));
    EXPECT_STREQ(fits, "mail.example.com");
    char tooShort[8] = "keepme";
    EXPECT_FALSE(INIGetString(h, "$SYS", "ServerName", std::span<char>(tooShort)));
    EXPECT_STREQ(tooShort, "keepme");

    // Four bytes are stored, NUL included; the string read stops at that NUL and returns three
    // characters.
    ASSERT_TRUE(INIPutBinary(h, "$SYS", "Terminated", "abc\0", 4));
    ASSERT_TRUE(INIGetString(h, "$SYS", "Terminated", s));
    EXPECT_EQ(s, "abc");
}

TEST_F(Binding, EmptyNamesListKeysAndApplications) {
    ASSERT_TRUE(INIPutString(h, "$SYS", "B", "1"));
    ASSERT_TRUE(INIPutString(h, "$SYS", "A", "2"));
    ASSERT_TRUE(INIPutString(h, "user", "pw", "x"));
    std::vector<std::uint8_t> list;
    ASSERT_TRUE(INIGetBinary(h, "$SYS", "", list));
    // Keys come back in the order they were added, B before A, not sorted. The explicit length 5
    // keeps the embedded NULs, at which a plain literal would be cut.
    EXPECT_EQ(list, Bytes(std::string("B\0A\0\0", 5)));
    std::size_t size = 0;
    ASSERT_TRUE(ItemSize(h, "", "", size));
    // Five bytes for "$SYS" with its NUL, five for "user", and one closing NUL.
    EXPECT_EQ(size, 11u);  // "$SYS\0user\0\0"
    // An unknown application is a failure, not an empty list.
    EXPECT_FALSE(ItemSize(h, "nobody", "", size));

    StringList keys = GetStringList(h, "$SYS", "");
    EXPECT_EQ(NextString(keys), "B");
    EXPECT_EQ(NextString(keys), "A");
    EXPECT_EQ(NextString(keys), "");
    CloseStringList(keys);
    // A closed list answers like one that has reached its end.
    EXPECT_EQ(NextString(keys), "");
}

TEST_F(Binding, StringListItemYieldsItsNamesThenAnEmptyOne) {
    ASSERT_TRUE(INIPutBinary(h, "$SYS", "List", "a\0bb\0\0", 6));
    StringList l = GetStringList(h, "$SYS", "List");
    EXPECT_EQ(NextString(l), "a");
    EXPECT_EQ(NextString(l), "bb");
    EXPECT_EQ(NextString(l), "");
    StringList absent = GetStringList(h, "$SYS", "None");
    EXPECT_EQ(NextString(absent), "");
}

TEST_F(Binding, DeletionsRemoveItemsAndAnEmptiedApplication) {
    ASSERT_TRUE(INIPutString(h, "a", "k1", "1"));
    ASSERT_TRUE(INIPutString(h, "a", "k2", "2"));
    ASSERT_TRUE(INIPutString(h, "b", "k", "3"));
    ASSERT_TRUE(INIDeleteKey(h, "a", "k1"));
    std::size_t size;
    EXPECT_FALSE(ItemSize(h, "a", "k1", size));
    ASSERT_TRUE(INIDeleteKey(h, "a", "k2"));
    EXPECT_FALSE(ItemSize(h, "a", "", size)) << "the application goes with its last key";
    EXPECT_TRUE(INIDeleteKey(h, "a", "k2")) << "already gone counts as gone";
    ASSERT_TRUE(INIDeleteApp(h, "b"));
    ASSERT_TRUE(ItemSize(h, "", "", size));
    // With no application left, the list still exists and consists of its closing NUL alone.
    EXPECT_EQ(size, 1u);
}

TEST_F(Binding, RefusedWritesStoreNothingAndExplainWhy) {
    ASSERT_TRUE(INIPutString(h, "$SYS", "k", "old"));
    const auto before = proftest::ReadBytes(dir.File("Kelvor.INI"));
    // One byte over the limit; the last line of the test stores exactly 65535 to show that the
    // limit itself is allowed. That write comes after the file comparison because it changes the
    // file.
    EXPECT_FALSE(INIPutBinary(h, "$SYS", "k", std::vector<std::uint8_t>(65536, 'x')));
    EXPECT_NE(LastError(h).find("65535"), std::string::npos) << LastError(h);
    // Empty names are refused on writing because they stand for lists on reading.
    EXPECT_FALSE(INIPutString(h, "", "k", "v"));
    EXPECT_FALSE(INIPutString(h, "$SYS", "", "v"));
    EXPECT_FALSE(INIPutString(h, std::string("a\0b", 3), "k", "v"));
    EXPECT_NE(LastError(h).find("NUL"), std::string::npos) << LastError(h);
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), before);
    EXPECT_TRUE(INIPutBinary(h, "$SYS", "k", std::vector<std::uint8_t>(65535, 'x')));
}

TEST_F(Binding, WindowPositionsAreEightBytesXThenY) {
    EXPECT_FALSE(SetInitialWindowPosition(h, "Opening"));
    ASSERT_TRUE(StoreWindowPosition(h, "Opening", {-5, 300}));
    EXPECT_EQ(SetInitialWindowPosition(h, "Opening"), (Position{-5, 300}));
    std::vector<std::uint8_t> raw;
    ASSERT_TRUE(INIGetBinary(h, "WindowPos", "Opening", raw));
    // As 32-bit values, -5 is FFFFFFFB and 300 is 0000012C, stored lowest byte first.
    EXPECT_EQ(raw, (std::vector<std::uint8_t>{0xFB, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0}));
    // Four bytes instead of eight: a position of the wrong size is treated as absent.
    ASSERT_TRUE(INIPutString(h, "WindowPos", "Bad", "1234"));
    EXPECT_FALSE(SetInitialWindowPosition(h, "Bad"));
}

TEST_F(Binding, ClosingKeepsChangesAndEmptiesTheHandle) {
    ASSERT_TRUE(INIPutString(h, "$SYS", "k", "v"));
    CloseINIFile(h);
    EXPECT_FALSE(INIValid(h));
    EXPECT_FALSE(INIPutString(h, "$SYS", "k", "w"));
    EXPECT_EQ(LastError(h), "profile not open");
    // Opened in another spelling than the one used to create it, which also covers the lookup that
    // ignores case.
    Handle again = OpenINIFile(dir.File("kelvor.ini"));
    ASSERT_TRUE(INIValid(again)) << LastError(again);
    std::string s;
    ASSERT_TRUE(INIGetString(again, "$SYS", "k", s));
    EXPECT_EQ(s, "v");
    Handle moved = std::move(again);
    EXPECT_TRUE(INIValid(moved));
}

TEST(BindingFiles, DamagedFileGivesAnInvalidHandleWithReasonAndStaysUntouched) {
    TempDir dir;
    const auto junk = Bytes("\xFF\xFF\xFF\xFF garbage that is no profile");
    proftest::WriteBytes(dir.File("Kelvor.INI"), junk);
    Handle h = OpenINIFile(dir.File("Kelvor.INI"));
    EXPECT_FALSE(INIValid(h));
    EXPECT_NE(LastError(h).find("damaged"), std::string::npos) << LastError(h);
    EXPECT_NE(LastError(h).find("Kelvor.INI"), std::string::npos) << LastError(h);
    EXPECT_FALSE(INIPutString(h, "$SYS", "k", "v"));
    // Creating must fail too, without truncating the file: its bytes are compared with the junk
    // next.
    Handle c = CreateINIFile(dir.File("Kelvor.INI"));
    EXPECT_FALSE(INIValid(c));
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), junk);

    Handle missing = OpenINIFile(dir.File("None.INI"));
    EXPECT_FALSE(INIValid(missing));
    EXPECT_FALSE(LastError(missing).empty());
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
}

TEST(BindingFiles, TextFormFileIsReadableAndRoundTripsThroughTheBinding) {
    TempDir dir;
    Handle t = CreateINIFile(dir.File("Setup.TNI"), true);
    ASSERT_TRUE(INIValid(t)) << LastError(t);
    ASSERT_TRUE(INIPutString(t, "Setup", "Language", "en"));
    ASSERT_TRUE(INIPut(t, "Setup", "Remote", std::uint8_t{0}));
    // Read while the handle is still open, since changes reach the disk at once. The text "en"
    // appears as it is, the single zero byte as hex after a number sign.
    EXPECT_EQ(proftest::ReadBytes(dir.File("Setup.TNI")), Bytes("[Setup]\nLanguage=en\nRemote=#00\n"));
}

}  // namespace
