// Domain storage against real profiles and mail directories: the switch to
// multi-domain mode and back, renaming and deleting domains, the password
// conversion, and injected failures (a target that exists, a directory that
// cannot be moved, a profile that cannot be written, the remote server
// refusing halfway), after which every record and mail file is reachable
// under the layout the profile names, nothing is duplicated and the user is
// told. The same scenarios through the stand-in give the same files.
#include <gtest/gtest.h>

#include "ChangeJournal.h"
#include "DomainPage.h"
#include "SUDomains.h"
#include "UsersTestFixture.h"

using namespace UsersTest;

namespace {

// The domain that SwitchToMultiDomain creates for the users of a single-domain server. The same
// string is its directory name under the mail root, so paths are built as D +
// "/alice/00000001.MSG".
const std::string D(SUDomains::Placeholder);

// Encodes a string list as the profile stores it: each name followed by a zero byte, then one more
// zero to end the list. {"a", "b"} becomes 'a', 0, 'b', 0, 0, and an empty list becomes a single
// zero byte, which is not the same as an empty item.
Bytes8 List(std::initializer_list<const char*> names) {
    Bytes8 b;
    for (const char* n : names) {
        // strlen leaves out the terminator, so it is pushed separately on the next line.
        b.insert(b.end(), n, n + std::strlen(n));
        b.push_back(0);
    }
    b.push_back(0);
    return b;
}

// A single-domain server with users alice and bob, their mail, an alias,
// local host names and IMAPForNewUsers.
void Populate(const Server& s) {
    // Custom holds raw bytes starting with zero and Empty holds none. A move that handled values
    // as text, or that knew only a fixed set of keys, would lose them.
    s.User("alice", {{"Password", Bytes("alice-pw")}, {"RealName", Bytes("Alice")}, {"Custom", Bytes8{0, 1, 2}},
                     {"Empty", {}}});
    s.User("bob", {{"Password", Bytes("bob-pw")}, {"Active", Bytes8{3}}, {"CopyTo", Bytes("b@x.test")}});
    s.Mail("alice", "00000001.MSG", "to alice");
    s.Mail("alice", "00000002.MSG", "again alice");
    s.Mail("bob", "00000003.MSG", "to bob");
    // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void.
    ASSERT_TRUE(PutItem(s.profile, "$ALIAS", "sales", {1, 3, 0, 0, 'b', 'o', 'b', 0, 0}));
    // Local and IMAPForNewUsers sit in $SYS but belong to the domain: ExpectMultiLayout looks for
    // them in the domain profile and expects them gone from the master.
    ASSERT_TRUE(PutItem(s.profile, "$SYS", "Local", List({"mail.example.test", "example.test"})));
    ASSERT_TRUE(PutItem(s.profile, "$SYS", "IMAPForNewUsers", {0}));
    ASSERT_TRUE(PutItem(s.profile, "$SYS", "Language", Bytes("en")));
}

// Drops the four $SYS keys that may rightly differ after a switch, a refused switch or a return.
// The snapshot is a copy, so the caller's stays whole. Indexing "$SYS" also creates that
// application, empty, when it is missing; applied to both sides, this lets a profile that had no
// $SYS compare equal to one that has only these keys.
Snapshot WithoutDomainKeys(Snapshot s) {
    for (const char* k : {"Domains", "OriginalDomainName", "PassEncr", "MultiDomainEnabled"}) s["$SYS"].erase(k);
    return s;
}

// The state a refused or undone switch has to restore. Construct it after the last deliberate
// change to the server, because whatever exists at that moment counts as the expected state.
struct Before {
    explicit Before(const Server& s) : master(ReadSnapshot(s.profile)), tree(Tree(s.Root())) {}
    void ExpectUnchanged(const Server& s) const {
        EXPECT_EQ(WithoutDomainKeys(ReadSnapshot(s.profile)), WithoutDomainKeys(master));
        // Every mail file where the single-domain layout names it, and no
        // user record or mail file anywhere else.
        auto now = Tree(s.Root());
        // Indexing a missing path gives an empty string, which differs from "<dir>" and from the
        // text of a mail file, so a vanished entry fails here. The entry this inserts is also in
        // the old tree, so the next loop does not take it for a stray one.
        for (const auto& [path, content] : tree) {
            EXPECT_EQ(now[path], content) << path;
        }
        for (const auto& [path, content] : now) {
            if (!tree.count(path)) {
                // An undone switch may leave empty directories and a domain profile behind. Any
                // other new path would be a mail file in the wrong place.
                EXPECT_TRUE(content == "<dir>" || path.ends_with("DOMAIN.INI")) << "stray " << path;
            }
        }
        // A domain profile that remains may hold settings in $SYS, but keys under another
        // application would mean that a user or alias exists in two profiles at once.
        if (Exists(s.Domain(D))) {
            for (const auto& [app, keys] : ReadSnapshot(s.Domain(D))) {
                EXPECT_TRUE(app == "$SYS" || keys.empty()) << "duplicated " << app;
            }
        }
    }
    Snapshot master;
    std::map<std::string, std::string> tree;
};

// Gives each test a populated single-domain server with local access to it. Tests that need the
// multi-domain layout call SwitchToMultiDomain themselves.
class DomainsTest : public ::testing::Test {
protected:
    void SetUp() override {
        Populate(server);
        // The temporary object lifts the attribute again at the end of this statement. Checking
        // here makes a file system without the attribute fail at once, rather than let the
        // injected failures below silently do nothing.
        ASSERT_TRUE(Immutable(server.dir.Path()).ok()) << "the immutable attribute is needed here";
        access = std::make_unique<Access>(server, false);
    }
    void TearDown() override { access.reset(); }
    std::string Root() const { return access->Root(); }
    Server server;
    // Declared after server, so it is destroyed first; TearDown already ends the access while the
    // server's files still exist.
    std::unique_ptr<Access> access;
};

// Checks both halves of a move: the records, the alias and the two domain settings are in the
// domain profile with their exact bytes, and they are gone from the master. The same goes for the
// mail, where the old top-level directories must have disappeared and not merely been copied.
void ExpectMultiLayout(const Server& s) {
    auto master = ReadSnapshot(s.profile);
    EXPECT_FALSE(master.count("alice"));
    EXPECT_FALSE(master.count("bob"));
    EXPECT_FALSE(master.count("$ALIAS"));
    EXPECT_FALSE(master["$SYS"].count("Local"));
    EXPECT_FALSE(master["$SYS"].count("IMAPForNewUsers"));
    // The placeholder is the one entry in the list, which ends with the extra zero byte that List
    // adds.
    EXPECT_EQ(master["$SYS"]["Domains"], List({D.c_str()}));
    auto dom = ReadSnapshot(s.Domain(D));
    EXPECT_EQ(dom["alice"]["Custom"], (Bytes8{0, 1, 2}));
    EXPECT_EQ(dom["alice"]["Empty"], Bytes8{});
    EXPECT_EQ(dom["bob"]["CopyTo"], Bytes("b@x.test"));
    EXPECT_EQ(dom["$ALIAS"]["sales"], (Bytes8{1, 3, 0, 0, 'b', 'o', 'b', 0, 0}));
    EXPECT_EQ(dom["$SYS"]["Local"], List({"mail.example.test", "example.test"}));
    EXPECT_EQ(dom["$SYS"]["IMAPForNewUsers"], Bytes8{0});
    auto tree = Tree(s.Root());
    EXPECT_EQ(tree[D + "/alice/00000001.MSG"], "to alice");
    EXPECT_EQ(tree[D + "/alice/00000002.MSG"], "again alice");
    EXPECT_EQ(tree[D + "/bob/00000003.MSG"], "to bob");
    EXPECT_FALSE(tree.count("alice"));
    EXPECT_FALSE(tree.count("bob"));
}

TEST_F(DomainsTest, ToMultiDomainAndBackGivesBackEveryRecordAndMailFile) {
    Before before(server);
    auto r = SUDomains::SwitchToMultiDomain(Root());
    ASSERT_TRUE(r.ok) << r.message;
    ExpectMultiLayout(server);
    // The switch records which domain took over the original users. The value is checked again
    // after the return, because it outlives single-domain mode.
    EXPECT_EQ(GetItem(server.profile, "$SYS", "OriginalDomainName"), Bytes(D));
    r = SUDomains::SwitchToSingleDomain(Root());
    ASSERT_TRUE(r.ok) << r.message;
    // The whole profile is compared apart from the four switch keys, so a lost, altered or added
    // record anywhere in it fails, including ones the test does not name.
    EXPECT_EQ(WithoutDomainKeys(ReadSnapshot(server.profile)), WithoutDomainKeys(before.master));
    EXPECT_EQ(Tree(server.Root()), before.tree);
    // The item must be present with no bytes in it, not deleted and not holding the single zero
    // byte of an encoded empty list.
    EXPECT_EQ(GetItem(server.profile, "$SYS", "Domains"), Bytes8{});
    EXPECT_EQ(GetItem(server.profile, "$SYS", "OriginalDomainName"), Bytes(D));
    // A switch could report success although a profile access failed on the way, so the recorded
    // failures are checked as well.
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(DomainsTest, BackToSingleDomainIsRefusedWhileAnotherDomainHasUsers) {
    ASSERT_TRUE(SUDomains::SwitchToMultiDomain(Root()).ok);
    ASSERT_TRUE(SUDomains::CreateDomain("other.test").ok);
    // A second extra domain without users. It must not block the return, and so it is missing from
    // the names below.
    ASSERT_TRUE(SUDomains::CreateDomain("empty.test").ok);
    server.User("carl", {{"Password", Bytes("c")}}, "other.test");
    // Taken after carl is added, so that the comparison at the end covers only what the refused
    // switch did.
    auto master = ReadSnapshot(server.profile);
    auto dom = ReadSnapshot(server.Domain(D));
    auto r = SUDomains::SwitchToSingleDomain(Root());
    EXPECT_FALSE(r.ok);
    // The result names the blocking domain, not its user, and the message repeats that name for
    // the person at the screen.
    EXPECT_EQ(r.names, std::vector<std::string>{"other.test"});
    EXPECT_TRUE(Contains(r.message, "other.test"));
    EXPECT_EQ(ReadSnapshot(server.profile), master);
    EXPECT_EQ(ReadSnapshot(server.Domain(D)), dom);
}

TEST_F(DomainsTest, AUserOnBothSidesIsNeverMerged) {
    ASSERT_TRUE(SUDomains::SwitchToMultiDomain(Root()).ok);
    // A stray "bob" in the master profile: moving back would merge two users.
    server.User("bob", {{"Password", Bytes("other bob")}});
    auto master = ReadSnapshot(server.profile);
    auto dom = ReadSnapshot(server.Domain(D));
    auto tree = Tree(server.Root());
    auto r = SUDomains::SwitchToSingleDomain(Root());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.message, "bob"));
    // Moving one user has to meet the same obstacle as the whole switch. The three comparisons
    // that follow cover both refused calls together.
    r = SUDomains::MoveOneUser("bob", D, "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ReadSnapshot(server.profile), master);
    EXPECT_EQ(ReadSnapshot(server.Domain(D)), dom);
    EXPECT_EQ(Tree(server.Root()), tree);
    // MoveAllUsers moves the others and names the one it left.
    r = SUDomains::MoveAllUsers(D, "");
    // Not ok here means incomplete, not undone: alice has moved, while bob was left where he was.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.names, std::vector<std::string>{"bob"});
    // Both records named bob keep their own password, which shows that neither overwrote the
    // other.
    EXPECT_EQ(GetItem(server.profile, "bob", "Password"), Bytes("other bob"));
    EXPECT_EQ(GetItem(server.Domain(D), "bob", "Password"), Bytes("bob-pw"));
    EXPECT_EQ(GetItem(server.profile, "alice", "Password"), Bytes("alice-pw"));
}

// Each failure is injected into the switch to multi-domain mode; the switch
// is refused or undone as a whole.
TEST_F(DomainsTest, AFailedSwitchLeavesEveryUserWhereTheProfileSays) {
    Before before(server);
    struct Case {
        const char* name;
        // The returned object keeps a file or directory immutable for as long as it lives. A null
        // pointer means that the files the function made are the obstacle themselves.
        std::function<std::unique_ptr<Immutable>(const Server&)> inject;
    };
    const std::vector<Case> cases = {
        {"target directory exists",
         [](const Server& s) {
             // Occupies the place in the domain where bob's directory would have to go. The old
             // mail in it must survive, and it must not be mixed with bob's own.
             s.Mail(D + "/bob", "old.MSG", "old mail");
             return nullptr;
         }},
        {"directory cannot be moved",
         [](const Server& s) { return std::make_unique<Immutable>(s.dir / "MailRoot/bob"); }},
        {"domain profile cannot be written",
         [](const Server& s) {
             // An immutable directory accepts no new entries, so the domain directory and its
             // profile have to be made before the lock is set.
             std::filesystem::create_directories(s.dir / ("MailRoot/" + D));
             EXPECT_TRUE(PutItem(s.Domain(D), "$SYS", "StartingPage", {0}));
             return std::make_unique<Immutable>(s.dir / ("MailRoot/" + D));
         }},
        {"master profile cannot be written",
         [](const Server& s) {
             std::filesystem::create_directories(s.dir / ("MailRoot/" + D));
             EXPECT_TRUE(PutItem(s.Domain(D), "$SYS", "StartingPage", {0}));
             // Here the lock is on the server's top directory, one level above the mail root,
             // while the domain directory stays writable.
             return std::make_unique<Immutable>(s.dir.Path());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own server, so that what one failure leaves behind cannot influence
        // the next.
        Server s;
        Populate(s);
        Access a(s, false);
        SUDomains::Result r;
        // The injection runs before the state is recorded, so old.MSG and a prepared domain
        // profile belong to what must be unchanged. The lock is declared after the server and is
        // therefore released first, even when an assertion ends the test early.
        auto lock = c.inject(s);
        if (lock) {
            ASSERT_TRUE(lock->ok());
        }
        Before b(s);
        r = SUDomains::SwitchToMultiDomain(a.Root());
        // Released before the checks and before the server goes away, since a directory cannot be
        // deleted while it or its parent is immutable.
        lock.reset();
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.message.empty());
        // Whatever the cause, it must have been recorded as a failure and not only reflected in
        // the result.
        EXPECT_FALSE(RProfstore::TakeFailures().empty());
        b.ExpectUnchanged(s);
    }
}

// A record named like a path (put there by hand) never moves a directory
// outside the mail root: it stays, and the switch is undone.
TEST_F(DomainsTest, ARecordNamedLikeAPathMovesNothingOutside) {
    // Joined to the mail root, this name leads to MailRoot/../outside, which is the "outside"
    // directory made on the next line. Without a check on the name, the switch would find a real
    // directory there to move.
    server.User("../outside", {{"Password", Bytes("x")}});
    std::filesystem::create_directories(server.dir / "outside");
    WriteFile(server.dir / "outside/keep.txt", "k");
    Before before(server);
    auto r = SUDomains::SwitchToMultiDomain(Root());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.message, "../outside"));
    before.ExpectUnchanged(server);
    // The snapshot above covers the mail root alone, so the directory beside it needs its own
    // comparison.
    EXPECT_EQ(Tree(server.dir / "outside"), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
}

TEST_F(DomainsTest, RenamingMovesTheDirectoryFirstAndTheEntryOnlyThen) {
    // Three domains, so that the renamed one lies in the middle and a change of order in the list
    // becomes visible.
    for (const char* d : {"a.test", "b.test", "c.test"}) ASSERT_TRUE(SUDomains::CreateDomain(d).ok);
    // Makes b.test the original domain as well, because a rename has to update that name together
    // with the list.
    SUDomains::SetOriginalDomainName("b.test");
    server.User("dora", {{"Password", Bytes("d")}}, "b.test");
    server.Mail("b.test/dora", "1.MSG", "to dora");
    auto r = SUDomains::RenameDomain("b.test", "bee.test");
    ASSERT_TRUE(r.ok) << r.message;
    // The new name takes the slot of the old one: a, b, c becomes a, bee, c, not a, c, bee.
    EXPECT_EQ(GetItem(server.profile, "$SYS", "Domains"), List({"a.test", "bee.test", "c.test"}));
    EXPECT_EQ(GetItem(server.profile, "$SYS", "OriginalDomainName"), Bytes("bee.test"));
    EXPECT_EQ(Tree(server.Root())["bee.test/dora/1.MSG"], "to dora");
    EXPECT_EQ(GetItem(server.Domain("bee.test"), "dora", "Password"), Bytes("d"));
    EXPECT_FALSE(Exists(server.dir / "MailRoot/b.test"));

    // The state after the successful rename is the baseline for all the refusals below. The
    // directory taken.test is made after it and is added to the expected tree at the end.
    auto list = GetItem(server.profile, "$SYS", "Domains");
    auto tree = Tree(server.Root());
    // Only a directory, with no entry in the domain list. That alone has to be enough to refuse
    // the name, as the rename would otherwise collide with the files there.
    std::filesystem::create_directories(server.dir / "MailRoot/taken.test");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"c.test", "exists"}, {"taken.test", "exists"}, {"../up", "Not usable"}, {"a/b", "Not usable"}};
    for (const auto& [name, why] : refused) {
        r = SUDomains::RenameDomain("bee.test", name);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(Contains(r.message, why)) << name << ": " << r.message;
    }
    {
        // An immutable directory cannot be renamed. Had the list been changed before the move, it
        // would now name moved.test while the files were still under bee.test.
        Immutable lock(server.dir / "MailRoot/bee.test");
        ASSERT_TRUE(lock.ok());
        r = SUDomains::RenameDomain("bee.test", "moved.test");
        EXPECT_FALSE(r.ok);
    }
    EXPECT_EQ(GetItem(server.profile, "$SYS", "Domains"), list);
    tree["taken.test"] = "<dir>";
    EXPECT_EQ(Tree(server.Root()), tree);
}

