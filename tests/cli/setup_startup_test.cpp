// Setup's start as a shell user meets it: help and version without a display, and a display
// that cannot be reached refused with a message (Qt's X11 plugin used to abort the program).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs the Setup program as a child process under a chosen environment and checks its exit status,
// standard output and standard error against a table of cases. Each run sends the child's two
// streams to files in a fresh temporary folder. The parent waits for the child to end before it
// reads those files back, so there is no pipe that could fill up and block the child. Status and
// text come back together in this struct.
struct Result {
    int status = -1;  // the exit status, or -(signal) when it died of one
    std::string out, err;
};

// Reads until end of file; a read error ends the loop too and keeps what was read so far.
std::string Drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
    return s;
}

// Runs Setup with exactly the environment given; killed after 30 s so that a window that did
// open cannot hang the suite.
Result RunSetup(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const char* stdoutPath = nullptr) {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    const std::string exe = std::string(bin ? bin : ".") + "/Setup";
    char dir[] = "/tmp/setup-start-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return {};
    const std::string outFile = std::string(dir) + "/.out", errFile = std::string(dir) + "/.err";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // With stdoutPath given, outFile is never created, so the parent's open of it fails and
        // r.out stays empty.
        const int o = ::open(stdoutPath ? stdoutPath : outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers that the fork copied from the test
        // process.
        if (o < 0 || e < 0 || ::chdir(dir) != 0) ::_exit(127);
        ::dup2(o, 1);
        ::dup2(e, 2);
        std::vector<std::string> a = {exe};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        // execve wants writable char pointers, so they point into this copy, which must stay
        // unchanged once they are taken.
        std::vector<std::string> e2 = env;
        for (auto& s : e2) envp.push_back(s.data());
        envp.push_back(nullptr);
        ::alarm(30);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    Result r;
    // An exit with 3 gives 3, while death by SIGALRM (14), the 30 s limit, gives -14.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
    if (const int fd = ::open(outFile.c_str(), O_RDONLY); fd >= 0) {
        r.out = Drain(fd);
        ::close(fd);
    }
    if (const int fd = ::open(errFile.c_str(), O_RDONLY); fd >= 0) {
        r.err = Drain(fd);
        ::close(fd);
    }
    ::unlink(outFile.c_str());
    ::unlink(errFile.c_str());
    ::rmdir(dir);
    return r;
}

// A display number with no X server behind it (no local socket of that number).
std::string DeadDisplay() {
    for (int n = 99; n < 200; ++n) {
        struct stat st;
        const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        // A failing stat means no such socket: if X99 exists and X100 does not, the result is
        // ":100".
        if (::stat(sock.c_str(), &st) != 0) return ":" + std::to_string(n);
    }
    return ":199";
}

TEST(SetupStartup, HelpVersionAndDisplaysThatCannotBeUsed) {
    // The child sees only these variables plus a case's own, so a DISPLAY set for the test run
    // never reaches it.
    const std::vector<std::string> base = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    const std::string dead = DeadDisplay();
    const struct Case {
        const char* what;
        std::vector<std::string> args, env;
        const char* stdoutPath;
        int status;
        const char* out;
        const char* err;
    } cases[] = {
        {"help without a display", {"--help"}, base, nullptr, 0, "Exit status:\n", ""},
        {"-h", {"-h"}, base, nullptr, 0, "Usage: Setup", ""},
        {"version without a display", {"--version"}, base, nullptr, 0, "Setup (Kelvor ", ""},
        {"help to a full disk", {"--help"}, base, "/dev/full", 3, "", "Setup: cannot write to standard output"},
        {"no DISPLAY", {}, base, nullptr, 1, "", "DISPLAY is not set"},
        {"unreachable DISPLAY", {}, with({"DISPLAY=" + dead}), nullptr, 1, "",
         "Setup: cannot open the display :"},
        {"unreachable DISPLAY with xcb asked for", {"L"}, with({"DISPLAY=" + dead, "QT_QPA_PLATFORM=xcb"}), nullptr, 1,
         "", "Setup: cannot open the display :"},
    };
    for (const Case& c : cases) {
        const Result r = RunSetup(c.args, c.env, c.stdoutPath);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.out << r.err;
        // An empty expected text is found at position 0 of any string, so "" in the table checks
        // nothing.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        // Qt's own fatal message about a platform plugin suggests reinstalling the application; it
        // must not appear in any case.
        EXPECT_EQ(r.err.find("Reinstalling"), std::string::npos) << c.what << ": " << r.err;
    }
}

}  // namespace
