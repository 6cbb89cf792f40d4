// Language string tables: file format, lookups with parameters, sharing, fallback.
#include <gtest/gtest.h>

#include "Languages.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

// These tests write small language files into a temporary directory and check what lookups return
// from them. Each fixture test starts from cleared module state, with EN as the default language,
// and takes a handle from UseLanguage, looks up labels through it and gives it back with
// DropLanguage. The language state belongs to the Languages module and not to the handle, so a
// test that changes the default language relies on the next SetUp to put EN back. The last test
// works without the fixture, on the shipped English file.
class LanguagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears what an earlier test in the same process may have left loaded, before the
        // directory and files change underneath it.
        Languages::Finish();
        Languages::SetDefaultLanguage("EN");
        Languages::SetProgramDirectory(dir.Path());
        // Each entry exercises one rule of the format. The entry with the unclosed quote has to
        // stay last, because its text runs on to the end of the file and would swallow any entry
        // placed after it.
        WriteFile(dir / "Test.EN.lng",
                  "# comment line\r\n"
                  "\r\n"
                  "Page1.Port Port number\r\n"
                  "   Page1.tab Basic\r\n"
                  "Multi \"first part\r\n"
                  "  second part\"\r\n"
                  "Single 'quoted text'\r\n"
                  "Params Text %a and %1 and %b, again %a\r\n"
                  "Empty\r\n"
                  "Trailing keeps blanks  \r\n"
                  "Twice one\r\n"
                  "Twice two\r\n"
                  "Open \"never closed\r\n"
                  "last line\r\n");
        // Holds a single label on purpose, so that any other label looked up in German has to come
        // from the English text.
        WriteFile(dir / "Test.DE.lng", "Page1.Port Anschluss\r\n");
    }
    void TearDown() override { Languages::Finish(); }
    TempDir dir;
};

TEST_F(LanguagesTest, LookupsFollowTheFileFormat) {
    // The code is given in lower case although the file is named Test.EN.lng, so this also checks
    // that case does not matter.
    auto lang = Languages::UseLanguage("Test", "en");
    ASSERT_NE(lang, nullptr);
    struct Case {
        const char* label;
        const char* expected;
    } cases[] = {
        {"Page1.Port", "Port number"},
        {"Page1.tab", "Basic"},
        {"Multi", "first part\r\n  second part"},
        {"Single", "quoted text"},
        {"Empty", ""},
        {"Trailing", "keeps blanks  "},
        {"Twice", "onetwo"},
        {"Open", "never closed\r\nlast line"},
        {"Page1", ""},  // a path step holds the empty text
    };
    for (const auto& c : cases) EXPECT_EQ(Languages::StrToBuffer(lang, c.label), c.expected) << c.label;
    // DropLanguage takes the handle by reference and sets it to null, so a dropped handle cannot
    // be used by mistake.
    Languages::DropLanguage(lang);
    EXPECT_EQ(lang, nullptr);
}

TEST_F(LanguagesTest, ParametersReplaceTheFirstMarkerOnly) {
    auto lang = Languages::UseLanguage("Test", "EN");
    EXPECT_EQ(Languages::StrToBufferABN(lang, "Params", "X", "Y", 5), "Text X and 5 and Y, again %a");
    // Without a B parameter the %b marker is replaced by nothing, which leaves "and , again"; the
    // second %a stays as written.
    EXPECT_EQ(Languages::StrToBufferAN(lang, "Params", "X", 5), "Text X and 5 and , again %a");
    // Labels unknown even in English, and empty labels, yield the parameters.
    EXPECT_EQ(Languages::StrToBufferAB(lang, "No.Such", "p1", "p2"), "p1p2");
    EXPECT_EQ(Languages::StrToBufferA(lang, "", "p"), "p");
    // A null handle is valid input here: the unknown label still yields "a" and "b" joined.
    EXPECT_EQ(Languages::StrToBufferAB(nullptr, "No.Such", "a", "b"), "ab");
    Languages::DropLanguage(lang);
}

// One rule for every lookup: a label the chosen language lacks shows the
// English text, also with no language file at all; the missing file is said
// once, not by empty labels.
TEST_F(LanguagesTest, MissingLabelsShowTheEnglishText) {
    auto de = Languages::UseLanguage("Test", "DE");
    ASSERT_NE(de, nullptr);
    EXPECT_EQ(Languages::StrToBuffer(de, "Page1.Port"), "Anschluss");
    EXPECT_EQ(Languages::StrToBuffer(de, "Page1.tab"), "Basic");
    // Neither test file defines Opening.title or Page1.Threads, so these answers show a source of
    // English text beyond the files in the directory.
    EXPECT_TRUE(Languages::HasLabel(de, "Opening.title"));
    EXPECT_EQ(Languages::StrToBufferN(de, "Page1.Threads", 7), "Threads needed: 7");
    EXPECT_TRUE(Languages::TakeNotices().empty());
    Languages::DropLanguage(de);

    // With no file for XX either, the request for French has nothing to fall back on and returns
    // null.
    Languages::SetDefaultLanguage("XX");
    auto none = Languages::UseLanguage("Test", "fr");
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Languages::StrToBuffer(none, "Page1.tab"), "Basic");
    EXPECT_EQ(Languages::StrToBufferA(none, "Remote.DirLabel", "Kelvor"), "Kelvor directory");
    // Repeats the failed request in another case; together the two must leave one notice, not two.
    EXPECT_EQ(Languages::UseLanguage("Test", "FR"), nullptr);
    auto notices = Languages::TakeNotices();
    // Stops the test on a wrong count, since notices[0] is read next.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("Test.FR.lng"), std::string::npos) << notices[0];
    // Taking the notices empties the list.
    EXPECT_TRUE(Languages::TakeNotices().empty());
}