// The mail of a deleted domain is set aside under "$deleted" with the date,
// so that a domain made again under the name starts empty.
TEST_F(DomainsTest, DeletingADomainSetsItsMailAsideAndSaysWhere) {
    ASSERT_TRUE(SUDomains::CreateDomain("gone.test").ok);
    // Two kinds of user: one whose directory holds nothing and one with mail. Only the second
    // should be reported and set aside.
    server.User("empty", {{"Password", Bytes("e")}}, "gone.test");
    server.User("full", {{"Password", Bytes("f")}}, "gone.test");
    std::filesystem::create_directories(server.dir / "MailRoot/gone.test/empty");
    server.Mail("gone.test/full", "1.MSG", "still here");
    EXPECT_EQ(SUDomains::UserCount("gone.test"), 2u);
    auto r = SUDomains::DeleteDomain("gone.test");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.names, std::vector<std::string>{"full"});
    EXPECT_TRUE(Contains(r.message, "full"));
    EXPECT_FALSE(SUDomains::DomainExists("gone.test"));
    auto tree = Tree(server.Root());
    std::string aside;
    // The date in the directory name is not known in advance, so the file is found by what comes
    // before and after it.
    for (const auto& [path, content] : tree)
        if (path.starts_with("$deleted/gone.test-") && path.ends_with("/full/1.MSG")) aside = path;
    ASSERT_FALSE(aside.empty()) << "the mail was not set aside";
    EXPECT_EQ(tree[aside], "still here");
    // Cuts the 11 characters of "/full/1.MSG" off the path found, which leaves the dated directory
    // under $deleted. The message must contain exactly that, so that the user can find the mail.
    EXPECT_TRUE(Contains(r.message, aside.substr(0, aside.size() - std::string("/full/1.MSG").size())));
    EXPECT_FALSE(tree.count("gone.test"));
    // No profile (with its passwords) and no empty directory is kept.
    for (const auto& [path, content] : tree) {
        EXPECT_FALSE(path.ends_with("DOMAIN.INI")) << path;
        EXPECT_FALSE(path.ends_with("/empty")) << path;
    }
    // The same name again: a new domain and user start empty.
    ASSERT_TRUE(SUDomains::CreateDomain("gone.test").ok);
    EXPECT_EQ(SUDomains::UserCount("gone.test"), 0u);
    EXPECT_FALSE(Exists(server.dir / "MailRoot/gone.test/full"));
    // Neither the deletion nor the new creation may leave an unfinished change in the journal.
    EXPECT_FALSE(ChangeJournal::Pending());
}

