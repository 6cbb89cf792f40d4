// Profile files on disk: form by extension, locked reads, atomic locked writes.
#include "Profstore.h"

#include <sys/stat.h>

#include <cstdlib>

#include "BinaryForm.h"
#include "Paths.h"
#include "TextForm.h"

namespace Profstore {

namespace {

// Offsets are 32-bit; hex doubles a value in the text form, so allow room.
constexpr std::uint64_t kMaxFileSize = std::uint64_t(1) << 34;

std::string Quote(const std::string& path) { return "'" + path + "'"; }

bool SameContents(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// The last contents read or written, with a descriptor of the file they came
// from: holding it keeps the inode number from being reused, so an equal
// (device, inode, size, times) means the file is unchanged.
struct Store::Cache {
    platform::UniqueFd fd;
    struct stat st {};
    ProfileData::Profile profile;
};

Form FormOf(std::string_view path) {
    if (path.size() < 4) return Form::Binary;
    std::string_view ext = path.substr(path.size() - 4);
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (ext[0] == '.' && up(ext[1]) == 'T' && up(ext[2]) == 'N' && up(ext[3]) == 'I') return Form::Text;
    return Form::Binary;
}

bool Parse(Form form, std::span<const std::uint8_t> bytes, ProfileData::Profile& out,
           std::string& error) {
    return form == Form::Binary ? BinaryForm::Parse(bytes, out, error) : TextForm::Parse(bytes, out, error);
}

bool Serialize(Form form, const ProfileData::Profile& profile, std::vector<std::uint8_t>& out,
               std::string& error) {
    return form == Form::Binary ? BinaryForm::Serialize(profile, out, error)
                                : TextForm::Serialize(profile, out, error);
}

Store::Store(std::string path, Form form) : path_(std::move(path)), form_(form) {}

Store::~Store() = default;

std::unique_ptr<Store> Store::Open(std::string_view path, std::string& error) {
    if (path.empty()) {
        error = "empty file name";
        return nullptr;
    }
    std::string resolved = platform::ResolvePath(path);
    const Form form = FormOf(resolved);
    // Replacing a symbolic link by rename would cut it; work on its target.
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        std::unique_ptr<char, decltype(&std::free)> target(::realpath(resolved.c_str(), nullptr), &std::free);
        if (target) resolved = target.get();
    }
    std::unique_ptr<Store> s(new Store(resolved, form));
    if (!s->Read(error)) return nullptr;
    return s;
}

std::unique_ptr<Store> Store::Create(std::string_view path, const CreateOptions& options,
                                     std::string& error) {
    if (path.empty()) {
        error = "empty file name";
        return nullptr;
    }
    std::string resolved = platform::ResolvePath(path);
    if (resolved != path) {
        error = Quote(std::string(path)) + " already exists as " + Quote(resolved);
        return nullptr;
    }
    std::unique_ptr<Store> s(new Store(resolved, FormOf(resolved)));
    std::vector<std::uint8_t> bytes;
    ProfileData::Profile empty;
    if (!Serialize(s->form_, empty, bytes, error)) return nullptr;
    platform::AtomicWriteOptions w;
    w.createNew = true;
    w.mode = options.secret ? 0600 : 0666;
    if (!platform::WriteFileAtomic(s->path_, bytes, w, error)) return nullptr;
    if (!s->Read(error)) return nullptr;
    return s;
}

bool Store::Refresh(platform::LockedFile& locked, std::string& error) {
    if (cache_ && SameContents(cache_->st, locked.Status())) return true;
    std::vector<std::uint8_t> bytes;
    auto fresh = std::make_unique<Cache>();
    if (!platform::ReadAll(locked.Fd(), bytes, error, kMaxFileSize) ||
        !Parse(form_, bytes, fresh->profile, error)) {
        cache_.reset();
        error = Quote(path_) + ": " + error;
        return false;
    }
    fresh->st = locked.Status();
    cache_ = std::move(fresh);
    return true;
}

const ProfileData::Profile* Store::Read(std::string& error) {
    platform::LockedFile locked;
    if (platform::OpenLocked(path_, platform::LockKind::Shared, lockTimeout_, locked, error) !=
        platform::OpenResult::Ok) {
        cache_.reset();
        return nullptr;
    }
    if (!Refresh(locked, error)) return nullptr;
    if (!cache_->fd.Valid()) cache_->fd = locked.Unlock();
    return &cache_->profile;
}

bool Store::Update(const Change& change, std::string& error) {
    platform::LockedFile locked;
    if (platform::OpenLocked(path_, platform::LockKind::Exclusive, lockTimeout_, locked, error) !=
        platform::OpenResult::Ok) {
        cache_.reset();
        return false;
    }
    if (!Refresh(locked, error)) return false;
    bool changed = false;
    // The change works on the cached copy; any failure below drops the cache
    // so that the next call reads the file again.
    if (!change(cache_->profile, changed, error)) {
        cache_.reset();
        return false;
    }
    if (!changed) {
        if (!cache_->fd.Valid()) cache_->fd = locked.Unlock();
        return true;
    }
    std::vector<std::uint8_t> bytes;
    platform::UniqueFd written;
    if (!Serialize(form_, cache_->profile, bytes, error) ||
        !platform::WriteFileAtomic(path_, bytes, {}, error, &written)) {
        cache_.reset();
        return false;
    }
    // Writers always replace the file, so the new inode is what others see now.
    if (::fstat(written.Get(), &cache_->st) != 0) {
        cache_.reset();
        return true;
    }
    cache_->fd = std::move(written);
    return true;
}

}  // namespace Profstore
