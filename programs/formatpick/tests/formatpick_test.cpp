// Formatpick run as a program in scratch directories: output byte for byte, files, exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "../../../lib/profstore/tests/ProfTestUtil.h"
#include "Profile.h"

namespace {

using proftest::Bytes;
using proftest::TempDir;

// Runs the built Formatpick as a child process in a temporary directory and compares its output,
// exit status and the profiles it leaves behind. A typical test writes profiles with MakeProfile,
// starts the program through the Formatpick helper, which returns an Outcome, and reads the stored
// byte back with Flag. The starting bytes are mostly chosen to differ from the expected result, so
// that a missing write shows. An Outcome whose status is still -1 means that no child was started.
// The argument forms are covered by one parameterized test fed from a table at its instantiation.
struct Outcome {
    std::string out, err;
    int status = -1;
};

// Reads until end of file or an error. End of file on a pipe comes only when every copy of its
// write end is closed, so the caller has to close its own first.
std::string ReadAllFd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
    return s;
}

// wrapper: a program that runs Formatpick (setpriv for a dropped user); stdoutPath: where
// standard output goes instead of the pipe.
Outcome Formatpick(const std::string& cwd, const std::vector<std::string>& args,
                   const std::vector<std::string>& wrapper = {}, const char* stdoutPath = nullptr) {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    std::string exe = std::string(bin ? bin : ".") + "/Formatpick";
    int out[2], err[2];
    Outcome r;
    // Checked before the fork so that a missing program gives one clear message instead of an
    // unexplained status 127 in each test.
    if (::access(exe.c_str(), X_OK) != 0) {
        ADD_FAILURE() << "no program at " << exe << " (is KELVOR_BIN_DIR set?)";
        return r;
    }
    if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // Opened after the pipe has been put on descriptor 1, so this second dup2 replaces it. The
        // parent then reads an empty r.out, whatever the program tried to print.
        if (stdoutPath) {
            const int fd = ::open(stdoutPath, O_WRONLY);
            // The child leaves with 125, 126 or 127 when the redirect, the chdir or the exec
            // fails. These lie outside the program's own 0 to 3, so a broken setup cannot pass for
            // a result. _exit also keeps the child from running the test process's exit handlers.
            if (fd < 0) ::_exit(125);
            ::dup2(fd, 1);
        }
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        // Formatpick looks for its profiles in ".", so the working directory is what points it at
        // the test's files.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<std::string> copy = wrapper;
        copy.push_back(exe);
        copy.insert(copy.end(), args.begin(), args.end());
        // execvp wants writable, null-terminated pointers. They are taken only once copy is
        // complete, because a later push_back could move the strings and leave the pointers
        // dangling. With a wrapper, argv[0] is the wrapper and Formatpick becomes one of its
        // arguments.
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Standard output is drained to its end before standard error is read. A child that filled the
    // error pipe meanwhile would block, and both processes would wait forever.
    r.out = ReadAllFd(out[0]);  // outputs are far below a pipe's capacity
    r.err = ReadAllFd(err[0]);
    ::close(out[0]);
    ::close(err[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // An exit status is at most 255, so 1000 marks a child that was ended by a signal and cannot
    // match an expected status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000;
    return r;
}

void MakeProfile(const std::string& path, std::optional<std::uint8_t> flag) {
    proftest::WriteServerProfile(path, flag);
}

// Returns nullopt when the value cannot be read, which keeps a missing flag apart from a stored 0.
std::optional<std::uint8_t> Flag(const std::string& path) {
    Profile::Handle h = Profile::OpenINIFile(path);
    std::uint8_t f;
    if (!Profile::INIGet(h, "$SYS", "UseTNI", f)) return std::nullopt;
    return f;
}

// A second copy of the program's usage text, compared in full: a change to the wording there has
// to be repeated here.
const std::string kUsage =
    "\nUsage:\n    Formatpick Y\n          to set a preference for KELVOR.TNI\n    Formatpick N\n"
    "          to set a preference for KELVOR.INI\n\nNote however that if only one of those files exists,\n"
    "then the one that exists is the one that will be used.\n\n"
    "    Formatpick --help | -h | --version\n\n"
    "Exit status:\n"
    "  0  the preference is recorded (or there is no profile to record it in)\n"
    "  1  a profile exists but could not be updated\n"
    "  2  usage error\n"
    "  3  standard output could not be written\n";
const std::string kTrue = "Setting UseTNI to TRUE\n";
const std::string kFalse = "Setting UseTNI to FALSE\n";

TEST(Formatpick, OnlyIniWithYNotesThatIniIsUsedAndWritesTheFlag) {
    TempDir dir;
    // Starts at 0, so the 1 expected below can only come from the run.
    MakeProfile(dir.File("Kelvor.INI"), 0);
    Outcome r = Formatpick(dir.Path(), {"Y"});
    EXPECT_EQ(r.out, kTrue +
                         "Note that Kelvor.INI will be used anyway, regardless of this setting,\n"
                         "because KELVOR.TNI does not exist.\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Flag(dir.File("Kelvor.INI")), std::optional<std::uint8_t>(1));
    // The listing shows that the run neither created the absent TNI nor left another file behind.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.INI"});
}

TEST(Formatpick, OnlyIniWithNPrintsOnlyTheSettingLine) {
    TempDir dir;
    // Starts without a flag, so the 0 read back shows that the entry was added and not merely left
    // alone.
    MakeProfile(dir.File("Kelvor.INI"), std::nullopt);
    Outcome r = Formatpick(dir.Path(), {"N"});
    EXPECT_EQ(r.out, kFalse);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Flag(dir.File("Kelvor.INI")), std::optional<std::uint8_t>(0));
}

TEST(Formatpick, OnlyTniWithNNotesThatTniIsUsed) {
    TempDir dir;
    MakeProfile(dir.File("Kelvor.TNI"), 1);
    Outcome r = Formatpick(dir.Path(), {"N"});
    EXPECT_EQ(r.out, kFalse +
                         "Note that Kelvor.TNI will be used anyway, regardless of this setting,\n"
                         "because KELVOR.INI does not exist.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(0));
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.TNI"});

    // Same directory, opposite answer: Y now agrees with the one file that exists, so the note
    // disappears.
    Outcome y = Formatpick(dir.Path(), {"Y"});
    EXPECT_EQ(y.out, kTrue);
}

TEST(Formatpick, BothPresentAreBothWrittenWithoutNote) {
    TempDir dir;
    MakeProfile(dir.File("Kelvor.INI"), 0);
    MakeProfile(dir.File("Kelvor.TNI"), 0);
    Outcome r = Formatpick(dir.Path(), {"Y"});
    EXPECT_EQ(r.out, kTrue);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Flag(dir.File("Kelvor.INI")), std::optional<std::uint8_t>(1));
    EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(1));
    // The text form shows the flag readably.
    std::string tni = [&] { auto b = proftest::ReadBytes(dir.File("Kelvor.TNI")); return std::string(b.begin(), b.end()); }();
    // Looks at the raw file instead of going through Flag, which uses the same Profile code as the
    // program and could not reveal a change in the written form.
    EXPECT_NE(tni.find("UseTNI=#01\n"), std::string::npos) << tni;
}

TEST(Formatpick, NeitherPresentSaysSoAndCreatesNothing) {
    TempDir dir;
    // Both answers must give the same text, since without a profile the choice makes no
    // difference, and this still counts as success.
    for (const char* arg : {"Y", "N"}) {
        Outcome r = Formatpick(dir.Path(), {arg});
        EXPECT_EQ(r.out, "\nThis setting has no effect, because neither KELVOR.INI nor KELVOR.TNI exists.\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(dir.List().empty());
    }
}

TEST(Formatpick, NamesAreFoundInAnyCaseAndKeepTheirSpelling) {
    TempDir dir;
    // The two names differ in case from each other and from the spelling the program searches for.
    // The listing at the end would show a second file if the program had written under its own
    // spelling.
    MakeProfile(dir.File("KELVOR.INI"), 0);
    MakeProfile(dir.File("kelvor.tni"), 0);
    Outcome r = Formatpick(dir.Path(), {"y"});
    EXPECT_EQ(r.out, kTrue);
    EXPECT_EQ(Flag(dir.File("KELVOR.INI")), std::optional<std::uint8_t>(1));
    EXPECT_EQ(Flag(dir.File("kelvor.tni")), std::optional<std::uint8_t>(1));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"KELVOR.INI", "kelvor.tni"}));
}

