// The user page and the user editor against real profiles and mail
// directories: names as stored, the record checked as a whole before one
// write, renames that move every key and the mail directory or nothing,
// passwords never cut, unsafe names refused, and the same bytes locally and
// through the stand-in server.
#include <gtest/gtest.h>

#include "EditUser.h"
#include "UserPage.h"
#include "UserStore.h"
#include "UsersTestFixture.h"

using namespace UsersTest;

namespace {

EditUser::Record Typed(const std::string& name, const std::string& password = "secret") {
    EditUser::Record r;
    r.name = name;
    r.password = password;
    r.realName = "  Fred Example ";
    return r;
}

class UsersTest : public ::testing::Test {
protected:
    // Access resets Setup's modules and makes the server directory the current one, so it is made
    // anew for each test.
    void SetUp() override { access = std::make_unique<Access>(server, false); }
    // Ends the access while the server directory still exists; server is a member and goes only
    // with the fixture.
    void TearDown() override { access.reset(); }
    std::unique_ptr<UserPage::Page> Loaded() {
        auto p = std::make_unique<UserPage::Page>();
        p->LoadValues();
        return p;
    }
    Server server;
    std::unique_ptr<Access> access;
};

TEST_F(UsersTest, ANewUserIsStoredUnderTheNameBeforeTheAtInLowerCase) {
    auto pg = Loaded();
    auto& page = *pg;
    auto ed = page.MakeEditor("");
    ASSERT_TRUE(ed.Load());
    ASSERT_EQ(ed.Commit(Typed("  $$Fred.Smith@Example.COM")), EditUser::Editor::Outcome::Written);
    page.UserEdited(ed, "");
    EXPECT_EQ(page.Entries(), std::vector<std::string>{"fred.smith"});
    auto snap = ReadSnapshot(server.profile);
    ASSERT_TRUE(snap.count("fred.smith"));
    auto& rec = snap["fred.smith"];
    EXPECT_EQ(rec["Password"], Bytes("secret"));
    EXPECT_EQ(rec["RealName"], Bytes("Fred Example"));
    EXPECT_EQ(rec["Active"], Bytes8{1});
    EXPECT_EQ(rec["UseIMAP"], Bytes8{1});
    // All users may use SMTP AUTH (the default): the per-user key is not stored.
    EXPECT_EQ(rec.count("SMTPAuth"), 0u);
}

TEST_F(UsersTest, NothingIsWrittenUntilTheWholeRecordPasses) {
    auto pg = Loaded();
    auto& page = *pg;
    auto ed = page.MakeEditor("");
    ASSERT_TRUE(ed.Load());
    auto r = Typed("fred");
    r.forward = true;  // forwarding without an address
    EXPECT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Refused);
    EXPECT_TRUE(Contains(ed.Message(), "forwarding"));
    EXPECT_FALSE(ReadSnapshot(server.profile).count("fred"));
    // Corrected, it is written once, with Active 2.
    r.copyTo = "fred@elsewhere.test";
    // The same editor is used again: a refusal leaves it ready for a corrected record, with no
    // second Load.
    EXPECT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Written);
    EXPECT_EQ(GetItem(server.profile, "fred", "Active"), Bytes8{2});
    // An empty name (and so a cancelled new user) writes nothing.
    auto ed2 = page.MakeEditor("");
    ASSERT_TRUE(ed2.Load());
    // After trimming, nothing stands before the @, so the name is empty. That counts as no change,
    // not as a refusal, and the profile keeps fred as its one section.
    EXPECT_EQ(ed2.Commit(Typed(" @x")), EditUser::Editor::Outcome::Unchanged);
    EXPECT_EQ(ReadSnapshot(server.profile).size(), 1u);
}

