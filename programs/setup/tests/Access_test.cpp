// The access layer in local mode and the profile selection of KVSINI.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "KVSINI.h"
#include "RProfstore.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// Runs each test inside its own temporary directory, since a profile without a mail root is named
// relative to the working directory. dir is declared before cd, so it is built first and outlives
// it.
class AccessTest : public ::testing::Test {
protected:
    // The form, mail root, domain and open count are shared by the whole process, so they are
    // reset before each test as well as after it.
    void SetUp() override {
        ResetModules();
        cd = std::make_unique<ChDir>(dir.Path());
        KVSINI::SetTNIMode(false);
    }
    void TearDown() override {
        ResetModules();
        cd.reset();
    }
    TempDir dir;
    std::unique_ptr<ChDir> cd;
};

// The server profile holds passwords: a new one is owner-only in both forms.
TEST_F(AccessTest, ANewServerProfileIsOwnerOnly) {
    for (bool tni : {false, true}) {
        // The form is switched only between brackets: each pass closes its profile before the next
        // one selects the other file name.
        KVSINI::SetTNIMode(tni);
        ASSERT_TRUE(KVSINI::OpenINIFile());
        KVSINI::CloseINIFile();
        struct stat st {};
        std::string name = dir / (tni ? "Kelvor.TNI" : "Kelvor.INI");
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
        // The mask drops the file type bits. Plain creation with 0666 under a umask of 022 would
        // give 0644 and fail here.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(AccessTest, ProfileNamesFollowFormAndDomain) {
    // An empty domain gives the bare global name. Otherwise the root's own separator style is
    // carried on, and a root without a trailing separator gets one: "/srv/mail" and "/srv/mail/"
    // lead to the same directory.
    struct Case {
        bool tni;
        const char* root;
        const char* domain;
        const char* expected;
    } cases[] = {
        {false, "", "", "Kelvor.INI"},
        {true, "", "", "Kelvor.TNI"},
        {false, "C:\\Mail\\", "example.com", "C:\\Mail\\example.com\\DOMAIN.INI"},
        {true, "/srv/mail/", "example.com", "/srv/mail/example.com/DOMAIN.TNI"},
        {false, "/srv/mail", "example.com", "/srv/mail/example.com/DOMAIN.INI"},
    };
    for (const auto& c : cases) {
        KVSINI::SetTNIMode(c.tni);
        KVSINI::SetMailroot(c.root);
        KVSINI::SetDomain(c.domain);
        EXPECT_EQ(KVSINI::INIFilename(), c.expected) << c.domain << " " << c.root;
    }
}

TEST_F(AccessTest, UnsafeDomainNamesSelectNothing) {
    KVSINI::SetMailroot(dir.Path() + "/");
    for (const char* bad : {"..", "a/b", "a\\b", "x\ny", "."}) {
        KVSINI::SetDomain(bad);
        EXPECT_FALSE(KVSINI::OpenINIFile()) << bad;
        // After a refused open a write must fail too, rather than land in some other profile.
        EXPECT_FALSE(RProfstore::INIPutString("$SYS", "K", "v")) << bad;
        KVSINI::CloseINIFile();
    }
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
    // This is where the domain ".." would lead if it were simply joined to the mail root.
    EXPECT_FALSE(Exists(dir.Path() + "/../DOMAIN.INI"));
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

TEST_F(AccessTest, TextsListsAndRenames) {
    ASSERT_TRUE(KVSINI::OpenINIFile());
    EXPECT_TRUE(RProfstore::INIPutString("App", "Text", "hello"));
    std::string v = "unchanged";
    EXPECT_FALSE(RProfstore::INIGetString("App", "Text", v, 4));  // too long for the buffer
    EXPECT_EQ(v, "unchanged");
    // The limit counts characters without a terminator, so the five of "hello" just fit in 5. With
    // 4 the value is refused whole, not cut short.
    EXPECT_TRUE(RProfstore::INIGetString("App", "Text", v, 5));
    EXPECT_EQ(v, "hello");
    std::size_t n = 0;
    EXPECT_TRUE(RProfstore::ItemSize("App", "Text", n));
    EXPECT_EQ(n, 5u);  // stored without terminator

    // Each string ends in a zero and one more zero ends the list, giving six bytes for "a" and
    // "bb".
    const std::uint8_t list[] = {'a', 0, 'b', 'b', 0, 0};
    EXPECT_TRUE(RProfstore::INIPutBinary("App", "List", list));
    RProfstore::StringReadState st;
    RProfstore::GetStringList("App", "List", st);
    std::vector<std::string> names;
    // The comma discards NextString's result; the loop ends on the empty string that marks the end
    // of the list.
    for (std::string s; RProfstore::NextString(st, s), !s.empty();) names.push_back(s);
    RProfstore::CloseStringList(st);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "bb"}));

    // Renaming a key to itself must leave the item in place; a plain copy followed by a delete
    // would lose it.
    EXPECT_TRUE(RProfstore::INIRenameKey("App", "Text", "Text"));
    EXPECT_TRUE(RProfstore::KeyExists("App", "Text"));
    EXPECT_TRUE(RProfstore::INIRenameKey("App", "Text", "Renamed"));
    EXPECT_FALSE(RProfstore::KeyExists("App", "Text"));
    EXPECT_TRUE(RProfstore::INIGetString("App", "Renamed", v, 32));
    EXPECT_EQ(v, "hello");
    EXPECT_TRUE(RProfstore::INIRenameApp("App", "NewApp"));
    EXPECT_FALSE(RProfstore::AppExists("App"));
    EXPECT_TRUE(RProfstore::KeyExists("NewApp", "List"));
    std::uint32_t card = 7;
    EXPECT_FALSE(RProfstore::INIGetCard("NewApp", "Renamed", card));  // 5 bytes, not 4
    EXPECT_EQ(card, 7u);
    KVSINI::CloseINIFile();
    // The two reads that returned false above, one for length and one for size, are answers to the
    // caller and leave no failure behind.
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

