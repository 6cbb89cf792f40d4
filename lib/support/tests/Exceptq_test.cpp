// Tests of the exception-report hook and the project's libexceptq.so: children
// of this binary (re-executed with --exceptq-child <mode>) crash, look for the
// library, or install through an entry that fails.
#include "Exceptq.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProgName.h"
#include "SplitScreen.h"
#include "TaskControl.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// --- the children ---

int failingCalls = 0;
std::string seenOptions, seenProgName;

// Plays the part of the library's entry: the nonzero result makes InstallExceptq fail, and the
// counter shows whether the entry was called again.
int FailingEntry(Exceptq::EXCEPTIONREGISTRATIONRECORD*, const char* options, const char* progname) {
    ++failingCalls;
    seenOptions = options;
    seenProgName = progname;
    return 87;
}

// volatile hides the null address from the compiler, which could otherwise turn the store into a
// trap and so raise another signal than SIGSEGV.
volatile std::uintptr_t nowhere = 0;

// A real fault, not one that a sanitizer would catch first.
__attribute__((noinline, no_sanitize("address", "undefined"))) void DereferenceNull() {
    *reinterpret_cast<volatile int*>(nowhere) = 1;
}

// The result becomes the exit code. For crash and abort no code is a success, since the parent
// expects death by signal; for the other modes 0 is success.
int ChildMain(const std::string& mode) {
    if (mode == "crash") {
        // A library thread: its wrapper installs the handler, then it faults.
        Exceptq::Start();
        TaskControl::Start();
        // Without the library the fault would still kill the child, but with no report; 3 tells
        // the two apart.
        if (!Exceptq::Available()) return 3;
        TaskControl::CreateTask([] { DereferenceNull(); }, 0, "Crasher");
        for (int i = 0; i < 200; ++i) ::usleep(50 * 1000);  // the crash ends us long before
        return 4;
    }
    if (mode == "abort") {
        Exceptq::EXCEPTIONREGISTRATIONRECORD rec;
        // This thread was not made by TaskControl, so it installs for itself. The pointer check
        // shows that the library filled the caller's record.
        if (!Exceptq::InstallExceptq(rec) || rec.ExceptionHandler == nullptr) return 3;
        std::abort();
    }
    if (mode == "nolib") {
        Exceptq::Start();
        Exceptq::EXCEPTIONREGISTRATIONRECORD rec;
        return (!Exceptq::Available() && !Exceptq::InstallExceptq(rec)) ? 0 : 1;
    }
    if (mode == "detached") {
        SplitScreen::Start();
        Exceptq::EXCEPTIONREGISTRATIONRECORD rec;
        const bool installed = Exceptq::InstallExceptq(rec);
        return (SplitScreen::NotDetached() ? 1 : 0) | (installed ? 0 : 2);
    }
    if (mode == "forget") {
        // Uses FailingEntry, so the mode needs no built library. Order matters: the first install
        // must reach the entry and fail before the next ones can show that the failure is
        // remembered.
        Exceptq::StartWithEntry(FailingEntry);
        Exceptq::EXCEPTIONREGISTRATIONRECORD rec;
        bool ok = !Exceptq::InstallExceptq(rec);  // the entry is called and fails
        ok = ok && failingCalls == 1 && seenOptions == "I" && seenProgName == "Kelvor 3.27";
        ok = ok && !Exceptq::InstallExceptq(rec) && failingCalls == 1;  // not called again
        bool threadInstalled = true;
        // A new thread has installed nothing yet, so its failure shows that the memory is shared
        // by the process, not kept per thread.
        std::thread([&] { threadInstalled = Exceptq::InstallExceptq(rec); }).join();
        ok = ok && !threadInstalled && failingCalls == 1 && !Exceptq::Available();
        return ok ? 0 : 1;
    }
    return 100;
}

// --- the parent side ---

std::string BinDir() {
    const char* d = std::getenv("KELVOR_BIN_DIR");
    return d != nullptr ? d : "";
}

std::string Self() {
    char self[4096];
    // readlink adds no terminator, so n gives the length; a failure yields an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

// A file that cannot be opened reads as empty, so a missing report shows up as a failed text
// check.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Child {
    int status = -1;
    std::string out, err;
};

// Runs program --exceptq-child mode in dir with stdout/stderr to files there;
// libraryPath set or cleared as given.
Child RunChild(const std::string& program, const std::string& mode, const fs::path& dir,
               const std::string& libraryPath) {
    // The caller's own LD_LIBRARY_PATH is dropped first, or it could lead a child to the library
    // in tests that want none.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string_view(*e).rfind("LD_LIBRARY_PATH=", 0) != 0) env.emplace_back(*e);
    if (!libraryPath.empty()) env.push_back("LD_LIBRARY_PATH=" + libraryPath);
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not grow or change from here until execve.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outPath = (dir / "child.out").string();
    const std::string errPath = (dir / "child.err").string();
    std::string arg0 = program, arg1 = "--exceptq-child", arg2 = mode;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    Child c;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The report is opened by a relative name, so the child must be in dir for the parent to
        // find it. Exit codes 120 to 122 tell which step failed, and _exit keeps the child from
        // flushing the parent's buffers.
        if (::chdir(dir.c_str()) != 0) ::_exit(120);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) ::_exit(121);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(122);
    }
    ::waitpid(pid, &c.status, 0);
    c.out = ReadFile(outPath);
    c.err = ReadFile(errPath);
    return c;
}