TEST_F(UsersTest, UnsafeOrClashingNamesAreRefusedAndNothingIsWritten) {
    server.User("bob", {{"Password", Bytes("b")}});
    ASSERT_TRUE(PutItem(server.profile, "$ALIAS", "sales", Bytes8{1, 3, 0, 0}));
    // Each name is paired with a part of the message it must produce. The 256 characters are one
    // over the limit of 255, "Bob" meets the stored "bob" because names are lowered, and "sales"
    // is taken by the alias written above.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../escape", "Not usable"}, {"a/b", "Not usable"},   {"a\\b", "Not usable"},
        {"..", "Not usable"},        {"tab\tname", "Not usable"}, {std::string(256, 'x'), "at most 255"},
        {"Bob", "user"},             {"sales", "alias"},
    };
    auto pg = Loaded();
    auto& page = *pg;
    auto before = ReadSnapshot(server.profile);
    for (const auto& [name, why] : cases) {
        auto ed = page.MakeEditor("");
        ASSERT_TRUE(ed.Load());
        EXPECT_EQ(ed.Commit(Typed(name)), EditUser::Editor::Outcome::Refused) << name;
        EXPECT_TRUE(Contains(ed.Message(), why)) << name << ": " << ed.Message();
    }
    EXPECT_EQ(ReadSnapshot(server.profile), before);
    // The mail root started empty, so an empty tree shows that no refused name left a directory
    // behind.
    EXPECT_EQ(Tree(server.Root()), (std::map<std::string, std::string>{}));
}

TEST_F(UsersTest, ARenameMovesEveryKeyAndTheMailDirectory) {
    // Active 0 is what puts the star before the name in the list. Custom has a zero byte in the
    // middle: a move that treated values as text would cut 9, 0, 7 down to 9.
    server.User("ann", {{"Password", Bytes("pw")}, {"Active", {0}}, {"Custom", Bytes8{9, 0, 7}}, {"Empty", {}}});
    server.Mail("ann", "00000001.MSG", "hello ann");
    auto pg = Loaded();
    auto& page = *pg;
    EXPECT_EQ(page.Entries(), std::vector<std::string>{"*ann"});
    // The editor is asked for by the entry as listed, star included, while the record's name in
    // the profile is plain "ann".
    auto ed = page.MakeEditor("*ann");
    ASSERT_TRUE(ed.Load());
    EXPECT_TRUE(ed.Loaded().inactive);
    auto r = ed.Loaded();
    r.name = "anna";
    ASSERT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Written) << ed.Message();
    page.UserEdited(ed, "*ann");
    EXPECT_EQ(page.Entries(), std::vector<std::string>{"*anna"});
    auto snap = ReadSnapshot(server.profile);
    EXPECT_FALSE(snap.count("ann"));
    EXPECT_EQ(snap["anna"]["Custom"], (Bytes8{9, 0, 7}));
    EXPECT_EQ(snap["anna"]["Empty"], Bytes8{});
    EXPECT_EQ(snap["anna"]["Password"], Bytes("pw"));
    EXPECT_EQ(Tree(server.Root()),
              (std::map<std::string, std::string>{{"anna", "<dir>"}, {"anna/00000001.MSG", "hello ann"}}));
}

