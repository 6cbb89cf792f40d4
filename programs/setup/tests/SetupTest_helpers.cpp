// Shared test fixtures for Setup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "BigFrame.h"
#include "CommonSettings.h"
#include "Profile.h"
#include "KVSINI.h"
#include "Languages.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUPage1.h"
#include "Setup.h"
#include "SetupTestHelpers.h"

namespace SetupTest {

namespace fs = std::filesystem;

// mkdtemp replaces the six X's in place, so the template is copied into a writable buffer that
// ends with a NUL.
TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "setuptest.XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    // The temp area may itself be reached through a symbolic link. Tests send this path to the
    // server as an absolute name, so it is kept in resolved form.
    path_ = fs::canonical(buf.data()).string();
}

// The error_code form keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The old directory is noted before the change. Nested objects must end in reverse order, or the
// wrong directory is restored.
ChDir::ChDir(const std::string& dir) {
    old_ = fs::current_path().string();
    fs::current_path(dir);
}

ChDir::~ChDir() {
    std::error_code ec;
    fs::current_path(old_, ec);
}

// These settings are process-wide, so one test's changes would otherwise reach the next test in
// the same process.
void ResetModules() {
    KVSINI::Reset();
    RProfstore::Reset();
    Remote::Finish();
    Remote::SetReplyTimeout(15000);
    CommonSettings::Finish();
    Setup::SetUpdatedEventName(Setup::UpdatedEventName);
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    Languages::Finish();
    Languages::SetProgramDirectory(bin ? bin : ".");
}

// ------------------------------------------------------------ stand-in

StandIn::StandIn(const std::string& root, const std::string& password, std::vector<std::string> extra) {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    std::string exe = std::string(bin ? bin : ".") + "/profileserver";
    // The file lies beside the root, not in it, so it does not show up in the tree being served.
    // The process id keeps test processes running side by side apart.
    std::string pwFile = root + "/../.standin-password-" + std::to_string(::getpid());
    {
        // The block closes the stream, so the password is on disk before the child starts.
        std::ofstream out(pwFile);
        out << password << "\n";
    }
    int out[2];
    // Close-on-exec drops both pipe ends in the server, while the copy made by dup2 on descriptor
    // 1 stays open. The read below therefore meets end of file once the child exits.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], 1);
        // Port 0 asks for any free port, and the number chosen comes back through the pipe.
        std::vector<std::string> args = {exe, "--root", root, "--port", "0", "--password-file", pwFile};
        args.insert(args.end(), extra.begin(), extra.end());
        // argv points into the strings of args, so args must not change after this. execv needs
        // the closing null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    // The server says its port as soon as it listens; give up after 10 s.
    while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // Zero means the child ended without a full line, for example after a failed execv. port_
        // then stays 0 and Running() is false.
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ::unlink(pwFile.c_str());
    // The digits start 6 characters on, the length of " port ". In "x port 40123" the match is at
    // 1 and the number at 7; atoi stops at the line end.
    auto at = text.find(" port ");
    if (at != std::string::npos) port_ = static_cast<std::uint16_t>(std::atoi(text.c_str() + at + 6));
}

StandIn::~StandIn() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process this user may
    // signal. Waiting for the child means it has ended before the test removes its directory.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// ------------------------------------------------------------ fake server

FakeServer::FakeServer(std::string greeting, Answer answer)
    : greeting_(std::move(greeting)), answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the kernel picks the port and getsockname reads it back. The socket
    // already listens when the constructor returns, so a client may connect before Run first
    // accepts.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listen_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because Run uses the socket, the greeting and the answer function from its
    // first moment.
    thread_ = std::thread([this] { Run(); });
}

// The thread is joined before the socket is closed, or Run could poll a closed or reused
// descriptor. Both polls in Run time out after 50 ms, so it soon sees stop_.
FakeServer::~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
}

// Serves one connection at a time; further clients wait in the listen queue until the current one
// closes.
void FakeServer::Run() {
    ::signal(SIGPIPE, SIG_IGN);
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listen_, nullptr, nullptr);
        if (c < 0) continue;
        ::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        std::string pending;
        bool open = true;
        while (open && !stop_) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            {
                std::lock_guard g(m_);
                raw_.append(buf, static_cast<std::size_t>(n));
            }
            // One recv may bring part of a line or several lines. After "A\r\nB" the line "A" is
            // answered and "B" waits here for its end.
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                {
                    // The line is recorded before its reply goes out, so a client that has the
                    // reply also finds the line in Lines(). The lock is released before answer_
                    // runs, which may therefore call Lines() or Raw() without a deadlock.
                    std::lock_guard g(m_);
                    lines_.push_back(line);
                }
                auto reply = answer_(line);
                if (!reply) continue;
                // This exact reply is not sent: it drops the connection along with any lines still
                // pending, and Run goes on to accept the next client.
                if (*reply == "<close>") {
                    open = false;
                    break;
                }
                ::send(c, reply->data(), reply->size(), MSG_NOSIGNAL);
            }
        }
        ::close(c);
    }
}

