// Shared pieces of the Tidewell tests: a private network namespace for port
// 110, child processes under a time limit, server directories and the log.
#include "TidewellTestUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace tidewelltest {

namespace fs = std::filesystem;

// EnterPrivateNetwork puts this into the environment of the copy of the test program that it
// starts under unshare. The mere presence of the variable, whatever its value, tells that copy it
// is already inside and stops it from starting another.
constexpr const char* kInsideMarker = "KELVOR_TIDEWELL_NETNS";
// A server directory made once by the outer process, copied by each test.
constexpr const char* kTemplate = "KELVOR_TIDEWELL_TEMPLATE";

// A variable that is set but empty counts as unset.
std::string BinDir() {
    if (const char* env = std::getenv("KELVOR_BIN_DIR"); env && *env) return env;
    // Run by hand from build/programs/tidewell: the programs are in build/bin.
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // From build/programs/tidewell/x the three parents lead to build/programs/tidewell,
    // build/programs and build, and the result is build/bin.
    return (self.parent_path().parent_path().parent_path() / "bin").string();
}

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& name, std::string_view text) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(out);
}

// ------------------------------------------------------------------ processes

bool RunResult::Exited0() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// -1 stands for a program that was not started or that a signal ended. A run cut off by `timeout`
// normally shows as 124, the code of `timeout` itself.
int RunResult::ExitCode() const { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

namespace {

// argv for execvp, built before fork so that the child only calls
// async-signal-safe functions.
struct Argv {
    // ptrs points into these strings, so they must stay unchanged and in place until execvp. That
    // is why the constructor fills this vector completely before it takes the first pointer, and
    // why Spawn takes the object by reference.
    std::vector<std::string> strings;
    std::vector<char*> ptrs;
    Argv(const std::vector<std::string>& argv, int seconds) {
        // `timeout` sends SIGTERM after the given seconds and SIGKILL 5 seconds later. {"unshare",
        // "-n", "true"} with 20 seconds becomes: timeout -k 5 20 unshare -n true.
        strings = {"timeout", "-k", "5", std::to_string(seconds)};
        strings.insert(strings.end(), argv.begin(), argv.end());
        for (auto& s : strings) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
};

// Returns -1 when fork fails. A failed chdir or exec shows only later, as exit code 126 or 127 of
// the child. A negative outFd or errFd leaves that stream as inherited.
pid_t Spawn(const Argv& a, const std::string& cwd, int outFd, int errFd) {
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        // The duplicates made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open
        // in the new program although devnull itself is closed there.
        if (devnull >= 0) ::dup2(devnull, 0);
        if (outFd >= 0) ::dup2(outFd, 1);
        if (errFd >= 0) ::dup2(errFd, 2);
        ::execvp(a.ptrs[0], a.ptrs.data());
        ::_exit(127);
    }
    if (devnull >= 0) ::close(devnull);
    return pid;
}

int TempFile(std::string& name) {
    name = (fs::temp_directory_path() / "tidewell-out-XXXXXX").string();
    // mkstemp replaces the XXXXXX inside name, so the caller gets the real path, which it must
    // unlink.
    return ::mkstemp(name.data());
}

int WaitFor(pid_t pid) {
    // This value remains if waitpid fails for a reason other than EINTR, and Exited0 and ExitCode
    // then report no normal exit.
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

// Output goes to files and not to pipes: a child that writes a lot cannot block on a full pipe
// while this process only waits for it. The files are read by name once the child has ended.
RunResult Run(const std::vector<std::string>& argv, const std::string& cwd, int seconds) {
    RunResult r;
    std::string outName, errName;
    const int out = TempFile(outName);
    const int err = TempFile(errName);
    const Argv a(argv, seconds);
    const pid_t pid = (out >= 0 && err >= 0) ? Spawn(a, cwd, out, err) : -1;
    if (pid > 0) r.status = WaitFor(pid);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    r.out = ReadFile(outName);
    r.err = ReadFile(errName);
    ::unlink(outName.c_str());
    ::unlink(errName.c_str());
    return r;
}

Background::Background(const std::vector<std::string>& argv, const std::string& cwd, const std::string& logFile,
                       int seconds) {
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const Argv a(argv, seconds);
    // Both streams share one open file and so one write position; neither overwrites what the
    // other wrote.
    pid_ = Spawn(a, cwd, fd, fd);
    if (fd >= 0) ::close(fd);
}

Background::~Background() { Stop(); }

bool Background::Running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has been reaped here and the system may give its number to another process, so
        // Stop must not signal it any more.
        pid_ = -1;
        return false;
    }
    return true;
}

// May be called again after the child has ended; the destructor does so too.
void Background::Stop() {
    if (pid_ <= 0) return;
    // `timeout` passes the signal on to the program it runs.
    ::kill(pid_, SIGTERM);
    // Longer than the 5 seconds `timeout` grants its program between SIGTERM and SIGKILL, so a
    // stubborn program is normally ended by `timeout` first.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid_, SIGKILL);
            WaitFor(pid_);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
}

// Each try is a real connection that the listener gets to accept, so this does not suit a server
// that serves just one. A refusal on loopback comes at once and the pause sets the pace: 1000 ms
// allow about 20 tries.
bool WaitForListener(std::uint16_t port, int milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // A socket whose connect failed cannot be relied on for another try, hence a new one each
        // time.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    p += ":/usr/sbin:/sbin";
    std::stringstream ss(p);
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    return false;
}

// ------------------------------------------------------------------ namespace

namespace {

// A new network namespace starts with its loopback interface down, and nothing could connect to
// 127.0.0.1. The socket is only a handle for the ioctl calls.
bool LoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first so that setting IFF_UP keeps the others.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

// Must be called from a running test. Outside, it runs that same test again in a copy of this
// program within a new namespace and reports the copy's failure as its own; the copy gets
// Place::inside and goes on with the test body. why is set only for Place::cannot.
Place EnterPrivateNetwork(std::string& why) {
    if (std::getenv(kInsideMarker) != nullptr) {
        if (!LoopbackUp()) ADD_FAILURE() << "cannot bring the loopback interface up: " << std::strerror(errno);
        return Place::inside;
    }
    if (::geteuid() != 0) {
        why = "needs root: port 110 is only used inside a private network namespace (unshare -n)";
        return Place::cannot;
    }
    if (!HaveProgram("unshare")) {
        why = "unshare (util-linux) is not installed";
        return Place::cannot;
    }
    // Root may still lack the right to do this, for example in a container, so it is tried out
    // with a harmless program.
    const RunResult probe = Run({"unshare", "-n", "true"}, "", 20);
    if (!probe.Exited0()) {
        why = "cannot make a network namespace here (unshare -n failed: " + probe.err + ")";
        return Place::cannot;
    }
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::error_code ec;
    // Resolved here because /proc/self/exe, passed on as it stands, would name whichever program
    // opens it.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    // Key generation is the slow part of a test: one key serves them all.
    static std::unique_ptr<TempDir> templateDir;
    if (!templateDir) {
        templateDir = std::make_unique<TempDir>();
        std::string error;
        if (!MakeServerDirectory(templateDir->path(), error)) templateDir->Clear();
    }
    std::vector<std::string> argv = {"unshare", "-n", "env", std::string(kInsideMarker) + "=1"};
    // Without a template the copy makes its own directory and key, and reports the reason if that
    // fails.
    if (!templateDir->path().empty()) argv.push_back(std::string(kTemplate) + "=" + templateDir->path());
    argv.insert(argv.end(), {self, "--gtest_filter=" + name});
    const RunResult r = Run(argv, "", 240);
    if (!r.Exited0()) {
        ADD_FAILURE() << "the test failed inside its network namespace (status " << r.status << "):\n"
                      << r.out << r.err;
    } else if (r.out.find("[  PASSED  ] 1 test") == std::string::npos) {
        // Exit code 0 is not enough: gtest also returns it when the filter matches no test or the
        // test is skipped, and then counts 0 passed tests.
        ADD_FAILURE() << "the test did not run inside its network namespace:\n" << r.out << r.err;
    }
    return Place::ranOutside;
}

// ------------------------------------------------------------------ server directories

bool MakeServerDirectory(const std::string& dir, std::string& error) {
    if (const char* from = std::getenv(kTemplate); from && *from) {
        std::error_code ec;
        fs::copy(from, dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (!ec) return true;
        error = "cannot copy " + std::string(from) + ": " + ec.message();
        return false;
    }
    const std::string forgent = BinDir() + "/Forgent";
    if (::access(forgent.c_str(), X_OK) != 0) {
        error = forgent + " is not built";
        return false;
    }
    RunResult r = Run({forgent, "2048"}, dir, 120);
    // The key file is checked as well, since the openssl step and the profile both name it
    // relative to dir.
    if (!r.Exited0() || !fs::exists(fs::path(dir) / "keys/priv.key")) {
        error = "Forgent failed: " + r.out + r.err;
        return false;
    }
    r = Run({"openssl", "req", "-new", "-x509", "-key", "keys/priv.key", "-out", "cert.pem", "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"},
            dir, 60);
    if (!r.Exited0()) {
        error = "openssl req failed: " + r.err;
        return false;
    }
    // The doubled backslashes put the characters \0\0 into the file, not zero bytes.
    if (!WriteFile(dir + "/Kelvor.TNI", "[$SYS]\nCertChain=cert.pem\\0\\0\nPrivateKey=keys/priv.key\n")) {
        error = "cannot write Kelvor.TNI";
        return false;
    }
    return true;
}

bool MakeOtherCertificate(const std::string& dir, std::string& error) {
    // Subject and alternative name equal those of the certificate from MakeServerDirectory; only
    // the key and the certificate itself differ, so a comparison of names could not tell the two
    // apart.
    const RunResult r = Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key",
                             "-out", "other.pem", "-days", "2", "-subj", "/CN=localhost", "-addext",
                             "subjectAltName=DNS:localhost"},
                            dir, 60);
    if (!r.Exited0()) error = "openssl req failed: " + r.err;
    return r.Exited0();
}

// ------------------------------------------------------------------ Tidewell

TidewellRun RunTidewell(const std::string& dir, int seconds) {
    TidewellRun run;
    run.result = Run({BinDir() + "/Tidewell"}, dir, seconds);
    // The log module writes the name in capitals unless a spelling exists.
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
        if (n == "tidewell.log") run.logText = ReadFile(e.path().string());
    }
    // "yyyy-mm-dd HH:MM:SS", a space, the seven-space prefix, two spaces.
    const std::string lead(9, ' ');
    std::istringstream in(run.logText);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed; a carriage return left at the end would defeat the
        // whole-line comparison in Find.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The time takes columns 0 to 18 and a space column 19, the nine spaces fill 20 to 28, and
        // the text starts at 29. Lines of another shape are left out of run.lines but remain in
        // logText.
        if (line.size() >= 29 && line.compare(20, 9, lead) == 0) run.lines.push_back(line.substr(29));
    }
    return run;
}

std::size_t Find(const std::vector<std::string>& lines, std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i] == text) return i;
    return npos;
}

std::size_t FindPrefix(const std::vector<std::string>& lines, std::string_view prefix, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0) return i;
    return npos;
}

std::size_t FindContaining(const std::vector<std::string>& lines, std::string_view part, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return i;
    return npos;
}

// Other lines may stand between the expected ones. The search resumes after each match, so a text
// expected twice needs two lines: A, B, A satisfies {A, A} but not {B, B}.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& e : expected) {
        const std::size_t i = Find(lines, e, at);
        if (i == npos) return false;
        at = i + 1;
    }
    return true;
}

std::string Show(const TidewellRun& run) {
    // This is the raw wait status, not the exit code: on Linux exit code 4 appears as 1024.
    std::string s = "exit status " + std::to_string(run.result.status) + "\n--- log\n" + run.logText;
    if (!run.result.out.empty()) s += "--- stdout\n" + run.result.out;
    if (!run.result.err.empty()) s += "--- stderr\n" + run.result.err;
    return s;
}

}  // namespace tidewelltest
