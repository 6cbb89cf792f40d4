// Start-up decisions, the frame's profile work, fonts and language, the
// stored remote details and the "updated" event, without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "BigFrame.h"
#include "CommonSettings.h"
#include "DomainEditor.h"
#include "KVSINI.h"
#include "Languages.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupProfile.h"
#include "Setup.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// Runs each test in an empty temporary directory. The code under test opens its profiles by bare
// names such as "Setup.INI", so changing directory is what keeps the tests away from real files.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetModules();
        cd = std::make_unique<ChDir>(dir.Path());
    }
    void TearDown() override {
        // The modules are reset while the temporary directory is still current, since they work
        // with relative names.
        ResetModules();
        cd.reset();
    }
    TempDir dir;
    // Declared after dir, so the process leaves the directory before it is removed, also when
    // TearDown has not run.
    std::unique_ptr<ChDir> cd;
};

TEST(CommandLine, LettersChooseFormAndStart) {
    struct Case {
        const char* args;
        std::uint32_t localRemote;
        bool useTNI, explicitForm;
    } cases[] = {
        {"", 0, false, false},       {"R", 2, false, false},     {"-r", 2, false, false},
        {"G", 3, false, false},      {"G L", 1, false, false},   {"L G", 1, false, false},
        {"/g -r", 2, false, false},  {"R L", 1, false, false},   {"T", 0, true, true},
        {"t i", 0, false, true},     {"-T -L", 1, true, true},   {"xyz", 0, false, false},
    };
    for (const auto& c : cases) {
        auto cl = Setup::ParseCommandLine(c.args);
        EXPECT_EQ(cl.LocalRemote, c.localRemote) << c.args;
        EXPECT_EQ(cl.UseTNI, c.useTNI) << c.args;
        EXPECT_EQ(cl.explicitForm, c.explicitForm) << c.args;
    }
    // Only the first 80 characters count.
    EXPECT_EQ(Setup::ParseCommandLine(std::string(80, ' ') + "R").LocalRemote, 0u);
    // The program name is skipped and the remaining arguments are joined with one space, giving
    // the same single string that ParseCommandLine takes.
    const char* argv[] = {"Setup", "-t", "g"};
    EXPECT_EQ(Setup::JoinArguments(3, argv), "-t g");
    EXPECT_EQ(Setup::GetProgramName(), "Kelvor Setup 3.27");
}

TEST_F(FrameTest, ExplicitTextFormIsCommittedForBothProfiles) {
    auto cl = Setup::ParseCommandLine("T");
    EXPECT_TRUE(Setup::DecideForm(cl));
    // The choice is written into both profiles, which also brings their .TNI files into being. The
    // later call without a letter then has something to go by.
    EXPECT_EQ(GetItem(dir / "Kelvor.TNI", "$SYS", "UseTNI"), std::vector<std::uint8_t>{1});
    EXPECT_EQ(GetItem(dir / "Setup.TNI", "$SYS", "UseTNI"), std::vector<std::uint8_t>{1});
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
    // Without a letter the files present decide: only the TNI pair exists.
    EXPECT_TRUE(Setup::DecideForm(Setup::ParseCommandLine("")));
}

TEST_F(FrameTest, StartingPageAndTopPage) {
    // With no profile there is no stored page, and the base page is the default.
    EXPECT_EQ(BigFrame::LoadStartingPage("Setup.INI"), BigFrame::pbase);
    ASSERT_TRUE(BigFrame::StoreStartingPage("Setup.INI", BigFrame::prelay));
    // The page is stored as its number in a single byte, so the numeric values of the pages are
    // part of the file format: renumbering them would change what existing profiles mean.
    EXPECT_EQ(GetItem(dir / "Setup.INI", "StartingPage", "MainNotebook"), std::vector<std::uint8_t>{15});
    EXPECT_EQ(BigFrame::LoadStartingPage("Setup.INI"), BigFrame::prelay);
    // 22 is not accepted as a page, so loading falls back to the base page instead of returning a
    // number that later serves as an array index.
    ASSERT_TRUE(SetupProfile::WriteByte("Setup.INI", "StartingPage", "MainNotebook", 22));
    EXPECT_EQ(BigFrame::LoadStartingPage("Setup.INI"), BigFrame::pbase);

    // Indexed by page, with the window id as value; pages without a window stay 0. TopPage
    // searches the other way, from id 7 to prelay.
    std::array<std::uint32_t, BigFrame::PageCount> ids{};
    ids[BigFrame::pbase] = 1;
    ids[BigFrame::prelay] = 7;
    EXPECT_EQ(BigFrame::TopPage(ids, 7), BigFrame::prelay);
    EXPECT_EQ(BigFrame::TopPage(ids, 99), BigFrame::pbase);
    // Most slots hold 0 here, so a plain search for id 0 would return an arbitrary page that was
    // never created. It has to give the base page, like an unknown id.
    EXPECT_EQ(BigFrame::TopPage(ids, 0), BigFrame::pbase);
}