// Returns a copy made under the lock, as Run may be adding lines from its own thread.
std::vector<std::string> FakeServer::Lines() {
    std::lock_guard g(m_);
    return lines_;
}

std::string FakeServer::Raw() {
    std::lock_guard g(m_);
    return raw_;
}

// ------------------------------------------------------------ profiles

Snapshot ReadSnapshot(const std::string& file) {
    Snapshot s;
    Profile::Handle h = Profile::OpenINIFile(file);
    // A file that does not open also gives an empty snapshot, so an empty result alone does not
    // prove that the file exists.
    if (!Profile::INIValid(h)) return s;
    // An empty application name asks for the list of applications, and an empty key below for the
    // keys of one application. NextString takes entries off the list until it gives an empty
    // string.
    auto apps = Profile::GetStringList(h, "", "");
    for (std::string app = Profile::NextString(apps); !app.empty(); app = Profile::NextString(apps)) {
        auto keys = Profile::GetStringList(h, app, "");
        for (std::string key = Profile::NextString(keys); !key.empty(); key = Profile::NextString(keys)) {
            std::vector<std::uint8_t> v;
            Profile::INIGetBinary(h, app, key, v);
            s[app][key] = v;
        }
    }
    return s;
}

std::vector<std::uint8_t> FileBytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    // istreambuf_iterator reads raw bytes without skipping white space. A missing file gives an
    // empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary);
    out << content;
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool PutItem(const std::string& file, const std::string& app, const std::string& key,
             const std::vector<std::uint8_t>& bytes, bool create) {
    // An existing file is opened and keeps its other items. With create false, a missing file is
    // not made.
    Profile::Handle h = Exists(file) ? Profile::OpenINIFile(file)
                                     : (create ? Profile::CreateINIFile(file) : Profile::Handle());
    return Profile::INIValid(h) && Profile::INIPutBinary(h, app, key, bytes);
}

std::optional<std::vector<std::uint8_t>> GetItem(const std::string& file, const std::string& app,
                                                 const std::string& key) {
    Profile::Handle h = Profile::OpenINIFile(file);
    std::vector<std::uint8_t> v;
    if (!Profile::INIValid(h) || !Profile::INIGetBinary(h, app, key, v)) return std::nullopt;
    return v;
}

// Each value becomes four bytes, lowest first: 0x01020304 gives 04 03 02 01.
std::vector<std::uint8_t> Card(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// No NUL is added: "en" gives the two bytes 65 6E.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ConnectToServer is given no address, so the details must be stored first. The caller must
// already be in the directory where Setup.INI may be written.
bool ConnectRemote(std::uint16_t port, const std::string& password, const std::string& directory) {
    Remote::InitialSetup(nullptr, "Kelvor", "Setup", directory, false);
    Remote::Details d;
    d.host = "127.0.0.1";
    d.port = port;
    d.password = password;
    d.directory = directory;
    if (!Remote::StoreDetails(d)) return false;
    return Remote::ConnectToServer(nullptr);
}

// {"a", "b"} gives 61 00 62 00 00, while an empty list gives no bytes at all.
std::vector<std::uint8_t> StringList(std::initializer_list<std::string> entries) {
    std::vector<std::uint8_t> b;
    for (const std::string& e : entries) {
        b.insert(b.end(), e.begin(), e.end());
        b.push_back(0);
    }
    if (entries.size() != 0) b.push_back(0);
    return b;
}

// The binary form is chosen after the reset, which would otherwise undo it.
void ServerDirTest::SetUp() {
    ResetModules();
    cd = std::make_unique<ChDir>(server.Path());
    KVSINI::SetTNIMode(false);
    profile = server / "Kelvor.INI";
}

// The working directory is left here, before the member `server` removes it.
void ServerDirTest::TearDown() {
    ResetModules();
    cd.reset();
}

void EditLocallyAndRemotely(const std::string& local, const std::string& remote, const std::string& client,
                            const std::function<void()>& edit) {
    {
        ResetModules();
        ChDir cd(local);
        KVSINI::SetTNIMode(false);
        edit();
        EXPECT_TRUE(RProfstore::TakeFailures().empty()) << "local run";
    }
    {
        ResetModules();
        ChDir cd(client);
        StandIn standin(remote, "pw-for-test");
        // A failed assertion returns from this function alone, so the caller's own code still runs
        // on.
        ASSERT_TRUE(standin.Running());
        ASSERT_TRUE(ConnectRemote(standin.Port(), "pw-for-test", remote));
        // Switched once the connection stands; from here the same edit goes through the server
        // instead of local files.
        RProfstore::SetRemote(true);
        KVSINI::SetTNIMode(false);
        edit();
        EXPECT_TRUE(RProfstore::TakeFailures().empty()) << "remote run";
        Remote::Disconnect();
    }
    // Back to local access, so that the caller can read and compare both results from disk.
    ResetModules();
}

}  // namespace SetupTest
