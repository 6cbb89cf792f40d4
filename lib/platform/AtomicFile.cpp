// Whole-file reads, atomic replacement and advisory locks that survive the rename.
#include "AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "OSRandom.h"
#include "Paths.h"

namespace platform {

namespace {

// Lets readers and writers share a file through locks on its inode, while new contents arrive by
// renaming a finished temporary over the old name. Because a lock stays with the inode and not
// with the name, OpenLocked compares the two after locking and starts again when they differ.
// WriteFileAtomic clears leftovers, then creates, locks, fills and syncs a temporary before the
// rename. The lock on that temporary is what tells RemoveStaleTemporaries that its writer is
// alive. WriteFileAtomic takes no lock on the target, so that is left to its caller.
std::string ErrnoText(int err) { return std::strerror(err); }

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// Inode numbers repeat across file systems, hence the device as well. A freed number can be
// reused, so the answer is reliable only while one of the two files is held open.
bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// F_OFD_SETLK with a bounded wait. Polling keeps the wait bounded without
// signals; profile writes are short, so the steps stay small.
bool TakeLock(int fd, LockKind kind, std::chrono::milliseconds timeout, int& err) {
    // The braces also zero l_pid, which the kernel requires for this kind of lock. Start 0 with
    // length 0 covers the whole file, however far it grows.
    struct flock fl {};
    fl.l_type = kind == LockKind::Shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) {
            err = errno;
            return false;
        }
        // The clock is read after a failed try, so a timeout of 0 still makes one attempt. Running
        // out of time is reported as EAGAIN, which callers use to tell a busy lock from a real
        // error.
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            err = EAGAIN;
            return false;
        }
        // Pauses go 1, 2, 4, 8, 16, 32, 64 ms and then stay at 64, each cut short at the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

// Needed where the descriptor lives on after the lock should end, since the lock belongs to the
// open file and not to a scope.
void ReleaseLock(int fd) {
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    ::fcntl(fd, F_OFD_SETLK, &fl);
}

bool WriteFully(int fd, std::span<const std::uint8_t> data, int& err) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than offered, so the loop goes on from what was accepted.
        // Empty data makes no call at all and succeeds.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "a.txt" gives ".", "/a.txt" gives "/" and "/x/y/a.txt" gives "/x/y".
std::string DirectoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A path that ends in a slash gives an empty name, which WriteFileAtomic refuses.
std::string BaseOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves tmp to path without ever replacing an existing path.
int RenameNoReplace(const std::string& tmp, const std::string& path) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Any other error is final, EEXIST among them. In the fallback link makes path a second name
    // of the same inode, so the unlink after it removes just the temporary name and the data
    // stays.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: link() fails on an existing target too.
    if (::link(tmp.c_str(), path.c_str()) != 0) return errno;
    ::unlink(tmp.c_str());
    return 0;
}

// A writer's temporary file: "." + base + "." + eight hex digits + ".tmp".
// Each is locked by its writer while it exists, so one that nobody holds is
// the leftover of a writer that was killed.
std::string TemporaryName(const std::string& base, std::uint32_t suffix) {
    char hex[16];
    // The zero padding fixes the length that IsTemporaryOf relies on: base "a.ini" and suffix 0x2f
    // give ".a.ini.0000002f.tmp".
    std::snprintf(hex, sizeof hex, "%08x", suffix);
    return "." + base + "." + hex + ".tmp";
}

bool IsTemporaryOf(std::string_view name, const std::string& base) {
    constexpr std::string_view tail = ".tmp";
    // The length is tested first, which keeps the later indexes in range. It also separates
    // similar names: for base "a" it wants 15 characters, so ".a.b.0000002f.tmp" with 17, a
    // temporary of "a.b", is left alone.
    if (name.size() != 1 + base.size() + 1 + 8 + tail.size() || name[0] != '.' ||
        name.substr(1, base.size()) != base || name[1 + base.size()] != '.' || !name.ends_with(tail))
        return false;
    const std::string_view hex = name.substr(2 + base.size(), 8);
    return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string InDirectory(const std::string& path, const std::string& dir, const std::string& name) {
    // A path without a slash keeps its temporary a bare name too, relative to the current
    // directory.
    return path.find('/') == std::string::npos ? name : JoinPath(dir, name);
}

// Removes the temporaries of `path` that no live writer holds. A file is
// removed only while we hold its lock and the name still shows that inode.
void RemoveStaleTemporaries(const std::string& path, const std::string& dir, const std::string& base) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    // Cleaning up is best effort: a directory that cannot be listed does not stop the write.
    if (!d) return;
    while (const dirent* e = ::readdir(d.get())) {
        if (!IsTemporaryOf(e->d_name, base)) continue;
        const std::string tmp = InDirectory(path, dir, e->d_name);
        // Read-write access is required for the exclusive lock. The other flags keep a symbolic
        // link from being followed and a FIFO or terminal of that name from causing side effects
        // before the file type is checked.
        UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st {}, now {};
        int err = 0;
        // With no waiting time, a lock held elsewhere means a live writer and the file is skipped.
        if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            !TakeLock(fd.Get(), LockKind::Exclusive, std::chrono::milliseconds(0), err))
            continue;
        // Between open and lock the writer may have finished its rename, or the name may have
        // passed to another file. The open descriptor keeps the inode number from being reused
        // during the comparison.
        if (::lstat(tmp.c_str(), &now) == 0 && SameInode(now, st)) ::unlink(tmp.c_str());
    }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    // On self-assignment Reset would close the descriptor that is about to be taken over.
    if (this != &o) {
        Reset();
        fd_ = o.Release();
    }
    return *this;
}

