// Whole-file reads, atomic replacement and advisory locks that survive the rename.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform {

// Owns one file descriptor; closes it when destroyed.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    int Release() noexcept { int f = fd_; fd_ = -1; return f; }
    void Reset() noexcept;

private:
    int fd_ = -1;
};

enum class LockKind { Shared, Exclusive };

enum class OpenResult { Ok, NotFound, Failed };

// An open file holding an open-file-description lock (fcntl F_OFD_SETLK):
// unlike classic POSIX locks it is not dropped when some other descriptor of
// the same file is closed, and two handles in one process exclude each other.
// The lock ends when the object is destroyed or Unlock() is called.
class LockedFile {
public:
    LockedFile() = default;
    LockedFile(LockedFile&&) noexcept = default;
    LockedFile& operator=(LockedFile&&) noexcept = default;

    bool Valid() const noexcept { return fd_.Valid(); }
    int Fd() const noexcept { return fd_.Get(); }
    // fstat of the locked file, taken after the lock was granted.
    const struct stat& Status() const noexcept { return st_; }

    // Releases the lock and hands over the descriptor, which keeps the inode
    // alive (and its number unused) for as long as it is held.
    UniqueFd Unlock();

private:
    friend OpenResult OpenLocked(const std::string&, LockKind, std::chrono::milliseconds,
                                 LockedFile&, std::string&);
    UniqueFd fd_;
    struct stat st_ {};
};

// Opens path (read-only for Shared, read-write for Exclusive) and locks it,
// waiting at most `timeout` for other holders. Writers replace files by
// rename, so after the lock is granted the path is checked to still name the
// locked inode; otherwise the attempt is repeated on the new file.
// NotFound: the path does not exist (error is set too).
OpenResult OpenLocked(const std::string& path, LockKind kind, std::chrono::milliseconds timeout,
                      LockedFile& out, std::string& error);

// Reads everything from fd, starting at offset 0. Refuses files above maxSize.
bool ReadAll(int fd, std::vector<std::uint8_t>& out, std::string& error,
             std::uint64_t maxSize = UINT64_MAX);

// Reads a whole file under a shared lock.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct AtomicWriteOptions {
    // true: the file must not exist yet, and an existing one is never
    // replaced (renameat2 RENAME_NOREPLACE, or link where that is missing).
    bool createNew = false;
    // Mode of a new file (the umask applies). A replaced file keeps its own
    // mode and, where the process may set it, its owner.
    mode_t mode = 0666;
};

// Writes data to path atomically: a temporary file in the same directory,
// write, fsync, rename over path, fsync of the directory. On failure the old
// file is untouched and no temporary file is left. Writers of an existing
// file hold its exclusive lock (OpenLocked) across this call. `written`, when
// given, receives a descriptor of the new file.
bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data,
                     const AtomicWriteOptions& options, std::string& error,
                     UniqueFd* written = nullptr);

}  // namespace platform
