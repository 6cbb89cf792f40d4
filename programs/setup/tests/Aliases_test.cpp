// The alias page and editor against real profiles: the record's bytes, the
// order of precedence kept as sequence numbers, old records upgraded, the
// wildcard alias and its "unknown" mailbox with a random password, and a
// cancelled new alias leaving nothing behind.
#include <gtest/gtest.h>

#include "AliasPage.h"
#include "EditAlias.h"
#include "UsersTestFixture.h"

using namespace UsersTest;

namespace {

class AliasesTest : public ::testing::Test {
protected:
    void SetUp() override { access = std::make_unique<Access>(server, false); }
    void TearDown() override { access.reset(); }
    std::unique_ptr<AliasPage::Page> Loaded(bool wild = false) {
        auto p = std::make_unique<AliasPage::Page>(wild);
        p->LoadValues();
        return p;
    }
    // alias -> sequence number as stored
    std::map<std::string, int> Numbers() {
        std::map<std::string, int> out;
        auto snap = ReadSnapshot(server.profile);
        for (const auto& [k, v] : snap["$ALIAS"])
            out[k] = EditAlias::Decode(v).number;
        return out;
    }
    Server server;
    std::unique_ptr<Access> access;
};

TEST(AliasRecord, BytesBothWays) {
    struct Case {
        const char* name;
        Bytes8 bytes;
        bool isPublic;
        int number;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases = {
        {"numbered", {1, 3, 2, 1, 'a', 0, 'b', 'c', 0, 0}, true, 258, {"a", "bc"}},
        {"no expansion", {0, 3, 5, 0}, false, 5, {}},
        {"old form", {1, 'x', 0, 0}, true, 65535, {"x"}},
        {"wildcard", {1, 3, 4, 0, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0, 0}, true, 4, {"unknown"}},
    };
    for (const auto& c : cases) {
        auto r = EditAlias::Decode(c.bytes);
        EXPECT_EQ(r.isPublic, c.isPublic) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
        EXPECT_EQ(r.addresses, c.addresses) << c.name;
        if (r.number != EditAlias::NoNumber) {
            EXPECT_EQ(EditAlias::Encode(r), c.bytes) << c.name;
        }
    }
}

TEST_F(AliasesTest, OldRecordsAreNumberedInTheirOrderAndEqualNumbersKeepIt) {
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "zz", {1, 'z', 0, 0}));
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "aa", {0, 'a', 0, 0}));
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "mm", {1, 3, 0, 0, 'm', 0, 0}));
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "kk", {1, 3, 0, 0}));
    auto page = Loaded();
    // The numbered ones first (0, 0 in stored order), then the old ones.
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"mm", "kk", "zz", "aa"}));
    EXPECT_EQ(Numbers(), (std::map<std::string, int>{{"mm", 0}, {"kk", 1}, {"zz", 2}, {"aa", 3}}));
    // Upgraded in place: flag and expansion kept.
    EXPECT_EQ(GetItem(server.profile, "$ALIAS", "aa"), (Bytes8{0, 3, 3, 0, 'a', 0, 0}));
}

TEST_F(AliasesTest, EveryCommandKeepsNumbersEqualToPositions) {
    auto page = Loaded();
    for (const char* n : {"a", "b", "c"})
        ASSERT_TRUE(page->AddNew(n, page->Entries().size(), {"x@y"}, false));
    ASSERT_TRUE(page->AddNew("First", 0, {"Boss@Example.COM", "two@x"}, true));
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"first", "a", "b", "c"}));
    EXPECT_EQ(GetItem(server.profile, "$ALIAS", "first"),
              (Bytes8{0, 3, 0, 0, 'b', 'o', 's', 's', '@', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o',
                      'm', 0, 't', 'w', 'o', '@', 'x', 0, 0}));
    EXPECT_FALSE(page->Promote(0));
    EXPECT_FALSE(page->Demote(3));
    EXPECT_TRUE(page->Demote(0));
    EXPECT_TRUE(page->Promote(3));
    EXPECT_TRUE(page->Rename(1, "Renamed"));
    EXPECT_TRUE(page->Delete(0));
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"renamed", "c", "b"}));
    EXPECT_EQ(Numbers(), (std::map<std::string, int>{{"renamed", 0}, {"c", 1}, {"b", 2}}));
    // Names that clash are refused and change nothing.
    server.User("bob", {{"Password", Bytes("b")}});
    auto before = ReadSnapshot(server.profile);
    std::string why;
    EXPECT_FALSE(page->AddNew("Bob", 0, {}, false, &why));
    EXPECT_TRUE(Contains(why, "user"));
    EXPECT_FALSE(page->Rename(0, "c", &why));
    EXPECT_TRUE(Contains(why, "alias"));
    EXPECT_EQ(ReadSnapshot(server.profile), before);
}

TEST_F(AliasesTest, ACancelledNewAliasWritesNothing) {
    auto page = Loaded();
    // The page checks the name, the editor is opened for it and cancelled:
    // only the editor's OK (AddNew) writes.
    EXPECT_EQ(page->CheckNewName("later"), "");
    EditAlias::Editor ed("later");
    ed.Load();
    EXPECT_TRUE(ed.Loaded().addresses.empty());
    EXPECT_TRUE(ReadSnapshot(server.profile).empty());
    EXPECT_TRUE(page->Entries().empty());
    // An editor that refuses an address writes nothing either.
    std::string why;
    EXPECT_FALSE(page->AddNew("later", 0, {std::string(256, 'a')}, false, &why));
    EXPECT_TRUE(Contains(why, "255"));
    EXPECT_TRUE(ReadSnapshot(server.profile).empty());
}

TEST_F(AliasesTest, TheWildcardAliasGetsAnUnknownMailboxWithARandomPassword) {
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "sales", {1, 3, 0, 0, 'a', 0, 0}));
    auto page = Loaded(true);
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"sales", "*"}));
    EXPECT_EQ(GetItem(server.profile, "$ALIAS", "*"),
              (Bytes8{1, 3, 1, 0, 'u', 'n', 'k', 'n', 'o', 'w', 'n', 0, 0}));
    auto pw = GetItem(server.profile, "unknown", "Password");
    ASSERT_TRUE(pw);
    EXPECT_GE(pw->size(), 20u);
    // Made once: a second load with the flag changes nothing.
    auto before = ReadSnapshot(server.profile);
    Loaded(true);
    EXPECT_EQ(ReadSnapshot(server.profile), before);
    // Two fresh profiles get different passwords.
    Server other;
    Access a(other, false);
    AliasPage::Page p2(true);
    p2.LoadValues();
    EXPECT_NE(GetItem(other.profile, "unknown", "Password"), pw);
    EXPECT_TRUE(AliasPage::AliasMatch("anyone"));
}

TEST_F(AliasesTest, WithEncryptionTheUnknownPasswordIsStoredEncrypted) {
    SUDomains::SetPasswordsEncrypted(true);
    Loaded(true);
    auto pw = GetItem(server.profile, "unknown", "Password");
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->size(), PassEncrypt::StoredLength);
    // A password the administrator has given is kept.
    Server other;
    Access a(other, false);
    other.User("unknown", {{"Password", Bytes("given")}});
    AliasPage::Page p2(true);
    p2.LoadValues();
    EXPECT_EQ(GetItem(other.profile, "unknown", "Password"), Bytes("given"));
}

}  // namespace