void UniqueFd::Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a later Reset or the destructor from closing an unrelated file
    // that has since received it.
    fd_ = -1;
}

UniqueFd LockedFile::Unlock() {
    // The lock would otherwise travel with the descriptor to its new owner.
    if (fd_.Valid()) ReleaseLock(fd_.Get());
    return std::move(fd_);
}

OpenResult OpenLocked(const std::string& path, LockKind kind, std::chrono::milliseconds timeout,
                      LockedFile& out, std::string& error) {
    // A read lock needs a descriptor open for reading, a write lock one open for writing. There is
    // no O_CREAT, so a missing file is reported and not made.
    const int flags = (kind == LockKind::Shared ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NOCTTY;
    // Each retry means another writer replaced the file meanwhile; a bound
    // keeps a pathological stream of writers from holding us forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Declared inside the loop so that each retry closes the old file and drops its lock.
        UniqueFd fd(::open(path.c_str(), flags));
        if (!fd.Valid()) {
            int err = errno;
            if (err == EINTR) continue;
            error = "cannot open " + Quote(path) + ": " + ErrnoText(err);
            return err == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
        }
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            error = "cannot examine " + Quote(path) + ": " + ErrnoText(errno);
            return OpenResult::Failed;
        }
        if (!S_ISREG(st.st_mode)) {
            error = Quote(path) + " is not a regular file";
            return OpenResult::Failed;
        }
        int err = 0;
        if (!TakeLock(fd.Get(), kind, timeout, err)) {
            if (err == EAGAIN)
                error = Quote(path) + " is locked by another program (waited " +
                        std::to_string(timeout.count()) + " ms)";
            else
                error = "cannot lock " + Quote(path) + ": " + ErrnoText(err);
            return OpenResult::Failed;
        }
        struct stat now {};
        // The previous holder may have renamed a new file over path while we waited, which leaves
        // us a lock on an inode that nobody else will open by this name.
        if (::stat(path.c_str(), &now) != 0) {
            if (errno == ENOENT) continue;  // renamed away while we waited; look again
            error = "cannot examine " + Quote(path) + ": " + ErrnoText(errno);
            return OpenResult::Failed;
        }
        if (!SameInode(now, st)) continue;
        // The first status dates from before the lock; size and times may have changed during the
        // wait, and the caller is given the state under the lock.
        if (::fstat(fd.Get(), &st) != 0) {
            error = "cannot examine " + Quote(path) + ": " + ErrnoText(errno);
            return OpenResult::Failed;
        }
        out.fd_ = std::move(fd);
        out.st_ = st;
        return OpenResult::Ok;
    }
    error = Quote(path) + " keeps being replaced; giving up";
    return OpenResult::Failed;
}

bool ReadAll(int fd, std::vector<std::uint8_t>& out, std::string& error, std::uint64_t maxSize) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = "cannot examine file: " + ErrnoText(errno);
        return false;
    }
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize) {
        error = "file is too large (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    // Collected apart from out, which stays unchanged on failure.
    std::vector<std::uint8_t> buf;
    buf.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[65536];
    off_t pos = 0;
    for (;;) {
        // Reading by explicit position starts at 0 wherever the descriptor's own offset stands,
        // and leaves that offset alone.
        ssize_t n = ::pread(fd, chunk, sizeof chunk, pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = "cannot read file: " + ErrnoText(errno);
            return false;
        }
        if (n == 0) break;
        // The size from fstat is just a starting estimate: the file can grow while it is read, so
        // the limit is applied again to the bytes received.
        if (buf.size() + static_cast<std::size_t>(n) > maxSize) {
            error = "file is too large";
            return false;
        }
        buf.insert(buf.end(), chunk, chunk + n);
        pos += n;
    }
    out = std::move(buf);
    return true;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out, std::string& error,
                   std::chrono::milliseconds timeout) {
    LockedFile f;
    // f keeps the shared lock until the function returns, so it covers the whole read.
    if (OpenLocked(path, LockKind::Shared, timeout, f, error) != OpenResult::Ok) return false;
    if (!ReadAll(f.Fd(), out, error)) {
        error = "cannot read " + Quote(path) + ": " + error;
        return false;
    }
    return true;
}