TEST_F(DomainsTest, EncryptionToggledTwiceGivesBackThePasswords) {
    ASSERT_TRUE(SUDomains::SwitchToMultiDomain(Root()).ok);
    ASSERT_TRUE(SUDomains::CreateDomain("two.test").ok);
    // A password of 32 characters must still survive the conversion; the next test uses 40
    // characters, which is refused.
    std::string longest(32, 'L');
    server.User("lee", {{"Password", Bytes(longest)}}, "two.test");
    auto one = ReadSnapshot(server.Domain(D));
    auto two = ReadSnapshot(server.Domain("two.test"));
    auto r = SUDomains::ConvertPasswords(true);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(GetItem(server.profile, "$SYS", "PassEncr"), Bytes8{1});
    // The stored form has a fixed size: the 8 characters of "alice-pw" become 64 bytes, so the
    // length gives nothing away.
    EXPECT_EQ(GetItem(server.Domain(D), "alice", "Password")->size(), 64u);
    EXPECT_NE(GetItem(server.Domain(D), "alice", "Password"), Bytes("alice-pw"));
    r = SUDomains::ConvertPasswords(false);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(GetItem(server.profile, "$SYS", "PassEncr"), Bytes8{0});
    // Compares whole profiles, not just passwords, so padding left on a password or a key added by
    // the conversion would fail too.
    EXPECT_EQ(ReadSnapshot(server.Domain(D)), one);
    EXPECT_EQ(ReadSnapshot(server.Domain("two.test")), two);
}

