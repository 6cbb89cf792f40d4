// The INI/TNI choice and its commitment, in a scratch current directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "../../profstore/tests/ProfTestUtil.h"
#include "Profile.h"

namespace {

using namespace Profile;
using proftest::Bytes;

// Runs each test inside its own empty current directory.
class InTempCwd : public testing::Test {
protected:
    // Checks how the form of a profile is chosen from the files present and how a decision is
    // written back to them. The state shared here is the process's current directory: the fixture
    // saves the old one, enters a scratch one, and returns after the test, so relative names in
    // the tests and in the calls under test meet in one place. The table test builds up to two
    // files and compares the choice with its row; the commit tests inspect the file names, bytes
    // and flags left behind, partly by choosing again.
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
        old_ = buf;
        ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
    }
    // Runs before the fixture's members are destroyed, so the process has left the scratch
    // directory by the time dir_ goes away.
    void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }

    // A profile file; flag: nullopt = no UseTNI key, else its byte value.
    static void MakeProfile(const std::string& name, std::optional<std::uint8_t> flag) {
        proftest::WriteServerProfile(name, flag);
    }
    // INIGet fills f only for an item of exactly one byte, so f may be read only after it returned
    // true; a four-byte UseTNI gives nullopt here, just as a missing one does.
    static std::optional<std::uint8_t> Flag(const std::string& name) {
        Handle h = OpenINIFile(name);
        std::uint8_t f;
        if (!INIGet(h, "$SYS", "UseTNI", f)) return std::nullopt;
        return f;
    }

    proftest::TempDir dir_;
    std::string old_;
};

enum FileState { Absent, NoFlag, Flag0, Flag1, Damaged, WrongSize };

// The two file names are the spellings put on disk, while the test always asks for "Kelvor". The
// name field becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
struct ChoiceCase {
    const char* name;
    const char* iniName;
    FileState ini;
    const char* tniName;
    FileState tni;
    bool result;
    bool useTNI;
};

class Choice : public InTempCwd, public testing::WithParamInterface<ChoiceCase> {
protected:
    static void Make(const std::string& file, FileState s) {
        switch (s) {
            case Absent: break;
            case NoFlag: MakeProfile(file, std::nullopt); break;
            case Flag0: MakeProfile(file, 0); break;
            case Flag1: MakeProfile(file, 1); break;
            case Damaged: proftest::WriteBytes(file, Bytes("\x01\x02 not a profile\n")); break;
            case WrongSize: {
                // Built by hand because MakeProfile can only store one byte or no flag. The first
                // byte is 1, so code that ignored the size would read this item as true.
                ProfileData::Profile p;
                bool changed;
                std::string err;
                ProfileData::Put(p, "$SYS", "UseTNI", std::vector<std::uint8_t>{1, 0, 0, 0}, changed, err);
                proftest::WriteProfile(file, p);
            }
        }
    }
};

TEST_P(Choice, FollowsTheDecisionTable) {
    const ChoiceCase& c = GetParam();
    Make(c.iniName, c.ini);
    Make(c.tniName, c.tni);
    const auto before = dir_.List();
    // Starts as the opposite of the expected value, so a call that never sets it fails the row.
    bool useTNI = !c.useTNI;
    EXPECT_EQ(ChooseDefaultINI("Kelvor", useTNI), c.result);
    EXPECT_EQ(useTNI, c.useTNI);
    EXPECT_EQ(dir_.List(), before) << "choosing changes no file";
}