// Injected failures: afterwards the user has the old name, every key and
// every mail file, nothing is duplicated, and the editor says why.
TEST_F(UsersTest, ARenameThatCannotMoveTheDirectoryChangesNothing) {
    server.User("ann", {{"Password", Bytes("pw")}, {"Custom", Bytes8{1}}});
    server.Mail("ann", "1.MSG", "m1");
    server.User("carl", {{"Password", Bytes("c")}});
    server.Mail("carl", "2.MSG", "m2");
    server.Mail("olddir", "3.MSG", "m3");  // a directory without a user
    // Taken once before the three attempts and compared once after them, so a trace left by any of
    // them shows up at the end.
    auto before = ReadSnapshot(server.profile);
    auto tree = Tree(server.Root());
    auto pg = Loaded();
    auto& page = *pg;
    {
        // The target directory exists already.
        auto ed = page.MakeEditor("ann");
        ASSERT_TRUE(ed.Load());
        auto r = ed.Loaded();
        r.name = "olddir";
        EXPECT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Refused);
        EXPECT_TRUE(Contains(ed.Message(), "exists"));
    }
    {
        // The directory cannot be moved.
        Immutable lock(server.dir / "MailRoot/carl");
        // Setting the flag needs the right privilege and a filesystem that knows it. Without them
        // the test stops here, as nothing would block the rename.
        ASSERT_TRUE(lock.ok());
        auto ed = page.MakeEditor("carl");
        ASSERT_TRUE(ed.Load());
        auto r = ed.Loaded();
        r.name = "karl";
        r.realName = "Karl";
        EXPECT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Failed);
        EXPECT_TRUE(Contains(ed.Message(), "mail directory"));
    }
    {
        // The profile cannot be written: the user keeps the old name.
        Immutable lock(server.dir.Path());
        ASSERT_TRUE(lock.ok());
        auto ed = page.MakeEditor("ann");
        ASSERT_TRUE(ed.Load());
        auto r = ed.Loaded();
        r.name = "anne";
        EXPECT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Failed);
        EXPECT_FALSE(ed.Message().empty());
    }
    EXPECT_EQ(ReadSnapshot(server.profile), before);
    EXPECT_EQ(Tree(server.Root()), tree);
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

TEST_F(UsersTest, PasswordsThatDoNotFitAreRefusedNeverCut) {
    struct Case {
        bool encrypted;
        std::size_t length;
        bool written;
    };
    // Each limit is tried exactly and one over: 64 and 65 characters for plain storage, 32 and 33
    // for encrypted.
    const std::vector<Case> cases = {{false, 64, true}, {false, 65, false}, {true, 32, true}, {true, 33, false}};
    for (const auto& c : cases) {
        // The master profile says how its passwords are stored.
        ASSERT_TRUE(PutItem(server.profile, "$SYS", "PassEncr", {c.encrypted ? std::uint8_t{1} : std::uint8_t{0}}));
        // Made after PassEncr is on disk, so this page loads with the storage form of its own
        // case.
        auto pg = Loaded();
    auto& page = *pg;
        auto ed = page.MakeEditor("");
        ASSERT_TRUE(ed.Load());
        std::string pw(c.length, 'p');
        // The profile is kept from case to case, so the names must differ: u64p, u65p, u32e and
        // u33e.
        std::string name = "u" + std::to_string(c.length) + (c.encrypted ? "e" : "p");
        auto outcome = ed.Commit(Typed(name, pw));
        EXPECT_EQ(outcome == EditUser::Editor::Outcome::Written, c.written) << name;
        auto stored = GetItem(server.profile, name, "Password");
        if (!c.written) {
            // No Password item at all may exist; a shortened one would be a failure too.
            EXPECT_FALSE(stored) << name;
            continue;
        }
        ASSERT_TRUE(stored);
        if (!c.encrypted) {
            EXPECT_EQ(*stored, Bytes(pw));
            continue;
        }
        // Encrypted: the stored form decrypts to the whole password, and an
        // edit that keeps the password does not encrypt it twice.
        PassEncrypt::State st;
        // A separate state with the same key that the access gave to SUDomains, so the check
        // decrypts without using the editor's own state.
        ASSERT_EQ(PassEncrypt::SetInstallationKey(st, TestKey), PassEncrypt::KeyStatus::ok);
        std::string plain;
        ASSERT_TRUE(PassEncrypt::DecryptPassword(st, std::string(stored->begin(), stored->end()), plain));
        EXPECT_EQ(plain, pw);
        auto again = page.MakeEditor(name);
        ASSERT_TRUE(again.Load());
        auto r = again.Loaded();
        r.realName = "changed";
        ASSERT_EQ(again.Commit(r), EditUser::Editor::Outcome::Written);
        // Compares the stored bytes, not the decrypted text, so the password must have stayed
        // exactly as it was while the real name changed.
        EXPECT_EQ(GetItem(server.profile, name, "Password"), stored);
    }
}