// A password that cannot be encrypted refuses the whole conversion before
// anything is written; a profile that cannot be written turns back what was
// converted. Either way PassEncr and every password stay as they were.
TEST_F(DomainsTest, PassEncrFlipsOnlyWhenEveryDomainWasConverted) {
    ASSERT_TRUE(SUDomains::SwitchToMultiDomain(Root()).ok);
    ASSERT_TRUE(SUDomains::CreateDomain("long.test").ok);
    ASSERT_TRUE(SUDomains::CreateDomain("locked.test").ok);
    server.User("lou", {{"Password", Bytes(std::string(40, 'x'))}}, "long.test");
    server.User("lock", {{"Password", Bytes("short")}}, "locked.test");
    auto master = ReadSnapshot(server.profile);
    std::map<std::string, Snapshot> before;
    for (const std::string& d : {D, std::string("long.test"), std::string("locked.test")})
        before[d] = ReadSnapshot(server.Domain(d));
    // Shared by both failures. It captures by reference, so the second call compares with the
    // snapshot of long.test that is renewed after lou's password changes.
    auto unchanged = [&] {
        EXPECT_FALSE(SUDomains::PasswordsEncrypted());
        EXPECT_EQ(ReadSnapshot(server.profile), master);
        for (const auto& [d, snap] : before) EXPECT_EQ(ReadSnapshot(server.Domain(d)), snap) << d;
    };
    auto r = SUDomains::ConvertPasswords(true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.names, (std::vector<std::string>{"long.test"}));
    unchanged();

    // With the overlong password gone, the conversion gets past the check that stopped it before
    // and fails while writing instead.
    ASSERT_TRUE(PutItem(server.Domain("long.test"), "lou", "Password", Bytes("short now")));
    before["long.test"] = ReadSnapshot(server.Domain("long.test"));
    {
        Immutable lock(server.dir / "MailRoot/locked.test");
        ASSERT_TRUE(lock.ok());
        r = SUDomains::ConvertPasswords(true);
    }
    EXPECT_FALSE(r.ok);
    // This failure is reported by user and domain, unlike the first one, whose result lists the
    // domain. The message must also say that the passwords already converted were turned back.
    EXPECT_TRUE(Contains(r.message, "lock@locked.test")) << r.message;
    EXPECT_TRUE(Contains(r.message, "undone")) << r.message;
    unchanged();
}

