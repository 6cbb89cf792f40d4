// Profile files on disk: form by extension, locked reads, atomic locked writes.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "AtomicFile.h"
#include "ProfileData.h"

namespace Profstore {

enum class Form { Binary, Text };

// ".TNI" (any case) is the text form; every other name the binary form.
Form FormOf(std::string_view path);

bool Parse(Form form, std::span<const std::uint8_t> bytes, ProfileData::Profile& out,
           std::string& error);
bool Serialize(Form form, const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error);

struct CreateOptions {
    bool secret = false;  // mode 0600 instead of 0666 less the umask
};

// One open profile file. Every read takes the shared lock and rereads the
// file when another writer has replaced it since; every change takes the
// exclusive lock, rereads, applies the change and replaces the file
// atomically before returning. So several handles and processes may share a
// file. One Store is used by one thread at a time.
class Store {
public:
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens an existing file, looked up case-insensitively in its directory.
    // Empty (with error) when it is missing, unreadable or damaged.
    static std::unique_ptr<Store> Open(std::string_view path, std::string& error);

    // Creates a new empty file with the spelling given. Fails when a file of
    // that name exists in any spelling: nothing is ever replaced.
    static std::unique_ptr<Store> Create(std::string_view path, const CreateOptions& options,
                                         std::string& error);

    const std::string& Path() const { return path_; }
    Form GetForm() const { return form_; }

    // Waiting time for another holder of the lock (default 10 s).
    void SetLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }

    // The current contents, valid until the next call on this Store; null with
    // error when the file is gone or damaged now.
    const ProfileData::Profile* Read(std::string& error);

    // The change reports whether it altered the profile; only then is the
    // file written. On any failure the file keeps its old bytes.
    using Change = std::function<bool(ProfileData::Profile&, bool& changed, std::string& error)>;
    bool Update(const Change& change, std::string& error);

private:
    struct Cache;
    Store(std::string path, Form form);
    bool Refresh(platform::LockedFile& locked, std::string& error);

    std::string path_;
    Form form_;
    std::chrono::milliseconds lockTimeout_{10000};
    std::unique_ptr<Cache> cache_;
};

}  // namespace Profstore
