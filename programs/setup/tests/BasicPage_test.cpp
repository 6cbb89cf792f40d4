// The basic settings page without a display: load, edit, store only the
// changed keys, checked against the profile; the same edits locally and
// through the stand-in server give the same profile bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "Profile.h"
#include "BigFrame.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUPage1.h"
#include "SetupTestHelpers.h"
#include "UsersTestFixture.h"

using namespace SetupTest;
using SUPage1::ID::POP3Port;

namespace {

namespace ID = SUPage1::ID;

class BasicPageTest : public ServerDirTest {
protected:
    SUPage1::Page& Load() {
        page.reset();
        page = std::make_unique<SUPage1::Page>();
        page->LoadValues();
        return *page;
    }
    // A profile that names its own mail root, so the bytes do not depend on
    // where the directory lies.
    void Seed() {
        ASSERT_TRUE(PutItem(profile, "$SYS", "MailRoot", Bytes("MailRoot/")));
        ASSERT_TRUE(PutItem(profile, "$SYS", "Language", Bytes("en")));
    }
    std::unique_ptr<SUPage1::Page> page;
};

TEST_F(BasicPageTest, AnEmptyProfileShowsTheDefaults) {
    auto& p = Load();
    struct Case {
        int id;
        const char* text;
    } cases[] = {{ID::POP3Port, "110"}, {ID::SMTPPort, "25"}, {ID::SubmissionPort, "587"},
                 {ID::POP3SPort, "995"}, {ID::POP3Timeout, "120"}, {ID::SMTPTimeout, "120"},
                 {ID::SubmissionTimeout, "120"}, {ID::POP3MaxUsers, "10"}, {ID::SMTPMaxUsers, "10"},
                 {ID::SubmissionMaxUsers, "10"}, {ID::Language, "en"}};
    for (const auto& c : cases) EXPECT_EQ(p.Text(c.id), c.text) << c.id;
    EXPECT_EQ(p.Text(ID::MailRoot), server.Path() + "/MailRoot/");
    EXPECT_TRUE(Exists(server / "MailRoot"));
    EXPECT_TRUE(p.Checked(ID::POP3Enabled));
    EXPECT_FALSE(p.Checked(ID::SMTPEnabled));
    EXPECT_FALSE(p.Checked(ID::MultiDomain));
    EXPECT_EQ(p.ThreadCount(), 12u + 10u);  // only POP3 enabled
    auto imap = p.GetIMAPParameters();
    EXPECT_EQ(imap.port, 143u);
    EXPECT_FALSE(imap.enabled);
    // The first store writes the language and the mail root and nothing else.
    EXPECT_TRUE(p.StoreData(false));
    Snapshot s = ReadSnapshot(profile);
    EXPECT_EQ(s["$SYS"].size(), 2u);
    EXPECT_EQ(s["$SYS"]["Language"], Bytes("en"));
    EXPECT_EQ(s["$SYS"]["MailRoot"], Bytes(server.Path() + "/MailRoot/"));
    EXPECT_TRUE(Exists(server / "MailRoot/forward"));
}

TEST_F(BasicPageTest, OnlyChangedKeysAreWritten) {
    Seed();
    ASSERT_TRUE(PutItem(profile, "$SYS", "Other", Bytes("keep")));
    auto& p = Load();
    Snapshot before = ReadSnapshot(profile);
    p.SetText(ID::POP3SPort, "9995");
    EXPECT_TRUE(p.StoreData(false));
    Snapshot after = ReadSnapshot(profile);
    EXPECT_EQ(after["$SYS"]["ServerPort"], Card({110, 25, 587, 143, 9995}));
    after["$SYS"].erase("ServerPort");
    EXPECT_EQ(after, before);
}

TEST_F(BasicPageTest, MaxUsersAndServiceSwitchesAreWrittenAtOnce) {
    Seed();
    auto& p = Load();
    p.SetText(ID::SMTPMaxUsers, "20");
    EXPECT_EQ(p.Edited(ID::SMTPMaxUsers), PageModel::Reaction::None);
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({10, 20, 10, 0, 10}));
    EXPECT_FALSE(GetItem(profile, "$SYS", "Enable"));
    p.SetChecked(ID::SMTPEnabled, true);
    p.Edited(ID::SMTPEnabled);
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({3}));
    EXPECT_EQ(p.ThreadCount(), 12u + 10u + 20u);
    // POP3S is not counted and waits for the next store.
    p.SetChecked(ID::POP3SEnabled, true);
    EXPECT_EQ(p.Edited(ID::POP3SEnabled), PageModel::Reaction::None);
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({3}));
    p.StoreData(false);
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({19}));
    EXPECT_EQ(p.ThreadCount(), 12u + 10u + 20u);
    p.OutputThreadCountIs(4);
    EXPECT_EQ(p.ThreadCount(), 4u + 12u + 10u + 20u);
}