TEST_F(DomainsTest, ThePageListsAddsRenamesPromotesAndDeletes) {
    ASSERT_TRUE(SUDomains::SwitchToMultiDomain(Root()).ok);
    DomainPage::Page page;
    page.LoadValues();
    EXPECT_EQ(page.Entries(), std::vector<std::string>{D});
    EXPECT_STREQ(page.EncryptionLabel(), "Domains.EncrPass");
    // The name is trimmed and put in lower case before it is stored: " Example.ORG " becomes
    // "example.org", placed after the placeholder at index 1.
    EXPECT_TRUE(page.Add(" Example.ORG ", 1).ok);
    EXPECT_FALSE(page.Add("../x", 0).ok);
    // Moves the entry at index 1 one place up, so the new domain comes before the placeholder and
    // the placeholder is now index 1.
    EXPECT_TRUE(page.Promote(1));
    EXPECT_EQ(page.Entries(), (std::vector<std::string>{"example.org", D}));
    // Index 1 is the placeholder after the promotion, so this gives alice and bob's domain its
    // real name, again in lower case. Both are still counted under it on the next line.
    EXPECT_TRUE(page.Rename(1, "Real.Example").ok);
    EXPECT_EQ(page.UsersOf(1), 2u);
    EXPECT_EQ(page.Close(), "");  // the original domain has its real name now
    EXPECT_EQ(GetItem(server.profile, "$SYS", "Domains"), List({"example.org", "real.example"}));
    EXPECT_EQ(Tree(server.Root())["real.example/bob/00000003.MSG"], "to bob");
    EXPECT_TRUE(page.Delete(0).ok);
    EXPECT_EQ(page.Entries(), std::vector<std::string>{"real.example"});
    // Delete writes the shortened list itself; the page is not closed again before this check.
    EXPECT_EQ(GetItem(server.profile, "$SYS", "Domains"), List({"real.example"}));
    EXPECT_FALSE(Exists(server.dir / "MailRoot/example.org"));
}

