// Tidewell's exit status and log against the servers a script meets: nothing listening, a
// server that never speaks, one that speaks something else, one without STLS, one whose
// certificate is not the configured one, a good one (the project's tlsserver in POP3 mode),
// a folder where the log cannot be written, and bad command lines. Free ports on loopback
// through Tidewell's HOST PORT arguments, so no root is needed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "TidewellTestUtil.h"

namespace {

using namespace tidewelltest;
namespace fs = std::filesystem;

constexpr int kWaitMs = 20000;  // hang guard of the scripted server

// A listening socket on a free loopback port.
int Listen(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A port where nothing listens (it was free a moment ago).
std::uint16_t DeadPort() {
    std::uint16_t port = 0;
    const int fd = Listen(port);
    if (fd >= 0) ::close(fd);
    return port;
}

void Send(int fd, std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// One line from the client, or empty when it went away.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) != 1 || ::recv(fd, &c, 1, 0) != 1) return line;
        if (c == '\n') return line;
        if (c != '\r') line += c;
    }
}

// One connection served by a script on its own thread.
class ScriptedServer {
public:
    using Script = std::function<void(int fd)>;
    explicit ScriptedServer(Script script) {
        listener_ = Listen(port_);
        if (listener_ < 0) return;
        done_ = std::async(std::launch::async, [this, script] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, kWaitMs) != 1) return;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            script(fd);
            ::close(fd);
        });
    }
    ~ScriptedServer() {
        if (done_.valid()) done_.wait();
        if (listener_ >= 0) ::close(listener_);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;
    std::uint16_t port() const { return port_; }
    bool listening() const { return listener_ >= 0; }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::future<void> done_;
};

// Runs Tidewell in dir with args; the log lines under the test's handle with the time stamp
// and prefix taken off.
struct Outcome {
    RunResult result;
    std::vector<std::string> lines;
};

Outcome RunTidewellWith(const std::string& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(BinDir() + "/Tidewell");
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.result = tidewelltest::Run(argv, dir, 120);
    const std::string log = ReadFile(dir + "/TIDEWELL.LOG");
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::size_t end = log.find('\n', pos);
        const std::string line = log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? log.size() : end + 1;
        // "yyyy-mm-dd HH:MM:SS" + " " + seven-space prefix + two spaces
        if (line.size() > 29 && line.compare(19, 10, std::string(10, ' ')) == 0) o.lines.push_back(line.substr(29));
    }
    return o;
}

std::string Show(const Outcome& o) {
    std::string s = "exit " + std::to_string(o.result.ExitCode()) + "\n--- stderr\n" + o.result.err + "--- log\n";
    for (const auto& l : o.lines) s += l + "\n";
    return s;
}

class TidewellExit : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakeServerDirectory(serverDir_.path(), error)) << error;
        ASSERT_TRUE(MakeOtherCertificate(otherDir_.path(), error)) << error;
    }
    // The project's TLS server in POP3 mode on a free port, with the given certificate.
    std::optional<std::uint16_t> StartPop3(const std::string& cert, const std::string& key) {
        const std::uint16_t port = DeadPort();
        server_ = std::make_unique<Background>(
            std::vector<std::string>{BinDir() + "/tlsserver", "--port", std::to_string(port), "--cert", cert, "--key",
                                     key, "--pop3", "--quiet", "--state-dir", stateDir_.path()},
            stateDir_.path(), stateDir_ / "tlsserver.out", 120);
        if (!server_->Started() || !WaitForListener(port, 20000)) return std::nullopt;
        return port;
    }

    TempDir serverDir_, otherDir_, stateDir_;
    std::unique_ptr<Background> server_;
};