TEST_F(FrameTest, PagesOfEachModeAndTheirStoreOrder) {
    EXPECT_TRUE(BigFrame::ExistsInMode(BigFrame::puser, false));
    EXPECT_FALSE(BigFrame::ExistsInMode(BigFrame::puser, true));
    EXPECT_TRUE(BigFrame::ExistsInMode(BigFrame::pdomains, true));
    EXPECT_FALSE(BigFrame::ExistsInMode(BigFrame::pdomains, false));
    EXPECT_TRUE(BigFrame::ExistsInMode(BigFrame::pbase, true));
    auto single = BigFrame::StoreOrder(false);
    auto multi = BigFrame::StoreOrder(true);
    EXPECT_EQ(single.front(), BigFrame::pbase);
    EXPECT_EQ(single.back(), BigFrame::pblack);
    // The Domains page takes part in storing only in multi-domain mode and the Users page does not
    // take part there, in line with ExistsInMode above. Counting also shows that no page is stored
    // twice.
    EXPECT_EQ(std::count(multi.begin(), multi.end(), BigFrame::pdomains), 1);
    EXPECT_EQ(std::count(multi.begin(), multi.end(), BigFrame::puser), 0);
    EXPECT_EQ(std::count(single.begin(), single.end(), BigFrame::plocal), 1);
}

TEST_F(FrameTest, OpeningTheNotebookTidiesOldKeys) {
    KVSINI::SetTNIMode(false);
    // Two old keys that must disappear, next to one that must stay. The value of AcceptUnknown is
    // handed over in the returned state before the key is removed.
    ASSERT_TRUE(PutItem(dir / "Kelvor.INI", "$SYS", "chunking", {1}));
    ASSERT_TRUE(PutItem(dir / "Kelvor.INI", "$SYS", "AcceptUnknown", {1}));
    ASSERT_TRUE(PutItem(dir / "Kelvor.INI", "$SYS", "MultiDomainEnabled", {1}));
    auto st = BigFrame::PrepareProfile();
    EXPECT_TRUE(st.profileOpened);
    EXPECT_TRUE(st.acceptUnknown);
    EXPECT_TRUE(st.multiDomain);
    Snapshot s = ReadSnapshot(dir / "Kelvor.INI");
    // Together with the next line this shows that MultiDomainEnabled is the sole survivor.
    EXPECT_EQ(s["$SYS"].size(), 1u);
    EXPECT_EQ(s["$SYS"].count("MultiDomainEnabled"), 1u);
    st = BigFrame::PrepareProfile();
    // The key went away in the first call, so its value is reported once and the second call finds
    // nothing.
    EXPECT_FALSE(st.acceptUnknown);
    // Without a language the English text stands, never an empty title.
    EXPECT_EQ(BigFrame::Title(nullptr, false, true, "Kelvor.INI"),
              "Kelvor server settings (local)      Kelvor.INI");
}