// Option page 2 and the IMAP page change figures the basic page shows: every
// view of the page is told, and a view that went away is not.
TEST_F(BasicPageTest, OtherPagesChangesReachEveryView) {
    Seed();
    auto& p = Load();
    ASSERT_EQ(SUPage1::Current(), &p);
    std::vector<int> first, second;
    auto a = p.Subscribe([&](int id) { first.push_back(id); });
    {
        auto b = p.Subscribe([&](int id) { second.push_back(id); });
        SUPage1::Current()->OutputThreadCountIs(6);
    }
    EXPECT_EQ(p.ThreadCount(), 6u + 12u + 10u);
    SUPage1::IMAPParameters imap{143, 60, 5, true};
    SUPage1::Current()->SetIMAPParameters(imap);
    EXPECT_EQ(p.ThreadCount(), 6u + 12u + 10u + 5u);
    EXPECT_EQ(first, (std::vector<int>{ID::Threads, ID::Threads}));
    EXPECT_EQ(second, (std::vector<int>{ID::Threads}));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({10, 10, 10, 5, 10}));
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({9}));
    page.reset();
    EXPECT_EQ(SUPage1::Current(), nullptr);
}

TEST_F(BasicPageTest, OldServiceOrderIsConvertedOnTheFirstStore) {
    Seed();
    ASSERT_TRUE(PutItem(profile, "$SYS", "ServerPort", Card({25, 110, 143, 587})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "TimeOut", Card({300, 600, 900, 60})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "MaxUsers", Card({5, 6, 7, 8})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "Enable", Card({0b0101})));  // SMTP and IMAP, old order
    auto& p = Load();
    EXPECT_TRUE(p.OldServiceOrder());
    EXPECT_EQ(p.Text(ID::POP3Port), "110");
    EXPECT_EQ(p.Text(ID::SMTPPort), "25");
    EXPECT_EQ(p.Text(ID::SubmissionPort), "587");
    EXPECT_EQ(p.Text(ID::POP3SPort), "995");
    EXPECT_EQ(p.GetIMAPParameters().port, 143u);
    EXPECT_EQ(p.Text(ID::POP3Timeout), "600");
    EXPECT_EQ(p.Text(ID::SMTPMaxUsers), "5");
    EXPECT_TRUE(p.Checked(ID::SMTPEnabled));
    EXPECT_FALSE(p.Checked(ID::POP3Enabled));
    EXPECT_TRUE(p.GetIMAPParameters().enabled);
    EXPECT_TRUE(p.StoreData(false));
    EXPECT_EQ(GetItem(profile, "$SYS", "ServerPort"), Card({110, 25, 587, 143, 995}));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({600, 300, 60, 900, 600}));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({6, 5, 8, 7, 6}));
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({0b1010}));
}

// The old service order is converted all at once: the four records are never
// stored in two orders, whatever field is invalid or wherever the work stops.
TEST_F(BasicPageTest, OldServiceOrderIsConvertedAllOrNothing) {
    Seed();
    ASSERT_TRUE(PutItem(profile, "$SYS", "ServerPort", Card({25, 110, 143, 587})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "TimeOut", Card({300, 600, 900, 60})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "MaxUsers", Card({5, 6, 7, 8})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "Enable", Card({0b0101})));
    auto& p = Load();
    p.SetText(ID::SMTPPort, "not a port");
    p.SetText(ID::POP3MaxUsers, "9");
    p.Edited(ID::POP3MaxUsers);
    // The first write converted every record, the invalid port's included.
    EXPECT_EQ(GetItem(profile, "$SYS", "ServerPort"), Card({110, 25, 587, 143, 995}));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({600, 300, 60, 900, 600}));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({9, 5, 8, 7, 9}));
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({0b1010}));
    EXPECT_FALSE(GetItem(profile, "$SYS", "ServiceOrderConversion"));
    EXPECT_FALSE(p.StoreData(false));  // the port is still invalid
    RProfstore::TakeFailures();
    auto& q = Load();
    EXPECT_FALSE(q.OldServiceOrder());
    EXPECT_EQ(q.Text(ID::SMTPPort), "25");
    EXPECT_EQ(q.Text(ID::POP3Timeout), "600");
    EXPECT_TRUE(q.Checked(ID::SMTPEnabled));
    EXPECT_FALSE(q.Checked(ID::POP3Enabled));
    EXPECT_TRUE(q.GetIMAPParameters().enabled);
}

