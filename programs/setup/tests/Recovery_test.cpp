// The record of a multi-step change and what the start does with it, without
// a display: the record's form (a damaged one is never guessed at), the mode
// switch stopped by a page that cannot store, the directory check that makes
// no mailbox for a user an unfinished change is moving, and the start that
// finishes the change and names its users.
#include <gtest/gtest.h>

#include "BigFrame.h"
#include "ChangeJournal.h"
#include "UserPage.h"
#include "UsersTestFixture.h"

using namespace UsersTest;

namespace {

const std::string D(SUDomains::Placeholder);

TEST(ChangeJournalRecord, RoundTripAndDamagedForms) {
    ChangeJournal::Record r;
    r.kind = ChangeJournal::Kind::RenameUser;
    r.direction = ChangeJournal::Direction::Back;
    r.flag = true;
    r.mailRoot = "C:\\Servers\\Kelvor\\MailRoot\\";
    r.domain = "example.test";
    r.a = "old";
    r.b = "";
    r.names = {"alice", "$ALIAS/sales"};
    auto bytes = ChangeJournal::Encode(r);
    EXPECT_EQ(ChangeJournal::Decode(bytes), r);

    auto text = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    using namespace std::string_literals;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } damaged[] = {
        {"empty", {}},
        {"no final NUL", text("KJ1\0" "1\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "0"s)},
        {"other magic", text("KJ2\0" "1\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "0\0"s)},
        {"unknown kind", text("KJ1\0" "9\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "0\0"s)},
        {"kind zero", text("KJ1\0" "0\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "0\0"s)},
        {"bad direction", text("KJ1\0" "1\0" "3\0" "0\0" "r\0" "\0" "a\0" "b\0" "0\0"s)},
        {"bad flag", text("KJ1\0" "1\0" "1\0" "x\0" "r\0" "\0" "a\0" "b\0" "0\0"s)},
        {"more names than listed", text("KJ1\0" "1\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "2\0" "u\0"s)},
        {"fewer names than listed", text("KJ1\0" "1\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "0\0" "u\0"s)},
        {"count not a number", text("KJ1\0" "1\0" "1\0" "0\0" "r\0" "\0" "a\0" "b\0" "-1\0"s)},
        {"fields missing", text("KJ1\0" "1\0" "1\0"s)},
    };
    for (const auto& c : damaged) EXPECT_FALSE(ChangeJournal::Decode(c.bytes).has_value()) << c.name;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.User("alice", {{"Password", Bytes("a")}, {"RealName", Bytes("Alice")}});
        server.User("bob", {{"Password", Bytes("b")}});
        server.Mail("alice", "1.MSG", "to alice");
        server.Mail("bob", "2.MSG", "to bob");
        ASSERT_TRUE(PutItem(server.profile, "$SYS", "RelayEverything", {1}));  // no postmaster made
        access = std::make_unique<Access>(server, false);
        KVSINI::SetMailroot(access->Root());
    }
    Server server;
    std::unique_ptr<Access> access;
};

// The pages of the mode being left store first; when that fails nothing moves
// and nothing is recorded.
TEST_F(RecoveryTest, AFailedPageStoreStopsTheSwitch) {
    auto before = ReadSnapshot(server.profile);
    auto tree = Tree(server.Root());
    const std::vector<std::pair<const char*, std::function<bool()>>> stores = {
        {"the store says it failed", [] { return false; }},
        {"the store reported a failure",
         [] {
             RProfstore::ReportFailure("Could not write alice/RealName (Kelvor.INI)");
             return true;
         }},
    };
    for (const auto& [name, store] : stores) {
        auto r = BigFrame::SwitchMode(true, store);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(Contains(r.message, "not switched")) << name;
        EXPECT_EQ(ReadSnapshot(server.profile), before) << name;
        EXPECT_EQ(Tree(server.Root()), tree) << name;
    }
    auto r = BigFrame::SwitchMode(true, [] { return true; });
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(GetItem(server.profile, "$SYS", "MultiDomainEnabled"), Bytes8{1});
}

// Setup died after alice had moved into the domain: the profile still says
// single-domain. The directory check (which runs for single-domain mode)
// must not give alice a new, empty mailbox beside her moved one; the start
// finishes the switch and says so, naming the users.
TEST_F(RecoveryTest, AnInterruptedSwitchIsFinishedAndNoMailboxIsMadeMeanwhile) {
    ASSERT_TRUE(SUDomains::CreateDomain(D).ok);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::ToMultiDomain;
    rec.mailRoot = access->Root();
    rec.a = D;
    rec.names = {"alice", "bob"};
    ASSERT_TRUE(ChangeJournal::Write(rec));
    ASSERT_TRUE(SUDomains::SettleUser("", "alice", D, "alice").ok);
    server.User("carol", {{"Password", Bytes("c")}});  // not in motion

    UserPage::Page users;
    users.CheckUserDirectories(access->Root());
    auto tree = Tree(server.Root());
    EXPECT_FALSE(tree.count("alice")) << "a second mailbox for alice";
    EXPECT_EQ(tree[D + "/alice/1.MSG"], "to alice");
    EXPECT_TRUE(tree.count("carol"));

    // A new change waits until this one is settled.
    auto refused = SUDomains::RenameDomain(D, "other.test");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(Contains(refused.message, "not settled")) << refused.message;

    auto recovered = BigFrame::RecoverInterruptedChange();
    EXPECT_FALSE(recovered.pending) << recovered.message;
    EXPECT_TRUE(Contains(recovered.message, "finished")) << recovered.message;
    EXPECT_TRUE(Contains(recovered.message, "alice, bob")) << recovered.message;
    EXPECT_EQ(GetItem(server.profile, "$SYS", "MultiDomainEnabled"), Bytes8{1});
    EXPECT_FALSE(GetItem(server.profile, "$SYS", "ChangeJournal").has_value());
    tree = Tree(server.Root());
    EXPECT_EQ(tree[D + "/alice/1.MSG"], "to alice");
    EXPECT_EQ(tree[D + "/bob/2.MSG"], "to bob");
    EXPECT_EQ(GetItem(server.Domain(D), "alice", "RealName"), Bytes("Alice"));
    EXPECT_FALSE(GetItem(server.profile, "alice", "Password").has_value());
    EXPECT_TRUE(BigFrame::RecoverInterruptedChange().message.empty());
}

// A record that cannot be read is reported and left alone; nothing new is
// started and no directory is made while it stands.
TEST_F(RecoveryTest, ADamagedRecordIsReportedAndStopsNewChanges) {
    ASSERT_TRUE(PutItem(server.profile, "$SYS", "ChangeJournal", Bytes("garbage")));
    std::filesystem::remove_all(server.dir / "MailRoot/bob");
    auto recovered = BigFrame::RecoverInterruptedChange();
    EXPECT_TRUE(recovered.pending);
    EXPECT_TRUE(Contains(recovered.message, "damaged")) << recovered.message;
    EXPECT_EQ(GetItem(server.profile, "$SYS", "ChangeJournal"), Bytes("garbage"));
    UserPage::Page users;
    users.CheckUserDirectories(access->Root());
    EXPECT_FALSE(Exists(server.dir / "MailRoot/bob"));
    auto r = SUDomains::SwitchToMultiDomain(access->Root());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.message, "not settled")) << r.message;
}

}  // namespace
