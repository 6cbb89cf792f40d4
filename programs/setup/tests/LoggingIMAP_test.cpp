// The logging and IMAP pages without a display: defaults and their first
// store, a loaded profile written back unchanged, the enabling rules, the
// IMAP values shared with the basic page, the carrying over of the obsolete
// IMAP.ini, and the same bytes locally and through the stand-in server.
#include <gtest/gtest.h>

#include "IMAPPage.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SULogging.h"
#include "SUPage1.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

namespace LID = SULogging::ID;
namespace IID = IMAPPage::ID;
using Bytes8 = std::vector<std::uint8_t>;
// The braces pick the vector's list constructor, so the result is one byte holding v and not v
// bytes: U8(1) is {1}.
Bytes8 U8(std::uint8_t v) { return {v}; }

// Holds the three pages together because the IMAP page has values that are written with the basic
// page. A test either seeds the profile and calls LoadAll, or leaves the pages null and works on
// the files alone.
class LoggingIMAPTest : public ServerDirTest {
protected:
    // The pages go before the base fixture clears up, and the basic page goes last because the
    // IMAP page hands values to it. Resetting an empty pointer does nothing, so tests that never
    // called LoadAll pass through here too.
    void TearDown() override {
        imap.reset();
        logging.reset();
        basic.reset();
        ServerDirTest::TearDown();
    }
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on with a
    // partly seeded profile. Call it before LoadAll, since the pages take their values from the
    // profile while loading.
    void Seed(const std::vector<std::pair<std::string, Bytes8>>& keys) {
        for (const auto& [key, bytes] : keys) ASSERT_TRUE(PutItem(profile, "$SYS", key, bytes));
    }
    // The basic page comes first so that it is there when the IMAP page loads the port, time-out
    // and user numbers they share.
    void LoadAll() {
        basic = std::make_unique<SUPage1::Page>();
        basic->LoadValues();
        imap = std::make_unique<IMAPPage::Page>();
        imap->LoadValues();
        logging = std::make_unique<SULogging::Page>();
        logging->LoadValues();
    }
    // Tests compare this whole map, so an unexpected extra key fails them just as a missing one
    // does.
    std::map<std::string, Bytes8> Keys() { return ReadSnapshot(profile)["$SYS"]; }

    // Null until LoadAll. Resetting one pointer in the middle of a test stands for closing that
    // page while the others stay open.
    std::unique_ptr<SUPage1::Page> basic;
    std::unique_ptr<IMAPPage::Page> imap;
    std::unique_ptr<SULogging::Page> logging;
};