// A conversion cut off half-way (Setup or the link died) is completed from
// its journal at the next load.
TEST_F(BasicPageTest, AnInterruptedConversionIsCompletedAtTheNextLoad) {
    Seed();
    ASSERT_TRUE(PutItem(profile, "$SYS", "ServerPort", Card({25, 110, 143, 587})));
    ASSERT_TRUE(PutItem(profile, "$SYS", "TimeOut", Card({600, 300, 60, 900, 600})));  // done
    ASSERT_TRUE(PutItem(profile, "$SYS", "MaxUsers", Card({5, 6, 7, 8})));
    std::vector<std::uint8_t> journal = Card({110, 25, 587, 143, 995, 600, 300, 60, 900, 600,
                                              6, 5, 8, 7, 6, 0b1010});
    ASSERT_TRUE(PutItem(profile, "$SYS", "ServiceOrderConversion", journal));
    auto& p = Load();
    EXPECT_FALSE(p.OldServiceOrder());
    EXPECT_EQ(GetItem(profile, "$SYS", "ServerPort"), Card({110, 25, 587, 143, 995}));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({600, 300, 60, 900, 600}));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({6, 5, 8, 7, 6}));
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({0b1010}));
    EXPECT_FALSE(GetItem(profile, "$SYS", "ServiceOrderConversion"));
    EXPECT_EQ(p.Text(ID::SMTPPort), "25");
    EXPECT_EQ(p.Text(ID::POP3MaxUsers), "6");
}

// An invalid field keeps its stored value; every valid edit of the same
// record is stored. The user may then correct it or drop the edit.
TEST_F(BasicPageTest, AnInvalidFieldNeverDropsTheValidEditsBesideIt) {
    Seed();
    auto& p = Load();
    p.SetText(ID::SMTPTimeout, "abc");
    p.SetText(ID::POP3Timeout, "300");
    p.SetText(ID::SMTPMaxUsers, "-1");
    p.SetText(ID::POP3MaxUsers, "20");
    p.Edited(ID::POP3MaxUsers);
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({20, 10, 10, 0, 20}));
    EXPECT_FALSE(p.StoreData(false));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({300, 120, 120, 0, 300}));
    EXPECT_EQ(p.InvalidFields(), (std::vector<int>{ID::SMTPTimeout, ID::SMTPMaxUsers}));
    EXPECT_EQ(p.Text(ID::SMTPTimeout), "abc");  // still there to be corrected
    EXPECT_FALSE(p.Problem(ID::SMTPTimeout).empty());
    RProfstore::TakeFailures();
    p.DropEdit(ID::SMTPTimeout);
    EXPECT_EQ(p.Text(ID::SMTPTimeout), "120");
    p.SetText(ID::SMTPMaxUsers, "15");
    p.Edited(ID::SMTPMaxUsers);
    EXPECT_TRUE(p.InvalidFields().empty());
    EXPECT_TRUE(p.StoreData(false));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({20, 15, 10, 0, 20}));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({300, 120, 120, 0, 300}));
    // A later invalid edit dropped returns to the value stored since.
    p.SetText(ID::POP3Timeout, "x");
    p.DropEdit(ID::POP3Timeout);
    EXPECT_EQ(p.Text(ID::POP3Timeout), "300");
}

TEST_F(BasicPageTest, ShortAndOversizedRecords) {
    Seed();
    ASSERT_TRUE(PutItem(profile, "$SYS", "ServerPort", Card({111, 26})));          // 8 bytes
    ASSERT_TRUE(PutItem(profile, "$SYS", "TimeOut", Card({70000, 1, 2})));         // clamped
    ASSERT_TRUE(PutItem(profile, "$SYS", "MaxUsers", Bytes("nine byte")));         // ignored
    auto& p = Load();
    EXPECT_EQ(p.Text(ID::POP3Port), "111");
    EXPECT_EQ(p.Text(ID::SMTPPort), "26");
    EXPECT_EQ(p.Text(ID::SubmissionPort), "587");
    EXPECT_EQ(p.Text(ID::POP3Timeout), "65535");
    EXPECT_EQ(p.Text(ID::POP3MaxUsers), "10");
}