// One row of the argument table. The name becomes part of the test's name, so it has to be unique
// and made of letters and digits, as GoogleTest requires.
struct ArgCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<bool> flag;  // nullopt: usage
};

class Arguments : public testing::TestWithParam<ArgCase> {};

TEST_P(Arguments, AreReadByTheirFirstSignificantCharacter) {
    TempDir dir;
    // 7 is neither of the values the program writes, so both a write and the lack of one can be
    // told from the byte.
    MakeProfile(dir.File("Kelvor.INI"), 7);
    MakeProfile(dir.File("Kelvor.TNI"), 7);
    const auto ini = proftest::ReadBytes(dir.File("Kelvor.INI"));
    Outcome r = Formatpick(dir.Path(), GetParam().args);
    if (!GetParam().flag) {
        EXPECT_EQ(r.err, kUsage) << "a usage error goes to standard error";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 2);
        // Comparing the whole file also catches a rewrite that leaves the flag at 7.
        EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), ini) << "usage writes nothing";
        EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(7));
    } else {
        EXPECT_EQ(r.out, *GetParam().flag ? kTrue : kFalse);
        EXPECT_EQ(r.status, 0);
        // The bool converts to 1 or 0, the same bytes that SetFlag stores.
        EXPECT_EQ(Flag(dir.File("Kelvor.INI")), std::optional<std::uint8_t>(*GetParam().flag));
        EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(*GetParam().flag));
        EXPECT_EQ(r.err, "");
    }
}

