// What the user, alias and domain tests share: a server directory with its
// mail root, user records and mail files made directly on disk, a view of
// every file under a directory, an attribute that makes a file or directory
// unchangeable even for root (an injected failure), and the stand-in server
// started with the options a test needs.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "PassEncrypt.h"
#include "SetupTestHelpers.h"

namespace UsersTest {

using namespace SetupTest;
using Bytes8 = std::vector<std::uint8_t>;

inline constexpr const char* TestKey =
    "00112233445566778899aabbccddeeff0123456789abcdef0011223344556677";

inline void UseTestKey() {
    SUDomains::SetKeySource([](PassEncrypt::State& st, std::string&) {
        return PassEncrypt::SetInstallationKey(st, TestKey) == PassEncrypt::KeyStatus::ok;
    });
}

// Every file under dir: relative path -> content ("<dir>" for a directory).
inline std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), dir).string();
        if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

// The immutable attribute: nothing in or of the path can be changed, moved
// or deleted, by root either; cleared again when the guard goes.
class Immutable {
public:
    explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = Set(true); }
    ~Immutable() { Set(false); }
    bool ok() const { return ok_; }

private:
    bool Set(bool on) {
        int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }
    std::string path_;
    bool ok_ = false;
};

// A server directory as the current directory, with Kelvor.INI and the
// mail root "MailRoot/".
class Server {
public:
    Server() {
        std::filesystem::create_directories(dir / "MailRoot");
        profile = dir / "Kelvor.INI";
    }
    std::string Root() const { return dir / "MailRoot/"; }
    void User(const std::string& name, const std::vector<std::pair<std::string, Bytes8>>& keys,
              const std::string& domain = {}) const {
        std::string file = domain.empty() ? profile : dir / ("MailRoot/" + domain + "/DOMAIN.INI");
        for (const auto& [k, v] : keys) ASSERT_TRUE(PutItem(file, name, k, v));
    }
    void Mail(const std::string& relDir, const std::string& file, const std::string& text) const {
        std::filesystem::create_directories(dir / ("MailRoot/" + relDir));
        WriteFile(dir / ("MailRoot/" + relDir + "/" + file), text);
    }
    std::string Domain(const std::string& d) const { return dir / ("MailRoot/" + d + "/DOMAIN.INI"); }
    TempDir dir;
    std::string profile;
};

// Local or remote access to a Server, with Setup's modules reset.
class Access {
public:
    // remote: through the stand-in, with `extra` options.
    Access(const Server& s, bool remote, std::vector<std::string> extra = {}) {
        ResetModules();
        SUDomains::Reset();
        UseTestKey();
        if (!remote) {
            cd_ = std::make_unique<ChDir>(s.dir.Path());
            root_ = s.Root();
        } else {
            cd_ = std::make_unique<ChDir>(client_.Path());
            standin_ = std::make_unique<StandIn>(s.dir.Path(), "pw-for-test", extra);
            ok_ = standin_->Running() && ConnectRemote(standin_->Port(), "pw-for-test", s.dir.Path());
            RProfstore::SetRemote(true);
            // The remote machine's own form: relative to the remote directory.
            root_ = "MailRoot/";
        }
        KVSINI::SetTNIMode(false);
        SUDomains::SetMailRoot(root_);
    }
    ~Access() {
        if (standin_) Remote::Disconnect();
        SUDomains::Reset();
        ResetModules();
    }
    bool ok() const { return ok_; }
    const std::string& Root() const { return root_; }

private:
    TempDir client_;
    std::unique_ptr<ChDir> cd_;
    std::unique_ptr<StandIn> standin_;
    std::string root_;
    bool ok_ = true;
};

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace UsersTest