TEST_F(UsersTest, DeletingRemovesTheRecordAndItsEmptyDirectory) {
    server.User("zed", {{"Password", Bytes("z")}, {"Active", {0}}});
    std::filesystem::create_directories(server.dir / "MailRoot/zed");
    server.User("max", {{"Password", Bytes("m")}});
    server.Mail("max", "1.MSG", "keep me");
    auto pg = Loaded();
    auto& page = *pg;
    EXPECT_EQ(page.Entries(), (std::vector<std::string>{"*zed", "max"}));
    // The directory of zed is empty, so it is simply removed and there is nothing to tell the
    // user.
    EXPECT_TRUE(page.Delete("*zed"));
    EXPECT_TRUE(page.Message().empty());
    EXPECT_TRUE(page.Delete("max"));
    EXPECT_TRUE(page.Entries().empty());
    EXPECT_TRUE(ReadSnapshot(server.profile).empty());
    // Mail is never deleted with a user: it is set aside with the date, and
    // the user is told where.
    auto tree = Tree(server.Root());
    // The three entries are $deleted, the dated directory of max inside it and the mail file in
    // that. The map is sorted, so they come in this order, and a remaining zed directory would
    // raise the count.
    ASSERT_EQ(tree.size(), 3u);
    auto it = tree.begin();
    EXPECT_EQ(it->first, "$deleted");
    ++it;
    EXPECT_TRUE(it->first.starts_with("$deleted/max-")) << it->first;
    EXPECT_TRUE(Contains(page.Message(), it->first)) << page.Message();
    EXPECT_EQ(tree[it->first + "/1.MSG"], "keep me");
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

// A later account of a deleted user's name never gets the old mail.
TEST_F(UsersTest, ANewUserOfADeletedNameStartsEmpty) {
    server.User("max", {{"Password", Bytes("m")}});
    server.Mail("max", "1.MSG", "old mail of max");
    {
        auto pg = Loaded();
        // Deleting first moves the old mail away from MailRoot/max, which frees both the name and
        // the directory for the new account below.
        ASSERT_TRUE(pg->Delete("max"));
        auto ed = pg->MakeEditor("");
        ASSERT_TRUE(ed.Load());
        auto r = ed.Loaded();
        r.name = "max";
        r.password = "new";
        ASSERT_EQ(ed.Commit(r), EditUser::Editor::Outcome::Written) << ed.Message();
        // Gives the new user a directory, as the start of Setup does; it must not bring the old
        // mail back.
        pg->CheckUserDirectories(pg->UserDirectory());
    }
    EXPECT_TRUE(Tree(server.dir / "MailRoot/max").empty());
    EXPECT_EQ(GetItem(server.profile, "max", "Password"), Bytes("new"));
}

TEST_F(UsersTest, DirectoriesAndPostmasterAreMadeForEveryUser) {
    server.User("ann", {{"Password", Bytes("a")}});
    auto pg = Loaded();
    auto& page = *pg;
    // The profile holds only ann, so this call has to add the postmaster record itself as well as
    // both directories.
    page.CheckUserDirectories(server.Root());
    EXPECT_EQ(GetItem(server.profile, "postmaster", "Comments"), Bytes("Postmaster account"));
    EXPECT_EQ(Tree(server.Root()), (std::map<std::string, std::string>{{"ann", "<dir>"}, {"postmaster", "<dir>"}}));
}

// The same edits locally and through the stand-in give the same bytes.
void EditScenario(const std::string& root) {
    // Made after the caller's Access has chosen local or remote, so the same calls serve both
    // runs.
    UserPage::Page page;
    page.LoadValues();
    auto ed = page.MakeEditor("");
    // A failed ASSERT leaves only this function; the calling test goes on with its own checks.
    ASSERT_TRUE(ed.Load());
    ASSERT_EQ(ed.Commit(Typed("New@x")), EditUser::Editor::Outcome::Written) << ed.Message();
    auto ren = page.MakeEditor("ann");
    ASSERT_TRUE(ren.Load());
    auto r = ren.Loaded();
    r.name = "anna";
    r.comments = "renamed";
    ASSERT_EQ(ren.Commit(r), EditUser::Editor::Outcome::Written) << ren.Message();
    page.SetChecked(UserPage::ID::IMAPForNewUsers, false);
    page.Edited(UserPage::ID::IMAPForNewUsers);
    page.CheckUserDirectories(root);
    // The directory check above has given "gone" an empty directory, so there is one to remove and
    // no mail to set aside. The callers can therefore expect an empty failure list.
    EXPECT_TRUE(page.Delete("gone"));
}

TEST(UsersRemote, TheSameEditsGiveTheSameFiles) {
    Server local, remote;
    for (const Server* s : {&local, &remote}) {
        s->User("ann", {{"Password", Bytes("pw")}, {"Custom", Bytes8{1, 2}}});
        s->Mail("ann", "1.MSG", "mail of ann");
        s->User("gone", {{"Password", Bytes("g")}});
    }
    {
        // Each Access lives in its own block because the modules it sets up are shared by the
        // whole process; the first must be gone before the second starts.
        Access a(local, false);
        EditScenario(a.Root());
        EXPECT_TRUE(RProfstore::TakeFailures().empty());
    }
    {
        Access a(remote, true);
        ASSERT_TRUE(a.ok());
        EditScenario(a.Root());
        EXPECT_TRUE(RProfstore::TakeFailures().empty());
    }
    EXPECT_EQ(ReadSnapshot(local.profile), ReadSnapshot(remote.profile));
    // Equal snapshots compare items by name and would allow another order in the file; the raw
    // bytes must match as well.
    EXPECT_EQ(FileBytes(local.profile), FileBytes(remote.profile));
    EXPECT_EQ(Tree(local.Root()), Tree(remote.Root()));
    // Two trees could agree and both be wrong, so the moved mail is also checked by its content.
    EXPECT_EQ(Tree(local.Root())["anna/1.MSG"], "mail of ann");
}

}  // namespace