// Follows the nesting through one outer bracket: the level goes from 1 to 2 and back for the
// shared open, then the same again for the refused one, and reaches 0 at the last close.
TEST_F(AccessTest, NestedOpensShareTheFileAndRefuseAnother) {
    KVSINI::SetMailroot(dir.Path() + "/");
    ASSERT_TRUE(KVSINI::OpenINIFile());
    EXPECT_TRUE(KVSINI::OpenINIFile());  // same profile: shares it
    EXPECT_EQ(KVSINI::OpenCount(), 2u);
    KVSINI::CloseINIFile();
    // A domain's profile asked for inside the global bracket does not get
    // the global file instead.
    EXPECT_FALSE(KVSINI::OpenINIforDomain("example.com"));
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "DomainKey", "x"));
    // A refused open still needs its own close. This one ends only the inner level, so the write
    // of GlobalKey below still finds the outer bracket open.
    KVSINI::CloseINIFile();
    KVSINI::SetDomain("");
    EXPECT_TRUE(RProfstore::INIPutString("$SYS", "GlobalKey", "y"));  // outer bracket usable again
    KVSINI::CloseINIFile();
    EXPECT_EQ(KVSINI::OpenCount(), 0u);
    Snapshot s = ReadSnapshot(dir / "Kelvor.INI");
    EXPECT_EQ(s["$SYS"].count("DomainKey"), 0u);
    EXPECT_EQ(s["$SYS"]["GlobalKey"], Bytes("y"));
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
    // Outside any bracket the domain's own profile is opened (and created).
    std::filesystem::create_directory(dir / "example.com");
    ASSERT_TRUE(KVSINI::OpenINIforDomain("example.com"));
    EXPECT_TRUE(RProfstore::INIPutString("$SYS", "DomainKey", "x"));
    KVSINI::CloseINIFile();
    EXPECT_EQ(GetItem(dir / "example.com/DOMAIN.INI", "$SYS", "DomainKey"), Bytes("x"));
}

TEST_F(AccessTest, NoItemWorkOutsideABracket) {
    EXPECT_FALSE(RProfstore::INIPutString("$SYS", "K", "v"));
    // Starts at 1 so that the zero below proves a failed ItemSize clears its output, unlike
    // INIGetString and INIGetCard, which leave theirs alone.
    std::size_t n = 1;
    EXPECT_FALSE(RProfstore::ItemSize("$SYS", "K", n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
}

TEST_F(AccessTest, AnExistingProfileInAnotherSpellingIsUsed) {
    ASSERT_TRUE(PutItem(dir / "KELVOR.INI", "$SYS", "Language", Bytes("fr")));
    ASSERT_TRUE(KVSINI::OpenINIFile());
    std::string v;
    EXPECT_TRUE(RProfstore::INIGetString("$SYS", "Language", v, 32));
    EXPECT_EQ(v, "fr");
    KVSINI::CloseINIFile();
    // Shows that no second file was made beside KELVOR.INI. This needs a file system that tells
    // upper from lower case; elsewhere both names would find the same file.
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
}

TEST_F(AccessTest, LocalFileWork) {
    EXPECT_TRUE(RProfstore::MakeDirectory(dir / "d"));
    EXPECT_TRUE(RProfstore::MakeDirectory(dir / "d"));  // already there
    WriteFile(dir / "d/a", "A");
    WriteFile(dir / "d/b", "B");
    EXPECT_FALSE(RProfstore::MoveFile(dir / "d/a", dir / "d/b"));  // never replaces
    EXPECT_EQ(FileBytes(dir / "d/b"), Bytes("B"));
    EXPECT_TRUE(RProfstore::MoveFile(dir / "d/a", dir / "d/c"));
    EXPECT_TRUE(RProfstore::Exists(dir / "d/c"));
    EXPECT_TRUE(RProfstore::DeleteFile(dir / "d/c"));
    EXPECT_FALSE(RProfstore::DeleteDirectory(dir / "d"));  // not empty
    // The two are the refused move onto d/b and the removal of the directory that still holds it.
    // Making a directory that already exists adds none.
    EXPECT_EQ(RProfstore::TakeFailures().size(), 2u);
}

}  // namespace