// --- Through the stand-in.

void ToMultiAndBack(const Server& s, const std::string& root, Snapshot& multiMaster, Snapshot& multiDomain,
                    std::map<std::string, std::string>& multiTree) {
    // The results come back through reference parameters because ASSERT_TRUE works only in a
    // function that returns void.
    auto r = SUDomains::SwitchToMultiDomain(root);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_TRUE(SUDomains::CreateDomain("second.test").ok);
    ASSERT_TRUE(SUDomains::RenameDomain("second.test", "2nd.test").ok);
    ASSERT_TRUE(SUDomains::ConvertPasswords(true).ok);
    ASSERT_TRUE(SUDomains::ConvertPasswords(false).ok);
    // The multi-domain state has to be recorded here, since the return below removes it. Otherwise
    // just the final single-domain files could be compared.
    multiMaster = ReadSnapshot(s.profile);
    multiDomain = ReadSnapshot(s.Domain(D));
    multiTree = Tree(s.Root());
    // 2nd.test still exists at this point, but it has no users and so does not stand in the way.
    r = SUDomains::SwitchToSingleDomain(root);
    ASSERT_TRUE(r.ok) << r.message;
}

TEST(DomainsRemote, TheSameScenarioGivesTheSameFiles) {
    Server local, remote;
    Populate(local);
    Populate(remote);
    Snapshot lm, ld, rm, rd;
    std::map<std::string, std::string> lt, rt;
    {
        // The SUDomains calls that take only a domain name have no argument that says which server
        // is meant; the current access decides it. The blocks end one access before the next
        // begins.
        Access a(local, false);
        ToMultiAndBack(local, a.Root(), lm, ld, lt);
        EXPECT_TRUE(RProfstore::TakeFailures().empty());
    }
    {
        Access a(remote, true, {"--create-profiles"});
        ASSERT_TRUE(a.ok());
        ToMultiAndBack(remote, a.Root(), rm, rd, rt);
        EXPECT_TRUE(RProfstore::TakeFailures().empty());
    }
    EXPECT_EQ(lm, rm);
    EXPECT_EQ(ld, rd);
    EXPECT_EQ(lt, rt);
    EXPECT_EQ(ReadSnapshot(local.profile), ReadSnapshot(remote.profile));
    // Stricter than the snapshots, which compare content by name: the two master files must match
    // byte for byte.
    EXPECT_EQ(FileBytes(local.profile), FileBytes(remote.profile));
    EXPECT_EQ(Tree(local.Root()), Tree(remote.Root()));
    // Two trees that were equally empty would also compare equal, so one known mail file is
    // checked by its content.
    EXPECT_EQ(Tree(remote.Root())["alice/00000002.MSG"], "again alice");
}