// The damaged INI row shows that such a file still counts as present: with the TNI flag 0 the
// answer is false, whereas a lone TNI would give true. In the wrong-size row, taking the 1 as a
// flag would make the files differ and the result false.
INSTANTIATE_TEST_SUITE_P(
    Table, Choice,
    testing::Values(
        ChoiceCase{"Neither", "Kelvor.INI", Absent, "Kelvor.TNI", Absent, true, false},
        ChoiceCase{"OnlyIniEvenIfItPrefersTni", "Kelvor.INI", Flag1, "Kelvor.TNI", Absent, true, false},
        ChoiceCase{"OnlyTniEvenIfItPrefersIni", "Kelvor.INI", Absent, "Kelvor.TNI", Flag0, true, true},
        ChoiceCase{"OnlyDamagedTni", "Kelvor.INI", Absent, "Kelvor.TNI", Damaged, true, true},
        ChoiceCase{"BothWithoutFlag", "Kelvor.INI", NoFlag, "Kelvor.TNI", NoFlag, true, true},
        ChoiceCase{"OnlyIniHasTrue", "Kelvor.INI", Flag1, "Kelvor.TNI", NoFlag, true, true},
        ChoiceCase{"OnlyIniHasFalse", "Kelvor.INI", Flag0, "Kelvor.TNI", NoFlag, true, false},
        ChoiceCase{"OnlyTniHasTrue", "Kelvor.INI", NoFlag, "Kelvor.TNI", Flag1, true, true},
        ChoiceCase{"OnlyTniHasFalse", "Kelvor.INI", NoFlag, "Kelvor.TNI", Flag0, true, false},
        ChoiceCase{"BothAgreeTrue", "Kelvor.INI", Flag1, "Kelvor.TNI", Flag1, true, true},
        ChoiceCase{"BothAgreeFalse", "Kelvor.INI", Flag0, "Kelvor.TNI", Flag0, true, false},
        ChoiceCase{"DifferTniSaysTrue", "Kelvor.INI", Flag0, "Kelvor.TNI", Flag1, false, true},
        ChoiceCase{"DifferTniSaysFalse", "Kelvor.INI", Flag1, "Kelvor.TNI", Flag0, false, false},
        ChoiceCase{"UpperCaseNamesDiffer", "KELVOR.INI", Flag1, "KELVOR.TNI", Flag0, false, false},
        ChoiceCase{"MixedCaseNamesAgree", "kelvor.ini", Flag0, "KeLvOr.TnI", Flag0, true, false},
        ChoiceCase{"UpperCaseOnlyTni", "x.INI", Absent, "KELVOR.TNI", NoFlag, true, true},
        ChoiceCase{"DamagedIniCountsAsNoFlag", "Kelvor.INI", Damaged, "Kelvor.TNI", Flag0, true, false},
        ChoiceCase{"WrongSizedFlagCountsAsNone", "Kelvor.INI", WrongSize, "Kelvor.TNI", Flag0, true, false}),
    [](const auto& case_info) { return case_info.param.name; });

using Commit = InTempCwd;

TEST_F(Commit, CreatesOnlyTheChosenFormWhenNeitherExists) {
    std::string err;
    ASSERT_TRUE(CommitTNIDecision("kelvor", true, &err)) << err;
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"kelvor.TNI"});
    EXPECT_EQ(Flag("kelvor.TNI"), std::optional<std::uint8_t>(1));
    struct stat st {};
    ASSERT_EQ(::stat("kelvor.TNI", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new server or Setup profile will hold passwords";
    bool useTNI = false;
    EXPECT_TRUE(ChooseDefaultINI("kelvor", useTNI));
    EXPECT_TRUE(useTNI);
}

TEST_F(Commit, WritesTheOtherFormOnlyWhenItExists) {
    MakeProfile("Setup.INI", 1);
    std::string err;
    ASSERT_TRUE(CommitTNIDecision("setup", false, &err)) << err;
    EXPECT_EQ(dir_.List(), std::vector<std::string>{"Setup.INI"});
    EXPECT_EQ(Flag("Setup.INI"), std::optional<std::uint8_t>(0));

    // With only Setup.INI there, choosing TNI creates the second file in the caller's spelling,
    // and the existing INI goes from 0 to 1, so both agree when the choice is made again below.
    ASSERT_TRUE(CommitTNIDecision("setup", true, &err)) << err;
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Setup.INI", "setup.TNI"}));
    EXPECT_EQ(Flag("Setup.INI"), std::optional<std::uint8_t>(1));
    EXPECT_EQ(Flag("setup.TNI"), std::optional<std::uint8_t>(1));
    bool useTNI = false;
    EXPECT_TRUE(ChooseDefaultINI("Setup", useTNI));
    EXPECT_TRUE(useTNI);
}

TEST_F(Commit, BothExistingInOtherSpellingsAreUpdatedAndNoneAdded) {
    MakeProfile("KELVOR.INI", 1);
    MakeProfile("KELVOR.TNI", 1);
    std::string err;
    ASSERT_TRUE(CommitTNIDecision("Kelvor", false, &err)) << err;
    // Two names only: writing to "Kelvor.INI" as spelled by the caller would have added a third on
    // a case-sensitive file system.
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"KELVOR.INI", "KELVOR.TNI"}));
    EXPECT_EQ(Flag("KELVOR.INI"), std::optional<std::uint8_t>(0));
    EXPECT_EQ(Flag("KELVOR.TNI"), std::optional<std::uint8_t>(0));
}

TEST_F(Commit, ADamagedFileIsReportedAndNeverReplaced) {
    const auto junk = Bytes("damaged");
    proftest::WriteBytes("Kelvor.TNI", junk);
    MakeProfile("Kelvor.INI", 0);
    std::string err;
    // False covers the whole commit, even though one of the two writes succeeds: the INI flag
    // still moves from 0 to 1 below.
    EXPECT_FALSE(CommitTNIDecision("Kelvor", true, &err));
    EXPECT_NE(err.find("Kelvor.TNI"), std::string::npos) << err;
    EXPECT_EQ(proftest::ReadBytes("Kelvor.TNI"), junk);
    EXPECT_EQ(Flag("Kelvor.INI"), std::optional<std::uint8_t>(1)) << "the sound file is still written";
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"Kelvor.INI", "Kelvor.TNI"}));
}

}  // namespace