// Help and version answer on standard output and change nothing; output that cannot be
// written is a failure found before any profile changes.
TEST(Formatpick, HelpVersionAndLostOutput) {
    TempDir dir;
    MakeProfile(dir.File("Kelvor.INI"), 7);
    const auto ini = proftest::ReadBytes(dir.File("Kelvor.INI"));
    const struct {
        std::vector<std::string> args;
        const char* stdoutPath;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, nullptr, 0, kUsage, ""},
        {{"-h"}, nullptr, 0, kUsage, ""},
        {{"Y", "--help"}, nullptr, 0, kUsage, ""},
        {{"--version"}, nullptr, 0, "Formatpick (Kelvor ", ""},
        {{"Y"}, "/dev/full", 3, "", "Formatpick: cannot write to standard output: No space left on device\n"},
        {{"--help"}, "/dev/full", 3, "", "Formatpick: cannot write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = Formatpick(dir.Path(), c.args, {}, c.stdoutPath);
        EXPECT_EQ(r.status, c.status) << c.args.front() << r.err;
        // Compares only as much as the expected text holds, so the version row checks just the
        // start of the line and what follows may vary. For the rows with an empty text this check
        // always passes.
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.args.front();
        EXPECT_EQ(r.err, c.err) << c.args.front();
        // The row with Y and /dev/full depends on this: the answer is valid, yet the profile must
        // keep its bytes because the output is checked before SetFlag runs.
        EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), ini) << c.args.front();
    }
}