TEST_F(BasicPageTest, TypedNumbersAreCheckedNotWrapped) {
    Seed();
    auto& p = Load();
    for (const char* bad : {"70000", "65536", "-1", "12a", "", " "}) {
        p.SetText(ID::SMTPPort, bad);
        p.SetText(ID::SMTPMaxUsers, bad);
        p.Edited(ID::SMTPMaxUsers);
        EXPECT_EQ(p.InvalidFields(), (std::vector<int>{ID::SMTPPort, ID::SMTPMaxUsers})) << bad;
        EXPECT_FALSE(p.StoreData(false)) << bad;
        EXPECT_FALSE(GetItem(profile, "$SYS", "ServerPort")) << bad;
        EXPECT_FALSE(GetItem(profile, "$SYS", "MaxUsers")) << bad;
        EXPECT_FALSE(RProfstore::TakeFailures().empty()) << bad;
    }
    p.SetText(ID::SMTPPort, " 65535 ");
    p.SetText(ID::SMTPMaxUsers, "0");
    p.SetText(ID::Language, "de");
    EXPECT_TRUE(p.InvalidFields().empty());
    EXPECT_TRUE(p.StoreData(false));
    EXPECT_EQ(GetItem(profile, "$SYS", "ServerPort"), Card({110, 65535, 587, 143, 995}));
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({10, 0, 10, 0, 10}));
    EXPECT_EQ(GetItem(profile, "$SYS", "Language"), Bytes("de"));
}

// Nothing moves users into a domain yet: the box must not change the profile.
// The box asks the frame for the switch (which moves the users and records the
// mode); the page itself never writes the mode at store.
TEST_F(BasicPageTest, TheMultiDomainBoxAsksForTheSwitchAndNeverStoresTheMode) {
    Seed();
    auto& p = Load();
    p.SetChecked(ID::MultiDomain, true);
    EXPECT_EQ(p.Edited(ID::MultiDomain), PageModel::Reaction::ModeSwitch);
    int checked = 0;
    p.checkUserDirectories = [&](const std::string&) { ++checked; };
    p.StoreData(true);
    EXPECT_FALSE(GetItem(profile, "$SYS", "MultiDomainEnabled"));
    EXPECT_EQ(checked, 0);  // the user page is asked only in single-domain mode
    p.StoreData(false);
    EXPECT_EQ(checked, 1);
}

TEST_F(BasicPageTest, ADamagedProfileIsNeverReplaced) {
    WriteFile(profile, "\xFF\xFF\xFF\xFF garbage that is no profile");
    auto bytes = FileBytes(profile);
    auto& p = Load();
    p.SetText(ID::SMTPPort, "2525");
    EXPECT_FALSE(p.StoreData(false));
    EXPECT_EQ(FileBytes(profile), bytes);
    auto failures = RProfstore::TakeFailures();
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures[0].find("cannot be read"), std::string::npos) << failures[0];
    EXPECT_NE(failures[0].find("Kelvor.INI"), std::string::npos) << failures[0];
}

// A damaged profile: nothing on the page can be edited, the window title
// names the file, and nothing is written anywhere.
TEST_F(BasicPageTest, ADamagedProfileAllowsNoEditing) {
    WriteFile(profile, "\xFF\xFF\xFF\xFF garbage that is no profile");
    auto bytes = FileBytes(profile);
    auto& p = Load();
    EXPECT_TRUE(p.ReadOnly());
    p.SetText(ID::SMTPMaxUsers, "44");
    p.Edited(ID::SMTPMaxUsers);
    p.SetText(ID::MailRoot, server / "elsewhere");
    EXPECT_FALSE(p.StoreData(false));
    EXPECT_EQ(FileBytes(profile), bytes);
    EXPECT_FALSE(Exists(server / "elsewhere"));
    std::string title = BigFrame::Title(nullptr, false, false, "Kelvor.INI");
    EXPECT_NE(title.find("Kelvor.INI"), std::string::npos) << title;
    EXPECT_NE(title.find("cannot be read"), std::string::npos) << title;
}