TEST_F(LoggingIMAPTest, AnEmptyProfileShowsTheDefaultsAndWritesThemAtTheFirstStore) {
    LoadAll();
    struct Text {
        const PageModel::Model* page;
        int id;
        const char* text;
    } texts[] = {{logging.get(), LID::SMTPLogName, "SMTP.LOG"},
                 {logging.get(), LID::POPLogName, "POP.LOG"},
                 {logging.get(), LID::OutgoingLogName, "SMTPOUT.LOG"},
                 {logging.get(), LID::TransLogName, "KELVOR.LOG"},
                 {logging.get(), LID::SyslogHost, "127.0.0.1"},
                 {imap.get(), IID::Port, "143"},
                 {imap.get(), IID::Timeout, "0"},
                 {imap.get(), IID::MaxUsers, "0"},
                 {imap.get(), IID::LogName, "IMAP4.LOG"}};
    // The control's id is printed on a mismatch, because the line number is the same for each row
    // of the table.
    for (const auto& t : texts) EXPECT_EQ(t.page->Text(t.id), t.text) << t.id;
    // Only "Screen" in both transaction-log groups.
    for (int id : {LID::LogSMTP, LID::LogPOP, LID::LogOutgoing, LID::Disk, LID::Pipe, LID::Syslog,
                   LID::Detailed, LID::NoPOPinTL, LID::LogInitLists})
        EXPECT_FALSE(logging->Checked(id)) << id;
    EXPECT_TRUE(logging->Checked(LID::Screen));
    EXPECT_FALSE(imap->Checked(IID::Disk));
    EXPECT_TRUE(imap->Checked(IID::Screen));
    EXPECT_FALSE(imap->Checked(IID::Enabled));
    // LogInitLists is written as soon as the page loads.
    EXPECT_EQ(Keys(), (std::map<std::string, Bytes8>{{"LogInitLists", U8(0)}}));

    // The basic page is deliberately not stored here. Port, time-out, user limit and the enable
    // bit therefore have no keys in the expected map, although the IMAP page shows them.
    EXPECT_TRUE(imap->StoreData());
    EXPECT_TRUE(logging->StoreData());
    // Both levels are 2, the value of the "Screen" box alone. LogSMTPItems, LogPOPusers,
    // LogOutgoing and NoPOPinTL are absent: a box left unchecked at its default gets no key, with
    // LogInitLists the exception.
    EXPECT_EQ(Keys(), (std::map<std::string, Bytes8>{
                          {"LogInitLists", U8(0)},
                          {"SMTPLogName", Bytes("SMTP.LOG")},
                          {"PopLogName", Bytes("POP.LOG")},
                          {"OutgoingLogFile", Bytes("SMTPOUT.LOG")},
                          {"TransLogName", Bytes("KELVOR.LOG")},
                          {"SyslogHost", Bytes("127.0.0.1")},
                          {"TransLevel", Card({2})},
                          {"IMAPTransLevel", Card({2})},
                          {"IMAPLogFileName", Bytes("IMAP4.LOG")},
                      }));
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(LoggingIMAPTest, ALoadedProfileIsWrittenBackUnchanged) {
    // TransLevel is a sum of boxes: 1 disk, 2 screen, 4 pipe, 8 syslog, 16 detailed. 1 + 4 + 8 +
    // 16 = 29 thus sets everything but the screen. IMAPTransLevel uses the same first two values,
    // so 1 is disk without screen.
    Seed({{"LogSMTPItems", U8(1)},
          {"SMTPLogName", Bytes("/var/log/kelvor/smtp.log")},
          {"LogPOPusers", U8(1)},
          {"PopLogName", Bytes("pop3.log")},
          {"LogOutgoing", U8(0)},
          {"OutgoingLogFile", Bytes("")},
          {"TransLevel", Card({1 + 4 + 8 + 16})},
          {"TransLogName", Bytes("TRANS.LOG")},
          {"SyslogHost", Bytes("loghost.example")},
          {"NoPOPinTL", U8(1)},
          {"LogInitLists", U8(1)},
          {"IMAPTransLevel", Card({1})},
          {"IMAPLogFileName", Bytes("imap.log")},
          {"MailRoot", Bytes("MailRoot/")},
          {"Language", Bytes("en")},
          {"ServerPort", Card({110, 25, 587, 40143, 995})},
          {"TimeOut", Card({120, 120, 120, 600, 120})},
          {"MaxUsers", Card({10, 10, 10, 7, 10})},
          {"Enable", Card({1 + 8})}});
    LoadAll();
    // The IMAP values are the fourth entry of the five-number arrays: 40143 in ServerPort, 600 in
    // TimeOut, 7 in MaxUsers. In Enable the IMAP service is the bit with value 8.
    EXPECT_EQ(imap->Text(IID::Port), "40143");
    EXPECT_EQ(imap->Text(IID::Timeout), "600");
    EXPECT_EQ(imap->Text(IID::MaxUsers), "7");
    EXPECT_TRUE(imap->Checked(IID::Enabled));
    EXPECT_TRUE(imap->Checked(IID::Disk));
    EXPECT_FALSE(imap->Checked(IID::Screen));
    EXPECT_TRUE(logging->Checked(LID::Pipe));
    EXPECT_FALSE(logging->Checked(LID::Screen));
    EXPECT_TRUE(logging->Checked(LID::Detailed));
    EXPECT_EQ(logging->Text(LID::OutgoingLogName), "");  // stored empty stays empty
    EXPECT_TRUE(SULogging::GlobalSuppressPOP());
    // Taken after loading, so that the comparison below covers the stores alone.
    auto before = FileBytes(profile);
    EXPECT_TRUE(imap->StoreData());
    EXPECT_TRUE(logging->StoreData());
    // The basic page is stored last because the shared arrays are written with it, after the IMAP
    // page has passed on its values.
    EXPECT_TRUE(basic->StoreData(false));
    // Comparing the file's bytes is stricter than comparing keys: a changed order or layout would
    // fail as well.
    EXPECT_EQ(FileBytes(profile), before);
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(LoggingIMAPTest, FieldsAndBoxesFollowTheirSwitches) {
    LoadAll();
    // Collects the enabled state in the order of the ids, so that one comparison covers the group.
    auto enabled = [&](std::initializer_list<int> ids) {
        std::vector<bool> v;
        for (int id : ids) v.push_back(logging->Enabled(id));
        return v;
    };
    const auto dependent = {LID::NoPOPinTL, LID::LogInitLists, LID::Detailed};
    EXPECT_EQ(enabled(dependent), (std::vector<bool>{true, true, true}));  // screen
    logging->SetChecked(LID::Screen, false);
    logging->Edited(LID::Screen);
    EXPECT_EQ(enabled(dependent), (std::vector<bool>{false, false, false}));
    // The screen box stays off from here on, so each pass shows that a single destination is
    // enough to enable the three boxes. No Edited call is made: Enabled answers from the boxes as
    // they stand.
    for (int destination : {LID::Disk, LID::Pipe, LID::Syslog}) {
        logging->SetChecked(destination, true);
        EXPECT_EQ(enabled(dependent), (std::vector<bool>{true, true, true})) << destination;
        // Cleared again so that the next destination is tested alone, and so that the disk and
        // syslog fields start disabled in the loop over the pairs.
        logging->SetChecked(destination, false);
    }
    struct Pair {
        int box, field;
    } pairs[] = {{LID::LogSMTP, LID::SMTPLogName},       {LID::LogPOP, LID::POPLogName},
                 {LID::LogOutgoing, LID::OutgoingLogName}, {LID::Disk, LID::TransLogName},
                 {LID::Syslog, LID::SyslogHost}};
    // The boxes are left checked after this loop, and the stored values at the end of the test
    // depend on that.
    for (const auto& p : pairs) {
        EXPECT_FALSE(logging->Enabled(p.field)) << p.field;
        logging->SetChecked(p.box, true);
        EXPECT_TRUE(logging->Enabled(p.field)) << p.field;
    }
    logging->SetChecked(LID::Screen, false);
    logging->SetChecked(LID::Detailed, true);
    EXPECT_TRUE(logging->StoreData());
    // Disk (1) and syslog (8) are still on from the loop over the pairs, and detailed (16) was
    // just checked, which gives 25. Pipe was cleared in the destination loop and the screen is
    // off, so 4 and 2 are missing.
    EXPECT_EQ(GetItem(profile, "$SYS", "TransLevel"), Card({1 + 8 + 16}));
    EXPECT_EQ(GetItem(profile, "$SYS", "LogSMTPItems"), U8(1));
}

TEST_F(LoggingIMAPTest, POPSuppressionIsAskedOfTheLivePageOrTheProfile) {
    Seed({{"NoPOPinTL", U8(1)}});
    // No page exists yet, so the answer comes from the stored 1.
    EXPECT_TRUE(SULogging::GlobalSuppressPOP());
    LoadAll();
    logging->SetChecked(LID::NoPOPinTL, false);
    logging->Edited(LID::NoPOPinTL);
    // The live page's box counts at once, although nothing has been stored and the profile still
    // holds 1.
    EXPECT_FALSE(SULogging::GlobalSuppressPOP());
    // Closing the page without a store drops its edit, and the question goes to the profile again.
    logging.reset();
    EXPECT_TRUE(SULogging::GlobalSuppressPOP());
}

TEST_F(LoggingIMAPTest, ADamagedProfileTakesNoEditsAndIsNeverReplaced) {
    WriteFile(profile, "\xFF\xFF\xFF\xFF not a profile");
    auto damaged = FileBytes(profile);
    LoadAll();
    EXPECT_TRUE(imap->ReadOnly());
    EXPECT_TRUE(logging->ReadOnly());
    logging->SetChecked(LID::Disk, true);
    logging->Edited(LID::Disk);
    EXPECT_FALSE(logging->StoreData());
    EXPECT_FALSE(imap->StoreData());
    // Loading a readable profile without LogInitLists writes that key at once. Equal bytes here
    // show that neither the load nor the two refused stores touched the damaged file.
    EXPECT_EQ(FileBytes(profile), damaged);
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
}

// ------------------------------------------------------------ IMAP page

TEST_F(LoggingIMAPTest, IMAPValuesReachTheBasicPage) {
    Seed({{"MailRoot", Bytes("MailRoot/")}, {"Language", Bytes("en")}});
    LoadAll();
    std::vector<int> told;
    // The callback keeps a reference to told, which is declared first and so outlives the
    // subscription.
    auto sub = basic->Subscribe([&](int id) { told.push_back(id); });
    imap->SetChecked(IID::Enabled, true);
    imap->Edited(IID::Enabled);
    imap->SetText(IID::MaxUsers, "25");
    imap->Edited(IID::MaxUsers);
    // Max users and the enable bit are written at once; the thread count
    // follows on the basic page.
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({1 + 8}));
    // The array is written whole with five numbers, though only the fourth, the IMAP one, differs
    // from the default of 10.
    EXPECT_EQ(GetItem(profile, "$SYS", "MaxUsers"), Card({10, 10, 10, 25, 10}));
    // 12 + 10 is the count without IMAP, and the enabled service adds its 25 users, giving 47.
    EXPECT_EQ(basic->ThreadCount(), 12u + 10u + 25u);
    EXPECT_FALSE(told.empty());
    EXPECT_EQ(told.back(), SUPage1::ID::Threads);
    // Unchecked, the bit goes at once and the count drops by the IMAP users.
    imap->SetChecked(IID::Enabled, false);
    imap->Edited(IID::Enabled);
    // Only the bit with value 8 is taken out: 9 becomes 1, and the other service stays enabled.
    EXPECT_EQ(GetItem(profile, "$SYS", "Enable"), Card({1}));
    EXPECT_EQ(basic->ThreadCount(), 12u + 10u);
    // A port above 32767 is a port; it is written with the basic page.
    imap->SetText(IID::Port, "40143");
    imap->Edited(IID::Port);
    imap->SetText(IID::Timeout, "900");
    imap->Edited(IID::Timeout);
    EXPECT_TRUE(imap->StoreData());
    EXPECT_TRUE(basic->StoreData(false));
    EXPECT_EQ(GetItem(profile, "$SYS", "ServerPort"), Card({110, 25, 587, 40143, 995}));
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({120, 120, 120, 900, 120}));
}

