// Moves that never replace an existing target, with a verified copy across
// file systems.
#include "Moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Owns one descriptor and closes it when the scope ends, so the early returns below need no close
// of their own. A negative number stands for a failed open and is not closed.
class Fd {
public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Close now and report the error, which for a written file matters.
    bool Close() noexcept {
        const int f = fd_;
        // Forgetting the number first keeps the destructor from closing it again, when the same
        // number may already belong to another open file.
        fd_ = -1;
        return f < 0 || ::close(f) == 0;
    }

private:
    int fd_;
};

// Returns false in each case, so a caller can report and leave in one statement; a null err just
// drops the text.
bool Fail(std::string* err, const std::string& what, int e) {
    if (err) *err = what + ": " + std::strerror(e);
    return false;
}

// Examples: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A file's name lives in its directory, so syncing the file alone does not make a new name survive
// a crash.
bool SyncDir(const std::string& dir) {
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return d.get() >= 0 && ::fsync(d.get()) == 0;
}

// Gathers short reads until n bytes or the end of the file. On success, got < n means the end was
// reached.
bool ReadFull(int fd, std::uint8_t* buf, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteFull(int fd, const std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Copies a regular file into a new file `to`; leaves nothing at `to` on failure.
bool CopyRegular(const std::string& from, const std::string& to, std::string* err) {
    // O_NOFOLLOW refuses a symbolic link that took the file's place after the caller's lstat.
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG test
    // then turns away.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) return Fail(err, "cannot open " + from, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Fail(err, "cannot examine " + from, errno);
    if (!S_ISREG(st.st_mode)) return Fail(err, from + " is not a regular file", EINVAL);
    // O_EXCL makes the no-replace rule atomic: an existing target, even a dangling link, fails
    // here. This error must not go through undo, which would delete a file this call did not
    // create.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) return Fail(err, "cannot create " + to, errno);

    // Only for use once this call has created `to`. Closing twice is harmless, because Close
    // forgets the number.
    auto undo = [&](const std::string& what, int e) {
        out.Close();
        ::unlink(to.c_str());
        return Fail(err, what, e);
    };

    std::vector<std::uint8_t> buf(1 << 16), back(1 << 16);
    std::uint64_t copied = 0;
    for (;;) {
        std::size_t got = 0;
        if (!ReadFull(in.get(), buf.data(), buf.size(), got)) return undo("cannot read " + from, errno);
        if (got == 0) break;
        if (!WriteFull(out.get(), buf.data(), got)) return undo("cannot write " + to, errno);
        copied += got;
    }
    // The permission bits of the new file were cut by the umask; restore them.
    ::fchmod(out.get(), st.st_mode & 07777);
    // The times are set after the last write, since a write would move the modification time
    // again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    if (::fsync(out.get()) != 0) return undo("cannot sync " + to, errno);
    // Some file systems report a failed write only at close, so this result counts as much as that
    // of fsync.
    if (!out.Close()) return undo("cannot close " + to, errno);
    if (!SyncDir(ParentOf(to))) return undo("cannot sync the directory of " + to, errno);

    // Check the copy against the source before the caller may delete it.
    Fd chk(::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (chk.get() < 0) return undo("cannot reopen " + to, errno);
    // The source is read again through the descriptor opened at the start, so the check covers the
    // same file even if its name now leads elsewhere.
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return undo("cannot rewind " + from, errno);
    std::uint64_t checked = 0;
    for (;;) {
        std::size_t a = 0, b = 0;
        if (!ReadFull(in.get(), buf.data(), buf.size(), a) || !ReadFull(chk.get(), back.data(), back.size(), b))
            return undo("cannot read back " + to, errno);
        // ReadFull cuts both files into equal chunks, so a != b means different lengths. A file of
        // 100000 bytes is compared as 65536, then 34464, and the final 0 ends the loop.
        if (a != b || std::memcmp(buf.data(), back.data(), a) != 0)
            return undo("the copy " + to + " differs from " + from, EIO);
        if (a == 0) break;
        checked += a;
    }
    // Catches a source that grew or shrank after fstat.
    if (checked != copied || checked != static_cast<std::uint64_t>(st.st_size))
        return undo("the copy " + to + " has the wrong size", EIO);
    return true;
}

bool CopySymlink(const std::string& from, const std::string& to, std::string* err) {
    std::vector<char> target(4096);
    for (;;) {
        const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
        if (n < 0) return Fail(err, "cannot read link " + from, errno);
        // readlink cuts a long target without an error, so a result that fills the buffer may be
        // incomplete. The buffer then doubles, 4096 to 8192 and so on, and the link is read again.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    const std::string t(target.begin(), target.end());
    if (::symlink(t.c_str(), to.c_str()) != 0) return Fail(err, "cannot create link " + to, errno);
    if (!SyncDir(ParentOf(to))) {
        // Kept before unlink, which may overwrite errno.
        const int e = errno;
        ::unlink(to.c_str());
        return Fail(err, "cannot sync the directory of " + to, e);
    }
    return true;
}

// renameat2 with RENAME_NOREPLACE; -1/errno as the system call.
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#else
    // Without the header's macro the system call is made directly; it also gives -1 and errno, so
    // MoveNoReplace treats both forms alike.
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u));
#endif
}

}  // namespace

