// Shared test fixtures for Setup: temporary server directories, the stand-in
// server as a child process, a scripted fake server, and profile snapshots.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace SetupTest {

// A fresh directory under the temp area, removed with its contents at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ChDir {
public:
    explicit ChDir(const std::string& dir);
    ~ChDir();

private:
    std::string old_;
};

// Resets every module of Setup's logic to its start state.
void ResetModules();

// The stand-in server (build/bin/profileserver) on a free loopback port.
class StandIn {
public:
    // `extra`: further options of the stand-in (e.g. --create-profiles).
    StandIn(const std::string& root, const std::string& password, std::vector<std::string> extra = {});
    ~StandIn();
    bool Running() const { return pid_ > 0 && port_ != 0; }
    std::uint16_t Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A scripted server: sends `greeting`, then for every line received (CR LF
// stripped) calls `answer`, which gives the bytes to send back, or nothing
// to stay silent. All lines received are recorded.
class FakeServer {
public:
    using Answer = std::function<std::optional<std::string>(const std::string& line)>;
    FakeServer(std::string greeting, Answer answer);
    ~FakeServer();
    std::uint16_t Port() const { return port_; }
    std::vector<std::string> Lines();
    // Raw bytes received, to check line endings.
    std::string Raw();

private:
    void Run();
    int listen_ = -1;
    std::uint16_t port_ = 0;
    std::string greeting_;
    Answer answer_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> lines_;
    std::string raw_;
    std::thread thread_;
};

// Every item of a profile file: app -> key -> bytes.
using Snapshot = std::map<std::string, std::map<std::string, std::vector<std::uint8_t>>>;
Snapshot ReadSnapshot(const std::string& file);
std::vector<std::uint8_t> FileBytes(const std::string& file);
void WriteFile(const std::string& file, const std::string& content);
bool Exists(const std::string& path);

// Item helpers on a profile file (through Profile).
bool PutItem(const std::string& file, const std::string& app, const std::string& key,
             const std::vector<std::uint8_t>& bytes, bool create = true);
std::optional<std::vector<std::uint8_t>> GetItem(const std::string& file, const std::string& app,
                                                 const std::string& key);
std::vector<std::uint8_t> Card(std::initializer_list<std::uint32_t> values);
std::vector<std::uint8_t> Bytes(const std::string& text);
// A string list as the profile stores it: each entry ends with a NUL, and a
// non-empty list with one more.
std::vector<std::uint8_t> StringList(std::initializer_list<std::string> entries);

// Connects the Remote module to a server on loopback with the given password
// and directory (stored in a fresh Setup.INI of the working directory).
bool ConnectRemote(std::uint16_t port, const std::string& password, const std::string& directory);

// A test's own server directory as the working directory, the binary profile
// form, and the access modules reset before and after: the base of the page
// tests. `profile` is the server profile's path.
class ServerDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir server;
    std::unique_ptr<ChDir> cd;
    std::string profile;
};

// Runs `edit` on the binary profile in `local`, then again from `client` through the
// stand-in remote server serving `remote`; the access layer may report nothing in either
// run. The caller compares what the two runs left.
void EditLocallyAndRemotely(const std::string& local, const std::string& remote, const std::string& client,
                            const std::function<void()>& edit);

}  // namespace SetupTest