// ------------------------------------------------------------ mail root

class MailRootTest : public BasicPageTest {
protected:
    void SeedRoot(const std::string& root) {
        ASSERT_TRUE(PutItem(profile, "$SYS", "MailRoot", Bytes(root)));
    }
};

TEST_F(MailRootTest, TypedRootIsTrimmedAndStoredWithOneSeparator) {
    std::filesystem::create_directory(server / "mail");
    SeedRoot(server / "mail/");
    auto& p = Load();
    p.SetText(ID::MailRoot, "   " + server.Path() + "/mail/   ");
    EXPECT_EQ(p.CurrentMailRoot(), server / "mail/");
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "mail/"));
    // Unchanged, it is still rewritten (the value is the same).
    EXPECT_TRUE(PutItem(profile, "$SYS", "MailRoot", Bytes("spoiled")));
    p.CurrentMailRoot();
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "mail/"));
}

TEST_F(MailRootTest, ChangingTheRootMovesTheWholeTree) {
    namespace fs = std::filesystem;
    fs::create_directories(server / "old/alice/sub");
    WriteFile(server / "old/alice/1.MSG", "one");
    WriteFile(server / "old/alice/sub/2.MSG", "two");
    WriteFile(server / "old/.hidden", "h");
    WriteFile(server / "old/top.txt", "t");
    SeedRoot(server / "old/");
    auto& p = Load();
    p.SetText(ID::MailRoot, server / "new");
    EXPECT_EQ(p.CurrentMailRoot(), server / "new/");
    EXPECT_FALSE(Exists(server / "old"));
    EXPECT_EQ(FileBytes(server / "new/alice/1.MSG"), Bytes("one"));
    EXPECT_EQ(FileBytes(server / "new/alice/sub/2.MSG"), Bytes("two"));
    EXPECT_TRUE(Exists(server / "new/.hidden"));
    EXPECT_TRUE(Exists(server / "new/top.txt"));
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "new/"));
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(MailRootTest, ARootInsideTheOldOneIsRefused) {
    namespace fs = std::filesystem;
    fs::create_directories(server / "old/alice");
    WriteFile(server / "old/alice/1.MSG", "one");
    SeedRoot(server / "old/");
    auto& p = Load();
    p.SetText(ID::MailRoot, server / "old/inner");
    EXPECT_EQ(p.CurrentMailRoot(), server / "old/");
    EXPECT_EQ(p.Text(ID::MailRoot), server / "old/");
    EXPECT_TRUE(Exists(server / "old/alice/1.MSG"));
    EXPECT_FALSE(Exists(server / "old/inner"));
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "old/"));
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

TEST_F(MailRootTest, AnExistingTargetFileIsNeverOverwritten) {
    namespace fs = std::filesystem;
    fs::create_directories(server / "old");
    fs::create_directories(server / "new");
    WriteFile(server / "old/a.txt", "old content");
    WriteFile(server / "new/a.txt", "new content");
    SeedRoot(server / "old/");
    auto& p = Load();
    p.SetText(ID::MailRoot, server / "new/");
    EXPECT_EQ(p.CurrentMailRoot(), server / "old/");  // MailRoot only after a complete move
    EXPECT_EQ(FileBytes(server / "new/a.txt"), Bytes("new content"));
    EXPECT_EQ(FileBytes(server / "old/a.txt"), Bytes("old content"));
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "old/"));
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