TEST_F(TidewellExit, EachWayOfFailingHasItsStatusAndItsLogLine) {
    enum class Server { none, silent, garbage, noStls, wrongCertificate, good };
    const struct Case {
        const char* name;
        Server server;
        int exitCode;
        std::string logLine;  // a line the log must hold (prefix match)
    } cases[] = {
        {"nothing listening", Server::none, 3, "Cannot connect to 127.0.0.1 port "},
        {"silent server", Server::silent, 6, "Nothing received from the server within 1 seconds"},
        {"not a POP3 server", Server::garbage, 4, "HTTP/1.0 400 Bad Request"},
        {"no STLS", Server::noStls, 4, "-ERR unknown command"},
        {"certificate not the configured one", Server::wrongCertificate, 5, "TLS handshaking failed"},
        {"good server", Server::good, 0, "Successful end of handshaking"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ScriptedServer> scripted;
        std::uint16_t port = 0;
        switch (c.server) {
            case Server::none: port = DeadPort(); break;
            case Server::silent:
                scripted = std::make_unique<ScriptedServer>([](int fd) { ReadLine(fd); });
                break;
            case Server::garbage:
                scripted = std::make_unique<ScriptedServer>(
                    [](int fd) { Send(fd, "HTTP/1.0 400 Bad Request\r\n\r\n"); });
                break;
            case Server::noStls:
                scripted = std::make_unique<ScriptedServer>([](int fd) {
                    Send(fd, "+OK ready\r\n");
                    if (ReadLine(fd) == "STLS") Send(fd, "-ERR unknown command\r\n");
                });
                break;
            case Server::wrongCertificate:
            case Server::good: {
                const bool good = c.server == Server::good;
                const auto p = good ? StartPop3(serverDir_ / "cert.pem", serverDir_ / "keys/priv.key")
                                    : StartPop3(otherDir_ / "other.pem", otherDir_ / "other.key");
                ASSERT_TRUE(p) << c.name << ": tlsserver did not start\n" << ReadFile(stateDir_ / "tlsserver.out");
                port = *p;
                break;
            }
        }
        if (scripted) {
            ASSERT_TRUE(scripted->listening()) << c.name;
            port = scripted->port();
        }
        fs::remove(serverDir_ / "TIDEWELL.LOG");
        const Outcome o = RunTidewellWith(serverDir_.path(), {"--timeout", "1", "127.0.0.1", std::to_string(port)});
        EXPECT_EQ(o.result.ExitCode(), c.exitCode) << c.name << "\n" << Show(o);
        EXPECT_NE(FindPrefix(o.lines, c.logLine), npos) << c.name << "\n" << Show(o);
        EXPECT_NE(Find(o.lines, "End of test"), npos) << c.name << "\n" << Show(o);
        EXPECT_EQ(FindContaining(o.lines, "sock_errno"), npos) << c.name << "\n" << Show(o);
        // A script that reads only standard error learns that, and where to look.
        if (c.exitCode == 0) {
            EXPECT_EQ(o.result.err, "") << c.name;
        } else {
            EXPECT_EQ(o.result.err.rfind("Tidewell: ", 0), 0u) << c.name << "\n" << Show(o);
            EXPECT_NE(o.result.err.find("TIDEWELL.LOG"), std::string::npos) << c.name << "\n" << Show(o);
        }
        if (c.server == Server::none) {
            EXPECT_NE(FindContaining(o.lines, "Connection refused"), npos) << Show(o);
            EXPECT_EQ(Find(o.lines, "Connection closed by server"), npos) << Show(o);
        }
        // The installation key is the server's: a test run never makes one.
        EXPECT_FALSE(fs::exists(serverDir_ / "Kelvor.key")) << c.name;
        server_.reset();
    }
}

// A folder where the log cannot be written: the test runs, the failure is reported, and the
// exit status says so. Permissions do not stop root, so root runs Tidewell as nobody in a
// copy of the server directory that nobody owns.
TEST_F(TidewellExit, UnwritableLogIsAFailure) {
    const auto port = StartPop3(serverDir_ / "cert.pem", serverDir_ / "keys/priv.key");
    ASSERT_TRUE(port) << ReadFile(stateDir_ / "tlsserver.out");
    std::vector<std::string> wrapper;
    if (::geteuid() == 0) {
        if (!HaveProgram("setpriv")) GTEST_SKIP() << "running as root without setpriv";
        const RunResult chown = tidewelltest::Run({"chown", "-R", "65534:65534", serverDir_.path()}, "/", 30);
        ASSERT_TRUE(chown.Exited0()) << chown.err;
        wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    ASSERT_EQ(::chmod(serverDir_.path().c_str(), 0555), 0);
    const Outcome o = RunTidewellWith(serverDir_.path(), {"127.0.0.1", std::to_string(*port)}, wrapper);
    ::chmod(serverDir_.path().c_str(), 0755);
    EXPECT_EQ(o.result.ExitCode(), 7) << Show(o);
    EXPECT_NE(o.result.err.find("Tidewell: the log was not written: cannot open "), std::string::npos) << Show(o);
    EXPECT_NE(o.result.err.find("Permission denied"), std::string::npos) << Show(o);
    EXPECT_FALSE(fs::exists(serverDir_ / "TIDEWELL.LOG"));
}

TEST(TidewellCommandLine, HelpVersionAndUsageErrors) {
    TempDir dir;
    const struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* out;
        const char* err;
    } cases[] = {
        {{"--help"}, 0, "Exit status:\n", ""},
        {{"-h"}, 0, "Usage: Tidewell", ""},
        {{"--version"}, 0, "Tidewell (Kelvor ", ""},
        {{"--frobnicate"}, 2, "", "Tidewell: unknown option --frobnicate\nUsage: Tidewell"},
        {{"host", "99999"}, 2, "", "Tidewell: bad port 99999"},
        {{"host", "110", "extra"}, 2, "", "Tidewell: too many arguments"},
        {{"--timeout", "0"}, 2, "", "Tidewell: bad time limit 0"},
        {{"--timeout"}, 2, "", "Tidewell: --timeout needs a number"},
        {{"-\x1b[2J"}, 2, "", "Tidewell: unknown option -\\x1b[2J"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {BinDir() + "/Tidewell"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = tidewelltest::Run(argv, dir.path(), 30);
        EXPECT_EQ(r.ExitCode(), c.exitCode) << c.args.front() << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.args.front() << ": " << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args.front() << ": " << r.err;
        if (c.exitCode == 2) {
            EXPECT_NE(r.err.find("  4  POP3 failure"), std::string::npos) << "the usage lists the exit codes";
        }
        EXPECT_TRUE(fs::is_empty(dir.path())) << c.args.front() << ": nothing is written";
    }
    const RunResult full = tidewelltest::Run({"sh", "-c", "exec \"$0\" --help >/dev/full", BinDir() + "/Tidewell"}, dir.path(), 30);
    EXPECT_EQ(full.ExitCode(), 8) << full.err;
    EXPECT_NE(full.err.find("cannot write to standard output: No space left on device"), std::string::npos)
        << full.err;
}

}  // namespace