bool WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data,
                     const AtomicWriteOptions& options, std::string& error, UniqueFd* written) {
    const std::string dir = DirectoryOf(path);
    const std::string base = BaseOf(path);
    if (base.empty() || base == "." || base == "..") {
        error = "not a file name: " + Quote(path);
        return false;
    }

    struct stat old {};
    bool replacing = false;
    // With createNew nothing is looked up here; the rename decides in one step, where a check now
    // could be outdated by then.
    if (!options.createNew) {
        if (::stat(path.c_str(), &old) == 0) {
            if (!S_ISREG(old.st_mode)) {
                error = Quote(path) + " is not a regular file";
                return false;
            }
            replacing = true;
        } else if (errno != ENOENT) {
            error = "cannot examine " + Quote(path) + ": " + ErrnoText(errno);
            return false;
        }
    }

    RemoveStaleTemporaries(path, dir, base);

    UniqueFd fd;
    std::string tmp;
    // The mask keeps the permission, set-ID and sticky bits and drops the file type: 0100644
    // becomes 0644.
    const mode_t mode = replacing ? (old.st_mode & 07777) : options.mode;
    for (int attempt = 0; attempt < 100 && !fd.Valid(); ++attempt) {
        tmp = InDirectory(path, dir, TemporaryName(base, RandomU32()));
        // A replacement starts private and gets the old file's mode below; a
        // new file gets `mode` less the umask, as open() gives it.
        fd = UniqueFd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             replacing ? 0600 : options.mode));
        if (!fd.Valid()) {
            // O_EXCL never opens an existing file, so a name already taken just costs another
            // random suffix.
            if (errno == EEXIST) continue;
            error = "cannot create a temporary file in " + Quote(dir) + ": " + ErrnoText(errno);
            return false;
        }
        // Held until the rename, which marks the file as a live writer's. Another
        // writer's clean-up may have taken it between create and lock: then the
        // lock fails or the name is gone, and a new name is tried.
        int err = 0;
        struct stat mine {}, there {};
        if (!TakeLock(fd.Get(), LockKind::Exclusive, std::chrono::milliseconds(0), err)) {
            fd.Reset();
            // A busy lock means that another writer's clean-up holds the file and is about to
            // remove it, so the unlink is left to it.
            if (err == EAGAIN) continue;
            ::unlink(tmp.c_str());
            error = "cannot lock a temporary file in " + Quote(dir) + ": " + ErrnoText(err);
            return false;
        }
        // The lock can also succeed on a file whose name is already gone. Resetting fd then sends
        // the loop round again.
        if (::fstat(fd.Get(), &mine) != 0 || ::lstat(tmp.c_str(), &there) != 0 || !SameInode(mine, there))
            fd.Reset();
    }
    if (!fd.Valid()) {
        error = "cannot create a temporary file in " + Quote(dir);
        return false;
    }

    auto fail = [&](const std::string& what, int err) {
        ::unlink(tmp.c_str());
        error = what + ": " + ErrnoText(err);
        return false;
    };

    int err = 0;
    if (replacing) {
        // Only root may give a file away; anyone else keeps their own ownership.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(fd.Get(), old.st_uid, old.st_gid) != 0 && errno != EPERM)
            return fail("cannot give the new " + Quote(path) + " its owner", errno);
        // Set after the owner, because changing the owner can clear the set-ID bits.
        if (::fchmod(fd.Get(), mode) != 0) return fail("cannot give the new " + Quote(path) + " its mode", errno);
    }
    if (!WriteFully(fd.Get(), data, err)) return fail("cannot write " + Quote(path), err);
    // The data has to reach the disk before the name does; otherwise a crash after the rename
    // could leave path with empty or partial contents.
    if (::fsync(fd.Get()) != 0) return fail("cannot sync " + Quote(path), errno);

    if (options.createNew) {
        err = RenameNoReplace(tmp, path);
        if (err == EEXIST) {
            ::unlink(tmp.c_str());
            error = Quote(path) + " already exists";
            return false;
        }
        if (err != 0) return fail("cannot create " + Quote(path), err);
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
        return fail("cannot replace " + Quote(path), errno);
    }

    // Renamed: no clean-up can find it any more, and the new file must not stay locked.
    ReleaseLock(fd.Get());

    // The rename is a change to the directory, which needs its own sync to survive a crash.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd.Valid() || ::fsync(dfd.Get()) != 0) {
        error = "wrote " + Quote(path) + " but cannot sync its directory: " + ErrnoText(errno);
        return false;
    }
    // The descriptor is unlocked and its offset stands at the end of the data; ReadAll still reads
    // it from the start.
    if (written) *written = std::move(fd);
    return true;
}

}  // namespace platform