// A server that only opens existing profiles cannot make the domain
// profile: the switch is refused with the reason and nothing moves.
TEST(DomainsRemote, AServerThatCreatesNoProfilesRefusesTheSwitchCleanly) {
    Server s;
    Populate(s);
    Before b(s);
    Access a(s, true);
    ASSERT_TRUE(a.ok());
    auto r = SUDomains::SwitchToMultiDomain(a.Root());
    EXPECT_FALSE(r.ok);
    auto failures = RProfstore::TakeFailures();
    // Looks through all recorded failures, as the one about the domain profile need not be the
    // only one.
    EXPECT_TRUE(std::any_of(failures.begin(), failures.end(),
                            [](const std::string& f) { return Contains(f, "DOMAIN.INI"); }));
    EXPECT_FALSE(Exists(s.Domain(D)));
    b.ExpectUnchanged(s);
}

// The remote server refuses a command halfway (the move of bob's
// directory): what had moved goes back.
TEST(DomainsRemote, ARefusalHalfwayIsUndone) {
    Server s;
    Populate(s);
    Before b(s);
    Access a(s, true, {"--create-profiles"});
    ASSERT_TRUE(a.ok());
    SUDomains::Result r;
    {
        // Only bob's directory is held fast, so alice's can be moved and must then be brought
        // back. The block lifts the lock before the result is examined.
        Immutable lock(s.dir / "MailRoot/bob");
        ASSERT_TRUE(lock.ok());
        r = SUDomains::SwitchToMultiDomain(a.Root());
    }
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(Contains(r.message, "bob"));
    b.ExpectUnchanged(s);
}

}  // namespace