class ExceptqTest : public ::testing::Test {
protected:
    // The process id keeps parallel runs apart, and TearDown clears the directory between tests;
    // the handler appends to its report, so a leftover one would mix with the new.
    void SetUp() override {
        dir_ = fs::current_path() / ("exceptq_test." + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void NeedLibrary() {
        if (BinDir().empty() || !fs::exists(fs::path(BinDir()) / "libexceptq.so"))
            GTEST_SKIP() << "libexceptq.so is not built in KELVOR_BIN_DIR";
    }
    // The report of a process that died of signal sig, from file and stderr.
    void ExpectReport(const Child& c, int sig, const char* name, const char* thread,
                      const std::string& programFile) {
        ASSERT_TRUE(WIFSIGNALED(c.status)) << "status " << c.status << "\n" << c.err;
        EXPECT_EQ(WTERMSIG(c.status), sig);
        const std::string report = ReadFile(dir_ / (programFile + ".TRP"));
        for (const std::string& text : {report, c.err}) {
            EXPECT_NE(text.find("Crash report: Kelvor 3.27"), std::string::npos) << text;
            EXPECT_NE(text.find(std::string("Signal: ") + name), std::string::npos) << text;
            // The abort test passes an empty thread name, so there only the label is checked.
            EXPECT_NE(text.find(std::string("Thread: ") + thread), std::string::npos) << text;
            const auto bt = text.find("Backtrace:\n");
            ASSERT_NE(bt, std::string::npos) << text;
            // At least two frames, each "object(symbol+offset) [0xaddress]".
            const std::regex frame(R"(\[0x[0-9a-f]+\]\n)");
            const std::string frames = text.substr(bt);
            EXPECT_GE(std::distance(std::sregex_iterator(frames.begin(), frames.end(), frame),
                                    std::sregex_iterator()),
                      2)
                << text;
            EXPECT_NE(text.find("End of crash report"), std::string::npos);
        }
        // All nine permission bits are compared, so group or other access would fail the test.
        EXPECT_EQ(fs::status(dir_ / (programFile + ".TRP")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::path dir_;
};

TEST_F(ExceptqTest, NullDereferenceInALibraryThreadIsReportedWithABacktrace) {
    NeedLibrary();
    const Child c = RunChild(Self(), "crash", dir_, BinDir());
    ExpectReport(c, SIGSEGV, "SIGSEGV", "Crasher", fs::path(Self()).filename().string());
    EXPECT_NE(c.err.find("Address: 0x0000000000000000"), std::string::npos) << c.err;
}

TEST_F(ExceptqTest, AbortIsReportedAndStillEndsTheProcess) {
    NeedLibrary();
    // The handler restores the default action and raises the signal again, so the status still
    // shows SIGABRT.
    const Child c = RunChild(Self(), "abort", dir_, BinDir());
    ExpectReport(c, SIGABRT, "SIGABRT", "", fs::path(Self()).filename().string());
}

TEST_F(ExceptqTest, LibraryIsFoundInTheProgramsOwnDirectory) {
    NeedLibrary();
    // A copy of this program with the library beside it, and no library path.
    const fs::path prog = dir_ / "selfcopy";
    std::error_code ec;
    // A hard link, not a symbolic one: /proc/self/exe would resolve a symbolic link to the
    // original path, and the report would not be named selfcopy.TRP. Hard links cannot cross file
    // systems, hence the copy.
    fs::create_hard_link(Self(), prog, ec);
    if (ec) fs::copy_file(Self(), prog);
    fs::create_symlink(fs::path(BinDir()) / "libexceptq.so", dir_ / "libexceptq.so");
    const Child c = RunChild(prog.string(), "crash", dir_, "");
    ExpectReport(c, SIGSEGV, "SIGSEGV", "Crasher", "selfcopy");
}

TEST_F(ExceptqTest, InstallFailsWithoutTheLibrary) {
    const Child c = RunChild(Self(), "nolib", dir_, "");
    ASSERT_TRUE(WIFEXITED(c.status)) << c.err;
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
}

TEST_F(ExceptqTest, AFailingInstallMakesLaterInstallsFailWithoutCallingTheLibrary) {
    const Child c = RunChild(Self(), "forget", dir_, "");
    ASSERT_TRUE(WIFEXITED(c.status)) << c.err;
    EXPECT_EQ(WEXITSTATUS(c.status), 0);
}

TEST_F(ExceptqTest, DetachedProcessHasNoScreenButGetsTheHandler) {
    NeedLibrary();
    const Child c = RunChild(Self(), "detached", dir_, BinDir());  // stdout is a file
    ASSERT_TRUE(WIFEXITED(c.status)) << c.err;
    EXPECT_EQ(WEXITSTATUS(c.status), 0) << "1: NotDetached was true, 2: install failed";
    EXPECT_EQ(c.out, "");
}

// The same text is expected in ExpectReport and in the forget mode, so a new version changes all
// three.
TEST(ProgName, NameAndVersion) { EXPECT_EQ(ProgName::GetProgramName(), "Kelvor 3.27"); }

}  // namespace

int main(int argc, char** argv) {
    // Tested before Google Test starts, so a child runs its mode and no tests.
    if (argc == 3 && std::string(argv[1]) == "--exceptq-child") return ChildMain(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