TEST_F(FrameTest, FontsAndLanguage) {
    // Nothing is stored yet, so the default font is written to the profile for the groups.
    CommonSettings::SetFonts(false);
    EXPECT_EQ(GetItem(dir / "Setup.INI", "Font", "MainNotebook"), Bytes("8.Helv"));
    EXPECT_EQ(GetItem(dir / "Setup.INI", "Font", "DomainEditor"), Bytes("8.Helv"));
    // Updates are refused until font changes are enabled. Later in the test, an unchanged font and
    // the nil group are refused as well, so true means that something was really stored.
    EXPECT_FALSE(CommonSettings::UpdateFont(CommonSettings::FontGroup::MainNotebook, "10.Sans"));
    CommonSettings::EnableFontChanges(true);
    EXPECT_TRUE(CommonSettings::UpdateFont(CommonSettings::FontGroup::MainNotebook, "10.Sans"));
    EXPECT_FALSE(CommonSettings::UpdateFont(CommonSettings::FontGroup::MainNotebook, "10.Sans"));
    EXPECT_FALSE(CommonSettings::UpdateFont(CommonSettings::FontGroup::NilFontGroup, "12.X"));
    EXPECT_EQ(GetItem(dir / "Setup.INI", "Font", "MainNotebook"), Bytes("10.Sans"));
    // The second run has to read the stored font back and not write the default over it.
    CommonSettings::SetFonts(false);
    EXPECT_EQ(CommonSettings::CurrentFont(CommonSettings::FontGroup::MainNotebook), "10.Sans");

    KVSINI::SetTNIMode(false);
    ASSERT_TRUE(PutItem(dir / "Kelvor.INI", "$SYS", "Language", Bytes("en")));
    CommonSettings::SetInitialLanguage();
    ASSERT_NE(CommonSettings::CurrentLanguage(), nullptr);
    // The profile holds "en" and the code is kept in upper case, which is why both spellings count
    // as already loaded below.
    EXPECT_EQ(CommonSettings::LanguageCode(), "EN");
    EXPECT_FALSE(CommonSettings::ChangeLanguageTo("en"));  // already loaded, either case
    EXPECT_FALSE(CommonSettings::ChangeLanguageTo("EN"));
    EXPECT_FALSE(CommonSettings::ChangeLanguageTo("zz"));  // no such file
    EXPECT_FALSE(CommonSettings::ChangeLanguageTo("../x"));
    // A refused change must leave the current language as it was.
    EXPECT_EQ(CommonSettings::LanguageCode(), "EN");
}

// The language code from the profile becomes part of a file name: it passes
// the same safe-name check as a typed one.
TEST_F(FrameTest, TheInitialLanguageMustBeASafeName) {
    KVSINI::SetTNIMode(false);
    for (const char* bad : {"../DE", "a/b", "..", "x\\y"}) {
        // Each value starts from reset modules, so the English seen below is the result of this
        // round and not left over from the one before.
        ResetModules();
        ASSERT_TRUE(PutItem(dir / "Kelvor.INI", "$SYS", "Language", Bytes(bad)));
        CommonSettings::SetInitialLanguage();
        EXPECT_EQ(CommonSettings::LanguageCode(), "EN") << bad;
        auto failures = RProfstore::TakeFailures();
        // Falling back to English is not silent: exactly one failure is recorded, and it quotes
        // the rejected value.
        ASSERT_EQ(failures.size(), 1u) << bad;
        EXPECT_NE(failures[0].find(bad), std::string::npos) << failures[0];
    }
}

// Remote editing leaves nothing of the server's in the workstation's
// directory: no server profile, no installation key. The remote password is
// kept under Setup's own key, owner-only.
TEST_F(FrameTest, RemoteStartCreatesNothingOfTheServersLocally) {
    KVSINI::SetTNIMode(false);
    CommonSettings::SetFonts(false);
    CommonSettings::SetInitialLanguage();
    EXPECT_EQ(CommonSettings::LanguageCode(), "EN");
    // Runs after the fonts and the language, so all three start-up steps have had their chance to
    // create a file before the directory is checked.
    Remote::InitialSetup(CommonSettings::CurrentLanguage(), "Kelvor", "Setup", "/x", false);
    Remote::Details d = Remote::CurrentDetails();
    d.password = "secret-pw";
    ASSERT_TRUE(Remote::StoreDetails(d));
    ASSERT_TRUE(Remote::SaveRemoteFlag(true));
    EXPECT_FALSE(Exists(dir / "Kelvor.INI"));
    EXPECT_FALSE(Exists(dir / "Kelvor.TNI"));
    EXPECT_FALSE(Exists(dir / "Kelvor.key"));
    // Storing the password needs a key, so a key file has to exist. It must be Setup's own and not
    // one named after the server.
    ASSERT_TRUE(Exists(dir / "Setup.key"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "Setup.key").c_str(), &st), 0);
    // The mask removes the file type bits. What is left, 0600, lets the owner read and write and
    // nobody else do anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Ends the module so that the details checked next come from the profile and not from memory.
    // InitialSetup now returns true because the remote flag was saved.
    Remote::Finish();
    EXPECT_TRUE(Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/x", false));
    EXPECT_EQ(Remote::CurrentDetails().password, "secret-pw");
}