TEST_F(LoggingIMAPTest, AnInvalidIMAPFieldKeepsTheOtherEdits) {
    Seed({{"MailRoot", Bytes("MailRoot/")}, {"Language", Bytes("en")}});
    LoadAll();
    // 70000 is above 65535, the largest port number.
    imap->SetText(IID::Port, "70000");
    imap->Edited(IID::Port);
    imap->SetText(IID::Timeout, "300");
    imap->Edited(IID::Timeout);
    EXPECT_EQ(imap->InvalidFields(), std::vector<int>{IID::Port});
    // The refusal is reported for the page as a whole, yet the valid time-out has already reached
    // the basic page, whose own store succeeds.
    EXPECT_FALSE(imap->StoreData());
    EXPECT_FALSE(RProfstore::TakeFailures().empty());
    EXPECT_TRUE(basic->StoreData(false));
    // The old port stays; the valid time-out is kept.
    EXPECT_EQ(GetItem(profile, "$SYS", "TimeOut"), Card({120, 120, 120, 300, 120}));
    // The key is not created at all, since no valid change was made to a port.
    EXPECT_FALSE(GetItem(profile, "$SYS", "ServerPort"));
}

// ------------------------------------------------------------ IMAP.ini

class MigrationTest : public LoggingIMAPTest {
protected:
    // The obsolete file lies in the server directory, next to the profile that takes over its
    // value.
    std::string old() { return server / "IMAP.ini"; }
};