// Uses lstat so that a symbolic link is copied as a link and not followed to its target.
bool CopyNoReplace(const std::string& from, const std::string& to, std::string* err) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(err, "cannot examine " + from, errno);
    if (S_ISLNK(st.st_mode)) return CopySymlink(from, to, err);
    if (!S_ISREG(st.st_mode)) return Fail(err, from + " is not a regular file", EINVAL);
    return CopyRegular(from, to, err);
}

// Tries three ways in order: a rename that refuses to replace, a hard link followed by unlink, and
// a checked copy. Only EXDEV leads on to the copy; an existing target ends the move.
bool MoveNoReplace(const std::string& from, const std::string& to, std::string* err) {
    if (RenameNoReplace(from, to) == 0) return true;
    const int e = errno;
    if (e == EINVAL || e == ENOSYS) {
        // The file system cannot refuse a replacement in rename itself. For
        // anything but a directory a hard link is an atomic no-replace step.
        struct stat st {};
        if (::lstat(from.c_str(), &st) != 0) return Fail(err, "cannot examine " + from, errno);
        if (S_ISDIR(st.st_mode))
            return Fail(err, "cannot move directory " + from + " without risk of replacing " + to, e);
        if (::link(from.c_str(), to.c_str()) != 0) {
            // EXDEV leaves this block and goes on to the copy below.
            if (errno != EXDEV) return Fail(err, "cannot move " + from + " to " + to, errno);
        } else {
            if (::unlink(from.c_str()) == 0) return true;
            // Both names lead to the same file at this point, so taking the new one away again
            // loses no data.
            const int ue = errno;
            ::unlink(to.c_str());
            return Fail(err, "cannot remove " + from, ue);
        }
    } else if (e != EXDEV) {
        return Fail(err, "cannot move " + from + " to " + to, e);
    }

    // Another file system: copy, sync, check, and only then delete the source.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return Fail(err, "cannot examine " + from, errno);
    if (S_ISDIR(st.st_mode))
        return Fail(err, "cannot move directory " + from + " to another file system as a whole", EXDEV);
    if (!CopyNoReplace(from, to, err)) return false;
    if (::unlink(from.c_str()) != 0) {
        const int ue = errno;
        ::unlink(to.c_str());  // the source stays; the move did not happen
        return Fail(err, "cannot remove " + from + " after copying it", ue);
    }
    // The result is not used: the copy is already synced, and a crash could at worst bring the old
    // name back beside it.
    SyncDir(ParentOf(from));
    return true;
}

}  // namespace platform