TEST_F(LanguagesTest, UsersShareOneTreeUntilTheLastDrops) {
    auto a = Languages::UseLanguage("Test", "de");
    auto b = Languages::UseLanguage("Test", "DE");
    ASSERT_NE(a, nullptr);
    // The same pointer for "de" and "DE" shows that the tree is shared and not loaded twice.
    EXPECT_EQ(a, b);
    EXPECT_EQ(Languages::LanguageCode(a), "DE");
    Languages::DropLanguage(a);
    EXPECT_EQ(Languages::StrToBuffer(b, "Page1.Port"), "Anschluss");  // still alive
    EXPECT_EQ(Languages::LanguageCode(b), "DE");
    Languages::DropLanguage(b);
    EXPECT_EQ(Languages::LanguageCode(b), "EN");  // unregistered handle: the default code
}

TEST_F(LanguagesTest, AMissingFileFallsBackToTheDefaultUnderTheRequestedCode) {
    auto fr = Languages::UseLanguage("Test", "fr");
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(Languages::StrToBuffer(fr, "Page1.Port"), "Port number");
    EXPECT_EQ(Languages::LanguageCode(fr), "FR");
    // Dropped before the default changes, because a tree still held under FR could be shared with
    // the next request and hide the null result.
    Languages::DropLanguage(fr);
    Languages::SetDefaultLanguage("XX");
    EXPECT_EQ(Languages::UseLanguage("Test", "fr"), nullptr);
}

// The shipped English file defines every label that the frame and the basic
// page look up.
TEST(ShippedLanguage, DefinesEveryLabelSetupUses) {
    const char* src = std::getenv("KELVOR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    // There is no fixture here, so the test clears the module state itself, before and after its
    // work.
    Languages::Finish();
    Languages::SetProgramDirectory(std::string(src) + "/programs/setup");
    auto lang = Languages::UseLanguage("Setup", "EN");
    ASSERT_NE(lang, nullptr);
    const char* labels[] = {
        "Opening.title", "Opening.local", "Opening.remote", "Opening.setup", "Opening.go",
        "Opening.exit", "Opening.status.loading", "Remote.title", "Remote.HostLabel",
        "Remote.PortLabel", "Remote.PassLabel", "Remote.DirLabel", "Remote.nosocket",
        "Remote.lookingup", "Remote.unknownhost", "Remote.trying", "Remote.failed",
        "Remote.serverrejected", "Remote.badpassword", "Remote.invaliddir", "Remote.connected",
        "Remote.timeout", "Remote.lost", "Remote.badargument", "Remote.notconnected",
        "Remote.badport", "Remote.cantsave", "Access.notselected", "Access.cantselect",
        "Access.cantopen", "Access.cantcreate", "Access.commitfailed", "Access.writefailed",
        "Access.deletefailed", "Access.deletefilefailed", "Access.mkdirfailed", "Access.movefailed",
        "Access.baddomain", "Access.nested", "Main.local", "Main.remote", "Main.cantopen",
        "DomainEditor.title", "Page1.tab", "Page1.SMTP", "Page1.POP", "Page1.MessageSubmission",
        "Page1.MailRoot", "Page1.Port", "Page1.POP3SPort", "Page1.Timeout", "Page1.MaxUsers",
        "Page1.Enabled", "Page1.POP3SEnabled", "Page1.Language", "Page1.Threads",
        "Page1.badnumber", "Page1.emptyroot", "Page1.rootinside", "Page1.movefailed",
        "Rego.Multidomain", "Rego.ToSingleDomain", "Menu.Font", "Buttons.OK", "PMInit.Warning",
        "Errors.title"};
    // EXPECT carries on after a failure, so one run names every label that is missing.
    for (const char* l : labels) EXPECT_TRUE(Languages::HasLabel(lang, l)) << l;
    EXPECT_EQ(Languages::StrToBufferN(lang, "Page1.Threads", 22), "Threads needed: 22");
    EXPECT_EQ(Languages::StrToBufferA(lang, "Remote.DirLabel", "Kelvor"), "Kelvor directory");
    Languages::DropLanguage(lang);
    Languages::Finish();
}

}  // namespace