namespace {

// "Could not delete ..." always carries the reason.
TEST(AccessDeletes, EveryFailedDeletionSaysWhy) {
    Server server;
    server.User("max", {{"Password", Bytes("m")}});
    server.Mail("max", "1.MSG", "mail");
    Access access(server, false);
    const struct {
        const char* name;
        // Kept as a function so that each deletion runs inside the loop, after the failure list
        // has been emptied.
        std::function<bool()> del;
        const char* reason;
    } cases[] = {
        {"a missing file", [&] { return RProfstore::DeleteFile(server.dir / "nothing.here"); }, "No such file"},
        {"a directory with mail", [&] { return RProfstore::DeleteDirectory(server.dir / "MailRoot/max"); },
         "not empty"},
        {"a record in a profile that cannot be written",
         [&] {
             // The guard lives only inside this function: the profile is opened and the deletion
             // tried under the flag, which is cleared again on return.
             Immutable lock(server.dir.Path());
             EXPECT_TRUE(lock.ok());
             UserStore::Open o("");
             return RProfstore::INIDeleteApp("max");
         },
         "not permitted"},
    };
    for (const auto& c : cases) {
        // Taking the failures empties the list, so what is found after the deletion belongs to
        // this case.
        RProfstore::TakeFailures();
        EXPECT_FALSE(c.del()) << c.name;
        auto failures = RProfstore::TakeFailures();
        ASSERT_FALSE(failures.empty()) << c.name;
        const std::string& m = failures.back();
        EXPECT_TRUE(Contains(m, "Could not delete")) << m;
        EXPECT_TRUE(Contains(m, c.reason)) << c.name << ": " << m;
        // A colon and a blank must come after "Could not delete", which separates the reason from
        // what was to be deleted.
        EXPECT_NE(m.find(": ", m.find("Could not delete")), std::string::npos) << m;
    }
}

}  // namespace