TEST_F(MigrationTest, NextUIDValidityMovesIntoTheServerProfile) {
    // An unrelated key, to show that the migration adds to the profile and does not replace it.
    ASSERT_TRUE(PutItem(profile, "$SYS", "Other", Bytes("keep")));
    ASSERT_TRUE(PutItem(old(), "$SYS", "NextUIDValidity", Card({123456789})));
    EXPECT_TRUE(IMAPPage::MigrateOldSettings());
    EXPECT_FALSE(Exists(old()));
    EXPECT_EQ(Keys(), (std::map<std::string, Bytes8>{{"Other", Bytes("keep")},
                                                     {"NextUIDValidity", Card({123456789})}}));
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

TEST_F(MigrationTest, TheTextFormTakesItToo) {
    KVSINI::SetTNIMode(true);
    // With the text form switched on first, the value has to arrive in Kelvor.TNI instead of the
    // INI profile.
    ASSERT_TRUE(PutItem(old(), "$SYS", "NextUIDValidity", Card({42})));
    EXPECT_TRUE(IMAPPage::MigrateOldSettings());
    EXPECT_FALSE(Exists(old()));
    EXPECT_EQ(GetItem(server / "Kelvor.TNI", "$SYS", "NextUIDValidity"), Card({42}));
}

TEST_F(MigrationTest, AnOldFileWithoutTheValueIsDeletedAndNothingElseChanges) {
    ASSERT_TRUE(PutItem(profile, "$SYS", "Other", Bytes("keep")));
    auto before = FileBytes(profile);
    // A key the migration does not look for. It goes with the file, and that still counts as
    // success.
    ASSERT_TRUE(PutItem(old(), "$SYS", "Something", Card({1})));
    EXPECT_TRUE(IMAPPage::MigrateOldSettings());
    EXPECT_FALSE(Exists(old()));
    EXPECT_EQ(FileBytes(profile), before);
}

TEST_F(MigrationTest, NoOldFileNoChange) {
    EXPECT_TRUE(IMAPPage::MigrateOldSettings());
    EXPECT_FALSE(Exists(old()));
    // A run with nothing to do must not create an empty profile as a side effect.
    EXPECT_FALSE(Exists(profile));
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
}

// The value was deleted before it was written and the file went whatever
// happened: a failed write lost it.
TEST_F(MigrationTest, AFailedWriteKeepsTheOldFileAndSaysSo) {
    // An unreadable profile is what makes the write fail here.
    WriteFile(profile, "\xFF\xFF\xFF\xFF not a profile");
    auto damaged = FileBytes(profile);
    ASSERT_TRUE(PutItem(old(), "$SYS", "NextUIDValidity", Card({77})));
    auto oldBytes = FileBytes(old());
    EXPECT_FALSE(IMAPPage::MigrateOldSettings());
    // An ASSERT, because reading the old file's bytes below makes sense only if it still exists.
    ASSERT_TRUE(Exists(old()));
    EXPECT_EQ(FileBytes(old()), oldBytes);
    EXPECT_EQ(GetItem(old(), "$SYS", "NextUIDValidity"), Card({77}));
    EXPECT_EQ(FileBytes(profile), damaged);
    auto failures = RProfstore::TakeFailures();
    ASSERT_FALSE(failures.empty());
    bool said = false;
    // One message naming the old file is enough; the others may speak of the profile.
    for (const auto& f : failures) said = said || f.find("IMAP.ini") != std::string::npos;
    EXPECT_TRUE(said);
}

TEST_F(MigrationTest, ADamagedOldFileIsKept) {
    WriteFile(old(), "garbage");
    // A file that cannot be read may still hold the number, so it is neither deleted nor taken as
    // empty, and no profile is created from it.
    EXPECT_FALSE(IMAPPage::MigrateOldSettings());
    EXPECT_EQ(FileBytes(old()), Bytes("garbage"));
    EXPECT_FALSE(Exists(profile));
}

// ------------------------------------------------------------ local vs remote

void LoadEditStore() {
    // Makes its own pages, so that the same function can run against a local profile and against
    // the server. The pages live until the function returns and are still connected while they
    // store.
    SUPage1::Page basic;
    basic.LoadValues();
    IMAPPage::Page imap;
    imap.LoadValues();
    SULogging::Page logging;
    logging.LoadValues();
    imap.SetChecked(IID::Enabled, true);
    imap.Edited(IID::Enabled);
    imap.SetText(IID::Port, "1143");
    imap.Edited(IID::Port);
    imap.SetChecked(IID::Disk, true);
    imap.Edited(IID::Disk);
    logging.SetChecked(LID::LogPOP, true);
    logging.Edited(LID::LogPOP);
    logging.SetText(LID::POPLogName, "pop-today.log");
    logging.Edited(LID::POPLogName);
    logging.SetChecked(LID::Syslog, true);
    logging.Edited(LID::Syslog);
    EXPECT_TRUE(imap.StoreData());
    EXPECT_TRUE(logging.StoreData());
    // Has to come after the IMAP page's store, because the new port 1143 reaches ServerPort
    // through this page.
    EXPECT_TRUE(basic.StoreData(false));
}

TEST(LoggingIMAPRemote, SameEditsGiveTheSameProfileBytes) {
    TempDir local, remote, client;
    // Both sides start from the same two keys, so any difference at the end comes from the way the
    // edits were written.
    for (const TempDir* d : {&local, &remote}) {
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "MailRoot", Bytes("MailRoot/")));
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "TransLevel", Card({3})));
    }
    EditLocallyAndRemotely(local.Path(), remote.Path(), client.Path(), LoadEditStore);
    // The keys are compared before the bytes, because a difference there is easier to read in the
    // test's output.
    EXPECT_EQ(ReadSnapshot(local / "Kelvor.INI"), ReadSnapshot(remote / "Kelvor.INI"));
    EXPECT_EQ(FileBytes(local / "Kelvor.INI"), FileBytes(remote / "Kelvor.INI"));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "ServerPort"), Card({110, 25, 587, 1143, 995}));
    // The seeded 3 is disk (1) and screen (2). Checking syslog adds 8 and keeps the others, giving
    // 11.
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "TransLevel"), Card({2 + 1 + 8}));
}

}  // namespace