namespace {

// The text form: Kelvor.TNI and DOMAIN.TNI, the same moves.
TEST(DomainsTNI, ToMultiDomainAndBackInTheTextForm) {
    TempDir dir;
    std::filesystem::create_directories(dir / "MailRoot");
    std::string master = dir / "Kelvor.TNI";
    // This master has no $SYS at all, so the comparison at the end relies on WithoutDomainKeys
    // adding an empty one.
    ASSERT_TRUE(PutItem(master, "alice", "Password", Bytes("a")));
    ASSERT_TRUE(PutItem(master, "$ALIAS", "sales", {1, 3, 0, 0, 'a', 0, 0}));
    WriteFile(dir / "MailRoot/alice.keep", "");  // not a user's directory: stays
    std::filesystem::create_directories(dir / "MailRoot/alice");
    WriteFile(dir / "MailRoot/alice/1.MSG", "m");
    auto before = ReadSnapshot(master);
    // The chosen profile form is kept in the modules, so they are reset before the test and again
    // after it; otherwise the text form would carry over into other tests.
    ResetModules();
    SUDomains::Reset();
    {
        // The master is given by a bare name and is found through the working directory. The block
        // restores the old directory before the temporary one is removed.
        ChDir cd(dir.Path());
        SUDomains::SetMasterININame("Kelvor", true);
        std::string root = dir / "MailRoot/";
        auto r = SUDomains::SwitchToMultiDomain(root);
        ASSERT_TRUE(r.ok) << r.message;
        std::string dom = dir / ("MailRoot/" + D + "/DOMAIN.TNI");
        EXPECT_EQ(GetItem(dom, "alice", "Password"), Bytes("a"));
        EXPECT_FALSE(Exists(dir / ("MailRoot/" + D + "/DOMAIN.INI")));
        EXPECT_EQ(Tree(dir / "MailRoot")[D + "/alice/1.MSG"], "m");
        r = SUDomains::SwitchToSingleDomain(root);
        ASSERT_TRUE(r.ok) << r.message;
    }
    SUDomains::Reset();
    ResetModules();
    EXPECT_EQ(WithoutDomainKeys(ReadSnapshot(master)), WithoutDomainKeys(before));
    // An exact tree: the domain directory must be gone together with its DOMAIN.TNI, and
    // alice.keep, which merely starts with a user's name, must not have been moved.
    EXPECT_EQ(Tree(dir / "MailRoot"), (std::map<std::string, std::string>{
                                          {"alice", "<dir>"}, {"alice/1.MSG", "m"}, {"alice.keep", ""}}));
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
}

}  // namespace