TEST_F(FrameTest, ALanguageChangeReachesTheRemoteTexts) {
    TempDir programDir;
    // Both files carry the same label with different texts, so the text returned shows which table
    // is in use.
    WriteFile(programDir / "Setup.EN.lng", "Remote.connected Connected\r\n");
    WriteFile(programDir / "Setup.DE.lng", "Remote.connected Verbunden\r\n");
    Languages::Finish();
    Languages::SetProgramDirectory(programDir.Path());
    KVSINI::SetTNIMode(false);
    CommonSettings::SetInitialLanguage();
    Remote::InitialSetup(CommonSettings::CurrentLanguage(), "Kelvor", "Setup", "/x", false);
    EXPECT_EQ(Remote::Text("Remote.connected", "fallback"), "Connected");
    // The typed code is put in upper case for the file name: "de" loads Setup.DE.lng.
    ASSERT_TRUE(CommonSettings::ChangeLanguageTo("de"));
    // The English table is gone from the registry; Remote follows the change.
    EXPECT_EQ(Remote::Text("Remote.connected", "fallback"), "Verbunden");
    // A label missing from the loaded table gives the caller's fallback, not an empty text.
    EXPECT_EQ(Remote::Text("Remote.nosuch", "fallback"), "fallback");
}

TEST_F(FrameTest, RemoteDetailsAreStoredWithAProtectedPassword) {
    // Returns false because no remote flag has been saved yet. The defaults come from the
    // arguments, with the trailing backslash taken off the directory.
    EXPECT_FALSE(Remote::InitialSetup(nullptr, "Kelvor", "Setup", "C:\\Servers\\Kelvor\\", false));
    Remote::Details d = Remote::CurrentDetails();
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 3560u);
    EXPECT_EQ(d.directory, "C:\\Servers\\Kelvor");
    d.password = "pass-word";
    d.port = 25;
    // The trailing slash is removed on storing too, so the profile holds "/srv/kelvor".
    d.directory = "/srv/kelvor/";
    ASSERT_TRUE(Remote::StoreDetails(d));
    auto stored = GetItem(dir / "Setup.INI", "Setup", "Password");
    ASSERT_TRUE(stored);
    // The 9 characters of "pass-word" are stored as 64 bytes, and the clear text must not appear
    // anywhere among them.
    EXPECT_EQ(stored->size(), 64u);
    EXPECT_EQ(std::string(stored->begin(), stored->end()).find("pass-word"), std::string::npos);
    // The port is stored as decimal text, the two characters "25", and not as a binary number.
    EXPECT_EQ(GetItem(dir / "Setup.INI", "Setup", "Port"), Bytes("25"));
    EXPECT_EQ(GetItem(dir / "Setup.INI", "Setup", "Directory"), Bytes("/srv/kelvor"));
    ASSERT_TRUE(Remote::SaveRemoteFlag(true));
    Remote::Finish();
    EXPECT_TRUE(Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/x", false));
    EXPECT_EQ(Remote::CurrentDetails().password, "pass-word");
    EXPECT_EQ(Remote::CurrentDetails().port, 25u);
    // A clear-text password found there is still accepted.
    ASSERT_TRUE(PutItem(dir / "Setup.INI", "Setup", "Password", Bytes("plain")));
    Remote::Finish();
    Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/x", false);
    EXPECT_EQ(Remote::CurrentDetails().password, "plain");
    // Ports are checked, not wrapped.
    for (const char* bad : {"0", "65536", "70000", "-1", "", "2x"})
        EXPECT_FALSE(Remote::ParsePort(bad)) << bad;
    // Spaces around the number are allowed, other characters are not. In 16 bits 65536 would wrap
    // to 0 and 70000 to 4464, a valid but wrong port, so both are refused above.
    EXPECT_EQ(Remote::ParsePort(" 3560 "), 3560);
    // Storing applies the range check again, for details that did not come through ParsePort.
    d.port = 0;
    EXPECT_FALSE(Remote::StoreDetails(d));
}