// A move that fails half-way is undone: every message stays under the root
// that MailRoot names, and the message says so. A new root that already
// holds files is refused before anything moves (an undo could not tell its
// files from the moved ones).
TEST_F(MailRootTest, AMoveFailingHalfWayIsUndone) {
    namespace fs = std::filesystem;
    fs::create_directories(server / "old/alice");
    WriteFile(server / "old/a.txt", "a");
    WriteFile(server / "old/alice/1.MSG", "one");
    fs::create_directories(server / "old/zsub");
    WriteFile(server / "old/zsub/x.txt", "old x");
    SeedRoot(server / "old/");
    auto& p = Load();
    {
        // x.txt cannot leave its directory: the move fails after the rest.
        UsersTest::Immutable lock(server / "old/zsub");
        ASSERT_TRUE(lock.ok());
        p.SetText(ID::MailRoot, server / "new");
        EXPECT_EQ(p.CurrentMailRoot(), server / "old/");
    }
    EXPECT_EQ(GetItem(profile, "$SYS", "MailRoot"), Bytes(server / "old/"));
    EXPECT_EQ(FileBytes(server / "old/a.txt"), Bytes("a"));
    EXPECT_EQ(FileBytes(server / "old/alice/1.MSG"), Bytes("one"));
    EXPECT_EQ(FileBytes(server / "old/zsub/x.txt"), Bytes("old x"));
    EXPECT_FALSE(Exists(server / "new/a.txt"));
    EXPECT_FALSE(Exists(server / "new/alice/1.MSG"));
    EXPECT_FALSE(GetItem(profile, "$SYS", "ChangeJournal").has_value());
    auto failures = RProfstore::TakeFailures();
    ASSERT_FALSE(failures.empty());
    std::string all;
    for (const auto& f : failures) all += f + "\n";
    EXPECT_NE(all.find("undone"), std::string::npos) << all;

    fs::create_directories(server / "full/zsub");
    WriteFile(server / "full/zsub/x.txt", "new x");
    p.SetText(ID::MailRoot, server / "full");
    EXPECT_EQ(p.CurrentMailRoot(), server / "old/");
    EXPECT_EQ(FileBytes(server / "old/a.txt"), Bytes("a"));
    EXPECT_EQ(FileBytes(server / "full/zsub/x.txt"), Bytes("new x"));
    all.clear();
    for (const auto& f : RProfstore::TakeFailures()) all += f + "\n";
    EXPECT_NE(all.find("not empty"), std::string::npos) << all;
}

TEST_F(MailRootTest, RootsThatMoveNothing) {
    // From an empty root: nothing moved, the new one taken.
    SeedRoot("");
    auto& p = Load();
    p.SetText(ID::MailRoot, server / "fresh");
    EXPECT_EQ(p.CurrentMailRoot(), server / "fresh/");
    // An empty typed root is refused.
    p.SetText(ID::MailRoot, "   ");
    EXPECT_EQ(p.CurrentMailRoot(), server / "fresh/");
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
    // An old root that does not exist moves nothing and is no error.
    p.SetText(ID::MailRoot, server / "other");
    EXPECT_EQ(p.CurrentMailRoot(), server / "other/");
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

// ------------------------------------------------------------ local vs remote

// The same edits made locally and through the stand-in server.
void Edit(SUPage1::Page& p) {
    p.SetText(ID::SMTPPort, "2525");
    p.SetText(ID::SMTPMaxUsers, "33");
    p.Edited(ID::SMTPMaxUsers);
    p.SetChecked(ID::SMTPEnabled, true);
    p.Edited(ID::SMTPEnabled);
    p.SetText(ID::SubmissionTimeout, "240");
    p.SetText(ID::Language, "de");
    p.SetChecked(ID::MultiDomain, true);
    p.SetText(ID::MailRoot, "Mail2");
    p.StoreData(true);
}

TEST(BasicPageRemote, SameEditsGiveTheSameProfileBytes) {
    namespace fs = std::filesystem;
    TempDir local, remote, client;
    for (const TempDir* d : {&local, &remote}) {
        fs::create_directories(*d / "MailRoot/alice");
        WriteFile(*d / "MailRoot/alice/1.MSG", "x");
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "MailRoot", Bytes("MailRoot/")));
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "ServerPort", Card({25, 110, 143, 587})));
    }
    EditLocallyAndRemotely(local.Path(), remote.Path(), client.Path(), [&] {
        SUPage1::Page p;
        p.LoadValues();
        Edit(p);
    });
    EXPECT_EQ(ReadSnapshot(local / "Kelvor.INI"), ReadSnapshot(remote / "Kelvor.INI"));
    EXPECT_EQ(FileBytes(local / "Kelvor.INI"), FileBytes(remote / "Kelvor.INI"));
    for (const TempDir* d : {&local, &remote}) {
        EXPECT_EQ(FileBytes(*d / "Mail2/alice/1.MSG"), Bytes("x"));
        EXPECT_FALSE(Exists(*d / "MailRoot"));
        EXPECT_TRUE(Exists(*d / "Mail2/forward"));
    }
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "MailRoot"), Bytes("Mail2/"));
}

}  // namespace