// The rows with 79 and 80 blanks sit on either side of the 80-character limit: the Y is character
// 80 in the first and is kept, character 81 in the second and is cut. The 5000 letters after a Y
// do no harm because the scan has already stopped. Several arguments are joined by blanks, so "-"
// and "y" are read as "- y" and give true.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(ArgCase{"None", {}, std::nullopt},
                    ArgCase{"Empty", {""}, std::nullopt},
                    ArgCase{"DashLowerY", {"-y"}, true},
                    ArgCase{"SlashUpperN", {"/N"}, false},
                    ArgCase{"BlanksThenOne", {"  1"}, true},
                    ArgCase{"Zero", {"0"}, false},
                    ArgCase{"UpperY", {"Y"}, true},
                    ArgCase{"LowerN", {"n"}, false},
                    ArgCase{"OtherLetter", {"x"}, std::nullopt},
                    ArgCase{"DashOnly", {"-"}, std::nullopt},
                    ArgCase{"OnlySkipped", {" -/ -/"}, std::nullopt},
                    ArgCase{"MixedSkipsThenN", {"-/ -n"}, false},
                    ArgCase{"WordYes", {"yes"}, true},
                    ArgCase{"WordNo", {"No"}, false},
                    ArgCase{"DigitTwo", {"2"}, std::nullopt},
                    ArgCase{"TextOfSeveralArguments", {"-", "y"}, true},
                    ArgCase{"SeveralUnknown", {"q", "y"}, std::nullopt},
                    ArgCase{"SeventyNineBlanksThenY", {std::string(79, ' ') + "Y"}, true},
                    ArgCase{"EightyBlanksThenYIsCut", {std::string(80, ' ') + "Y"}, std::nullopt},
                    ArgCase{"LongTextAfterY", {"Y" + std::string(5000, 'z')}, true}),
    [](const auto& param) { return param.param.name; });

// An existing profile that cannot be used is reported, the other one is
// still written, and the exit code tells the caller.
TEST(Formatpick, DamagedIniIsReportedUntouchedWhileTheGoodTniIsUpdated) {
    TempDir dir;
    const auto junk = Bytes("\xFF\xFF\xFF\xFF\x14\0\0\0 broken");
    proftest::WriteBytes(dir.File("Kelvor.INI"), junk);
    MakeProfile(dir.File("Kelvor.TNI"), 0);
    Outcome r = Formatpick(dir.Path(), {"Y"});
    // Standard output is the same as in a good run, because the setting line is printed before
    // either profile is opened; the failure shows in the status and on standard error.
    EXPECT_EQ(r.out, kTrue);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Kelvor.INI"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
    // The first line break must also be the last character, which means exactly one line was
    // written.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.INI")), junk);
    EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(1));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"Kelvor.INI", "Kelvor.TNI"}));
}

TEST(Formatpick, DamagedTniAloneIsReported) {
    TempDir dir;
    const auto junk = Bytes("ServerName=before any section\n");
    proftest::WriteBytes(dir.File("Kelvor.TNI"), junk);
    Outcome r = Formatpick(dir.Path(), {"N"});
    // The note depends on which files exist, not on whether they can be read, so a damaged TNI is
    // still announced as the one that will be used.
    EXPECT_EQ(r.out, kFalse +
                         "Note that Kelvor.TNI will be used anyway, regardless of this setting,\n"
                         "because KELVOR.INI does not exist.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Kelvor.TNI"), std::string::npos) << r.err;
    EXPECT_EQ(proftest::ReadBytes(dir.File("Kelvor.TNI")), junk);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"Kelvor.TNI"});
}

// Permissions do not stop root: root runs Formatpick as nobody, in a folder nobody owns.
TEST(Formatpick, UnreadableProfileIsReported) {
    TempDir dir;
    MakeProfile(dir.File("Kelvor.INI"), 0);
    MakeProfile(dir.File("Kelvor.TNI"), 0);
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        // The folder and both profiles are handed to the user id that setpriv switches to, so that
        // the mode set below, and not the ownership, is what blocks the INI.
        for (const std::string& p : {dir.Path(), dir.File("Kelvor.INI"), dir.File("Kelvor.TNI")})
            ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
        wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // Mode 0 denies the owner too, so opening the INI fails while the TNI stays usable. The mode
    // is restored after the run because Flag has to read the file.
    ASSERT_EQ(::chmod(dir.File("Kelvor.INI").c_str(), 0), 0);
    Outcome r = Formatpick(dir.Path(), {"Y"}, wrapper);
    ::chmod(dir.File("Kelvor.INI").c_str(), 0600);
    EXPECT_EQ(r.out, kTrue);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    // The INI keeps its old 0 while the TNI gets the 1: one refused file does not stop the other
    // from being updated.
    EXPECT_EQ(Flag(dir.File("Kelvor.INI")), std::optional<std::uint8_t>(0));
    EXPECT_EQ(Flag(dir.File("Kelvor.TNI")), std::optional<std::uint8_t>(1));
}

}  // namespace