TEST_F(FrameTest, ADamagedSetupProfileIsNotReplaced) {
    WriteFile(dir / "Setup.INI", "not a profile at all");
    // The exact bytes are kept because three separate steps follow, reading the details, setting
    // default fonts and storing details, and none of them may rewrite a file it cannot read.
    auto bytes = FileBytes(dir / "Setup.INI");
    EXPECT_FALSE(Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/x", false));
    CommonSettings::SetFonts(false);
    Remote::Details d;
    d.directory = "/y";
    EXPECT_FALSE(Remote::StoreDetails(d));
    EXPECT_EQ(FileBytes(dir / "Setup.INI"), bytes);
}

// A test-unique event, created here and removed at the end.
class UpdatedEvent {
public:
    // The same event under two names. The code under test is given "\SEM32\KELVOR\SETUPTEST" plus
    // the process id, while the semaphore is made under the POSIX name: prefix dropped, backslash
    // turned into a dot, so 123 gives "/KELVOR.SETUPTEST123". The process id keeps parallel runs
    // apart.
    UpdatedEvent() : name_("\\SEM32\\KELVOR\\SETUPTEST" + std::to_string(::getpid())) {
        posix_ = "/KELVOR.SETUPTEST" + std::to_string(::getpid());
        // O_EXCL refuses a semaphore that already exists, so a count left by another run cannot
        // pass for a post. The count starts at 0.
        sem_ = ::sem_open(posix_.c_str(), O_CREAT | O_EXCL, 0600, 0);
        Setup::SetUpdatedEventName(name_);
    }
    ~UpdatedEvent() {
        if (sem_ != SEM_FAILED) ::sem_close(sem_);
        ::sem_unlink(posix_.c_str());
    }
    // Call it only when Created() is true, since the handle is otherwise not a semaphore. The -1
    // remains if the count cannot be read.
    int Value() {
        int v = -1;
        ::sem_getvalue(sem_, &v);
        return v;
    }
    bool Created() const { return sem_ != SEM_FAILED; }
    const std::string& Name() const { return name_; }

private:
    std::string name_, posix_;
    sem_t* sem_ = SEM_FAILED;
};

TEST_F(FrameTest, EndOfEditingPostsTheUpdatedEventLocally) {
    // No semaphore exists under this name, as when no server is running.
    Setup::SetUpdatedEventName("\\SEM32\\KELVOR\\NOSUCHEVENT" + std::to_string(::getpid()));
    EXPECT_FALSE(Setup::NotifyServer(false));  // no server running: nothing, no error
    UpdatedEvent ev;
    ASSERT_TRUE(ev.Created());
    EXPECT_TRUE(Setup::NotifyServer(false));
    // Exactly 1: the event was posted, and posted once.
    EXPECT_EQ(ev.Value(), 1);
}

TEST_F(FrameTest, EndOfEditingPostsTheUpdatedEventThroughTheServer) {
    TempDir root;
    StandIn standin(root.Path(), "pw");
    ASSERT_TRUE(standin.Running());
    ASSERT_TRUE(ConnectRemote(standin.Port(), "pw", root.Path()));
    UpdatedEvent ev;
    ASSERT_TRUE(ev.Created());
    EXPECT_TRUE(Setup::NotifyServer(true));
    // The count is read straight after the call, so the server must have posted the event by the
    // time NotifyServer returns.
    EXPECT_EQ(ev.Value(), 1);
    EXPECT_FALSE(Remote::Connected());  // "Q" ended the session
}

TEST_F(FrameTest, DomainEditorKeepsItsStartingPageInTheDomainProfile) {
    KVSINI::SetTNIMode(false);
    std::string root = dir.Path() + "/";
    // A value that Begin must replace: a new domain has no stored page, and the result has to be 0
    // and not the old 9.
    std::uint8_t start = 9;
    ASSERT_TRUE(DomainEditor::Begin("example.com", root, start));
    EXPECT_EQ(start, 0);
    EXPECT_TRUE(Exists(dir / "example.com"));
    DomainEditor::End("example.com", root, 2);
    EXPECT_EQ(GetItem(dir / "example.com/DOMAIN.INI", "$SYS", "StartingPage"), std::vector<std::uint8_t>{2});
    // The domain's profile is current only between Begin and End. Afterwards the master must be
    // selected again, or later settings would go into the wrong file.
    EXPECT_EQ(KVSINI::INIFilename(), "Kelvor.INI");
    ASSERT_TRUE(DomainEditor::Begin("example.com", root, start));
    EXPECT_EQ(start, 2);
    DomainEditor::End("example.com", root, 7);  // out of range: 0
    EXPECT_EQ(GetItem(dir / "example.com/DOMAIN.INI", "$SYS", "StartingPage"), std::vector<std::uint8_t>{0});
    // A refused name must not create a directory either, so the place that "../evil" leads to is
    // checked as well.
    EXPECT_FALSE(DomainEditor::Begin("../evil", root, start));
    EXPECT_FALSE(Exists(dir.Path() + "/../evil"));
}

}  // namespace
