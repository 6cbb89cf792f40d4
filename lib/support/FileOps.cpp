// File layer on POSIX descriptors, always with 64-bit positions.
#include "FileOps.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "Conversions.h"
#include "MyClock.h"
#include "Moves.h"
#include "Paths.h"
#include "WildCard.h"

namespace FileOps {

namespace {

// Existing names are found whatever the case of their last component.
std::string Resolve(std::string_view name) { return platform::ResolvePath(name); }

// Only one separator goes, and a name of one character stays whole, so "/" remains the root:
// "dir/" gives "dir", "dir//" gives "dir/".
std::string_view StripOneSeparator(std::string_view name) {
    if (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    return name;
}

// The original system let a program ask for 32 more handles whenever it ran out.
bool RaiseHandleLimit() {
    // Raises the soft limit only, and only while 32 more fit under the hard one: 1024 of 4096
    // becomes 1056, but 4090 would need 4122 and is refused. That refusal is what ends the retry
    // loop in OpenRetry.
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_cur + 32 > rl.rlim_max) return false;
    rl.rlim_cur += 32;
    return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

// Opens with close-on-exec set, so descriptors don't leak into programs started later. An
// interrupted call is repeated, running out of descriptors is retried after RaiseHandleLimit, and
// other errors end as NoSuchChannel.
int OpenRetry(const std::string& path, int flags, unsigned mode) {
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) return fd;
        if (errno == EINTR) continue;
        if (errno == EMFILE && RaiseHandleLimit()) continue;
        return NoSuchChannel;
    }
}

// write may accept fewer bytes than asked, so the loop goes on from where it stopped. On false,
// part of the data may already be in the file; with n = 0 it succeeds without a system call.
bool WriteAll(ChannelType cid, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        const ssize_t w = ::write(cid, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// One read that survives signals. The count may be shorter than n, 0 means end of file and a
// negative value an error; callers that need a full buffer must loop, as ReadRaw does.
ssize_t ReadSome(ChannelType cid, void* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(cid, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// statx following links; a dangling link is described as itself.
bool StatEntry(const std::string& path, struct statx& sx) {
    // The birth time is requested, but a file system may not supply it, so NextDirEntry checks
    // stx_mask before using it.
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(AT_FDCWD, path.c_str(), 0, mask, &sx) == 0) return true;
    return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) == 0;
}

void Pack(const struct statx_timestamp& ts, std::uint16_t& date, std::uint16_t& time) {
    MyClock::PackDateTime(MyClock::LocalDateTime(static_cast<std::time_t>(ts.tv_sec)), date, time);
}

// Device and inode together identify a file. stat follows links, so a link and its target count as
// the same file; if either name can't be examined the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string ExePath() {
    std::vector<char> buf(PATH_MAX);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        // readlink adds no terminator and cuts a long path without an error. A completely filled
        // buffer may therefore hold a cut path, and is doubled and read again.
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

// ---------------------------------------------------------------- channels

Channel& Channel::operator=(Channel&& o) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Channel::~Channel() {
    if (fd_ >= 0) ::close(fd_);
}

Channel OpenOldFile(std::string_view name, bool WillWrite, bool /*binary*/) {
    // Others' writing cannot be denied on Linux: locks there are advisory only.
    Channel c(OpenRetry(Resolve(name), WillWrite ? O_RDWR : O_RDONLY, 0));
    // Linux lets a directory be opened for reading, so the type is checked after the open.
    // Returning an empty Channel lets c close the descriptor on the way out.
    struct stat st {};
    if (c.valid() && (::fstat(c, &st) != 0 || S_ISDIR(st.st_mode))) return Channel();
    return c;
}

Channel OpenNewFile(std::string_view name, bool /*binary*/, unsigned mode) {
    // O_EXCL makes the existence test and the creation one step, so two programs can't both create
    // the file. Since Resolve ignores case in the last component, an existing "a.txt" also blocks
    // "A.TXT".
    return Channel(OpenRetry(Resolve(name), O_RDWR | O_CREAT | O_EXCL, mode));
}

Channel OpenNewFile1(std::string_view name, bool& duplicate, unsigned mode) {
    Channel c = OpenNewFile(name, true, mode);
    duplicate = !c.valid();
    return c;
}

Channel OpenNewHiddenFile(std::string_view name, bool& duplicate, unsigned mode) {
    return OpenNewFile1(name, duplicate, mode);
}

Channel OpenAtEnd(std::string_view name, unsigned mode) {
    Channel c(OpenRetry(Resolve(name), O_WRONLY | O_CREAT, mode));
    // The position is set once, without O_APPEND, so a later SetPosition still decides where
    // writes go. A target that can't seek, such as a pipe, counts as a failed open.
    if (c.valid() && ::lseek(c, 0, SEEK_END) < 0) return Channel();
    return c;
}

Channel OpenGeneral(std::string_view name, bool read, bool write, bool append, bool create, bool trunc,
                    unsigned mode) {
    int flags = (read && write) ? O_RDWR : (write ? O_WRONLY : O_RDONLY);
    if (trunc) flags |= O_TRUNC;
    // With read set, a missing file isn't created even if create or trunc is given: write and
    // create yield O_WRONLY | O_CREAT, while read, write and create yield plain O_RDWR.
    if ((create || trunc) && !read) flags |= O_CREAT;
    Channel c(OpenRetry(Resolve(name), flags, mode));
    // The position stays at 0 even with append; a caller that wants to add to the file must seek
    // to the end itself.
    if (c.valid() && append) ::posix_fadvise(c, 0, 0, POSIX_FADV_SEQUENTIAL);
    return c;
}

// Assigning an empty Channel closes the old descriptor and stores NoSuchChannel, so a second call
// does nothing.
void CloseFile(Channel& cid) { cid = Channel(); }

bool Flush(ChannelType cid) { return ::fsync(cid) == 0; }

// ---------------------------------------------------------------- reading

std::size_t ReadRaw(ChannelType cid, std::span<std::uint8_t> buffer) {
    // Pipes and terminals may deliver data in pieces, so reading goes on until the buffer is full.
    // An error after some bytes looks like an early end: the count so far is returned.
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t r = ReadSome(cid, buffer.data() + got, buffer.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

void ReadLine(ChannelType cid, std::string& line, std::size_t capacity) {
    line.clear();
    // Reading ahead is safe on a seekable file: what follows the line is given
    // back by moving the position, so other reads see the file as if read byte
    // by byte. Pipes and terminals are read one byte at a time.
    const bool seekable = ::lseek(cid, 0, SEEK_CUR) >= 0;
    char buf[4096];
    bool any = false;
    for (;;) {
        const ssize_t n = ReadSome(cid, buf, seekable ? sizeof buf : 1);
        if (n <= 0) break;
        // Tells an empty line from the end of the file: a lone LF returns an empty line, while no
        // bytes at all give CtrlZ. A last line without LF is returned as it is.
        any = true;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                // Gives back what was read after the LF. With 4096 bytes read and the LF at index
                // 9, the position moves back 4086 bytes, to the byte right after the LF.
                if (i + 1 < n) ::lseek(cid, -(static_cast<off_t>(n - i - 1)), SEEK_CUR);
                return;
            }
            // A CR is dropped wherever it stands in the line, not just before the LF. Once the
            // line is full, the loop still consumes bytes up to the LF, so the next call starts on
            // a new line.
            if (c != '\r' && line.size() < capacity) line += c;
        }
    }
    if (!any) line.assign(1, CtrlZ);
}

void ReadKbdLine(bool MaskIt, std::string& line) {
    line.clear();
    const int in = STDIN_FILENO;
    struct termios saved {};
    // When input is redirected, there are no terminal settings to change or restore; the line is
    // then read and echoed in the same way.
    const bool tty = ::isatty(in) && ::tcgetattr(in, &saved) == 0;
    if (tty) {
        struct termios raw = saved;
        // Without ICANON each key arrives at once instead of after Enter, and without ECHO the
        // terminal doesn't show it a second time beside the echo written below.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // VMIN 1 with VTIME 0 makes read wait, without a time limit, until one byte is there.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ::tcsetattr(in, TCSANOW, &raw);  // keys typed ahead belong to this line
    }
    std::size_t echoed = 0;
    for (;;) {
        char c;
        if (ReadSome(in, &c, 1) != 1) break;
        if (c == '\r' || c == '\n') break;
        line += c;
        // Control characters are not echoed as such: they would move the cursor.
        const unsigned char u = static_cast<unsigned char>(c);
        const char shown = MaskIt ? '*' : ((u < 0x20 || u == 0x7F) ? '?' : c);
        WriteAll(STDOUT_FILENO, &shown, 1);
        // Counts shown characters for the padding below: after 5 masked keys 10 more stars follow,
        // so the display doesn't reveal the length of an entry shorter than 15.
        ++echoed;
    }
    if (MaskIt)
        for (; echoed < 15; ++echoed) WriteAll(STDOUT_FILENO, "*", 1);
    WriteAll(STDOUT_FILENO, "\n", 1);
    // Both ways out of the key loop, end of line and end of input, pass here, so the terminal gets
    // its old settings back. A new early return above would leave it without echo.
    if (tty) ::tcsetattr(in, TCSANOW, &saved);
}

// ---------------------------------------------------------------- writing

bool WriteRaw(ChannelType cid, std::span<const std::uint8_t> data) { return WriteAll(cid, data.data(), data.size()); }

bool FWriteChar(ChannelType cid, char ch) { return WriteAll(cid, &ch, 1); }

bool FWriteString(ChannelType cid, std::string_view str) {
    // A text ends at its first NUL.
    const auto nul = str.find('\0');
    // "ab", NUL, "cd" writes only "ab". Data that may contain NUL bytes has to go through
    // WriteRaw.
    if (nul != std::string_view::npos) str = str.substr(0, nul);
    return WriteAll(cid, str.data(), str.size());
}

bool FWriteLn(ChannelType cid) { return WriteAll(cid, "\n", 1); }

bool FWriteHexByte(ChannelType cid, std::uint8_t b) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high half comes first: 0x3F is written as "3F".
    const char s[2] = {kHex[b >> 4], kHex[b & 0xF]};
    return WriteAll(cid, s, 2);
}

bool FWriteCard(ChannelType cid, std::uint32_t N, unsigned width) {
    return FWriteString(cid, Conversions::CardinalToString(N, width));
}

bool FWriteCard64(ChannelType cid, CARD64LE N, unsigned width) {
    return FWriteString(cid, Conversions::Card64ToStringLE(N, width));
}

bool FWriteZCard(ChannelType cid, std::uint32_t N, unsigned width) {
    std::string s = Conversions::CardinalToString(N, width);
    // Turns the leading blanks of the right-justified number into zeros and stops at the first
    // digit: 42 in width 5 goes from "   42" to "00042".
    for (char& c : s) {
        if (c != ' ') break;
        c = '0';
    }
    return FWriteString(cid, s);
}

bool FWriteLJCard(ChannelType cid, std::uint32_t N) { return FWriteString(cid, Conversions::CardinalToStringLJ(N)); }

bool FWriteLJCard64(ChannelType cid, CARD64LE N) { return FWriteString(cid, std::to_string(Arith64::ToU64(N))); }

bool FWriteLJString(ChannelType cid, std::string_view str) {
    const auto first = str.find_first_not_of(' ');
    // Only blanks are skipped, not tabs. A text of nothing but blanks writes nothing and still
    // succeeds.
    return FWriteString(cid, first == std::string_view::npos ? std::string_view() : str.substr(first));
}

// ---------------------------------------------------------------- positions

FilePos CurrentPosition(ChannelType cid) {
    const off_t p = ::lseek(cid, 0, SEEK_CUR);
    return Arith64::FromU64(p < 0 ? 0 : static_cast<std::uint64_t>(p));
}

FilePos StartPosition(ChannelType /*cid*/) { return FilePos{}; }

FilePos EndPosition(ChannelType cid) {
    struct stat st {};
    if (::fstat(cid, &st) != 0) return FilePos{};
    return Arith64::FromU64(static_cast<std::uint64_t>(st.st_size));
}

bool SetPosition(ChannelType cid, FilePos position) {
    const std::uint64_t p = Arith64::ToU64(position);
    // off_t is signed, so a larger value would turn negative in the cast; it is refused before the
    // seek. A position beyond the end of the file is accepted.
    if (p > static_cast<std::uint64_t>(INT64_MAX)) return false;
    return ::lseek(cid, static_cast<off_t>(p), SEEK_SET) >= 0;
}

FilePos GetFileSize(std::string_view name) {
    DirectoryEntry D;
    // Works through a directory scan for files only, hidden ones included, so name may hold
    // wildcards and the first match counts. A directory gives 0.
    if (!FirstDirEntry(name, false, false, true, D)) return FilePos{};
    const FilePos size = D.size;
    DirSearchDone(D);
    return size;
}

bool SetFileSize(ChannelType cid, FilePos size) {
    const std::uint64_t s = Arith64::ToU64(size);
    if (s > static_cast<std::uint64_t>(INT64_MAX)) return false;
    // Growing the file fills the new part with zero bytes. The current position doesn't move, even
    // if it ends up beyond a shortened end.
    return ::ftruncate(cid, static_cast<off_t>(s)) == 0;
}

// ---------------------------------------------------------------- files and directories

bool Exists(std::string_view name) {
    struct stat st {};
    // stat follows links, so a dangling link doesn't exist here, whereas FileExists, which scans
    // the directory, does report it.
    return ::stat(Resolve(StripOneSeparator(name)).c_str(), &st) == 0;
}

bool FileExists(std::string_view mask, bool& IsDirectory) {
    IsDirectory = false;
    DirectoryEntry D;
    if (!FirstDirEntry(mask, true, false, true, D)) return false;
    IsDirectory = D.attr.directory;
    DirSearchDone(D);
    return true;
}

bool CreateFile(std::string_view name, unsigned mode) {
    const std::string path = Resolve(name);
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link is removed and its target stays
    // untouched. A directory is left alone, and the exclusive open below then fails on it.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    const int fd = OpenRetry(path, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CreateDir(std::string_view name) {
    const std::string path = Resolve(StripOneSeparator(name));
    struct stat st {};
    // A directory that is already there counts as success, which lets MoveDirectory merge into it;
    // a file of that name is a failure. Parent directories aren't created.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    return ::mkdir(path.c_str(), 0777) == 0;
}

bool DeleteFile(std::string_view name) { return ::unlink(Resolve(name).c_str()) == 0; }

// rmdir removes only an empty directory, so contents are never deleted along with it.
bool DeleteDir(std::string_view name) { return ::rmdir(Resolve(StripOneSeparator(name)).c_str()) == 0; }

bool CopyFile(std::string_view src, std::string_view dst) {
    std::string from = Resolve(src);
    // A link is copied as the file it names, as the original copy did.
    struct stat st {};
    if (::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // realpath returns allocated memory that must be freed once copied into from. It gives
        // null for a dangling link, so copying one fails.
        char* real = ::realpath(from.c_str(), nullptr);
        if (real == nullptr) return false;
        from = real;
        ::free(real);
    }
    return platform::CopyNoReplace(from, Resolve(dst));
}

bool AppendFile(std::string_view src, std::string_view dst) {
    const std::string from = Resolve(src), to = Resolve(dst);
    Channel in(OpenRetry(from, O_RDONLY, 0));
    struct stat st {};
    if (!in.valid() || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A newly created target takes over the permission bits of the source, less the umask; an
    // existing one keeps its own. O_APPEND puts each write at the current end of the file.
    Channel out(OpenRetry(to, O_WRONLY | O_APPEND | O_CREAT, st.st_mode & 07777));
    if (!out.valid()) return false;
    struct stat so {};
    // Appending a file to itself would never reach its end.
    if (::fstat(out, &so) != 0 || (so.st_dev == st.st_dev && so.st_ino == st.st_ino)) return false;
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        const ssize_t r = ReadSome(in, buf.data(), buf.size());
        if (r < 0) return false;
        if (r == 0) break;
        if (!WriteAll(out, buf.data(), static_cast<std::size_t>(r))) return false;
    }
    // Closing by hand lets a write error that shows up only at close reach the caller. release()
    // gives up ownership first, so the destructor doesn't close the same number again.
    return ::close(out.release()) == 0;
}

bool MoveFile(std::string_view oldname, std::string_view newname) {
    const std::string from = Resolve(oldname);
    std::string to = Resolve(newname);
    // A change of case only: the "existing" target is the source itself.
    if (to != newname && SameFile(from, to)) to = std::string(newname);
    return platform::MoveNoReplace(from, to);
}

bool MoveDirectory(std::string_view srcdir, std::string_view dstdir) {
    const std::string src = Resolve(StripOneSeparator(srcdir));
    const std::string dst(StripOneSeparator(dstdir));
    // Must be read before CreateDir: it decides whether a refusal below may remove the target
    // directory. The target is created first because realpath needs an existing path.
    const bool existed = Exists(dst);
    if (!CreateDir(dst)) return false;
    const std::string dstPath = Resolve(dst);
    {
        // Moving a directory into itself would recurse without end.
        char* s = ::realpath(src.c_str(), nullptr);
        char* d = ::realpath(dstPath.c_str(), nullptr);
        const std::string rs = s ? s : "", rd = d ? d : "";
        ::free(s);
        ::free(d);
        // The added "/" limits the prefix test to whole components: "/a/b/c" lies inside "/a/b",
        // but "/a/bc" doesn't. An unresolved path is refused as well.
        if (rs.empty() || rd.empty() || rd == rs || rd.rfind(rs + "/", 0) == 0) {
            if (!existed) ::rmdir(dstPath.c_str());
            return false;
        }
    }

    // Names are gathered first so that moving entries never disturbs the scan.
    auto collect = [&](bool dirs) {
        std::vector<std::string> names;
        DirectoryEntry D;
        for (bool ok = FirstDirEntry(platform::JoinPath(src, "*"), false, dirs, true, D); ok; ok = NextDirEntry(D))
            if (D.name != "." && D.name != "..") names.push_back(D.name);
        DirSearchDone(D);
        return names;
    };

    bool failed = false;
    for (const std::string& n : collect(false)) {
        // Stops at the first entry that can't be moved, for example because its name is taken in
        // the target. Entries moved before that stay in the target.
        if (!platform::MoveNoReplace(platform::JoinPath(src, n), platform::JoinPath(dstPath, n))) {
            failed = true;
            break;
        }
    }
    // Hidden subdirectories are moved too: leaving them behind would keep the
    // source directory and part of its contents while reporting success.
    if (!failed) {
        for (const std::string& n : collect(true)) {
            const std::string from = platform::JoinPath(src, n), to = platform::JoinPath(dstPath, n);
            struct stat st {};
            // The scan reports a link to a directory as a directory. Such a link is moved as a
            // link; recursing into it would empty the directory it points to.
            const bool link = ::lstat(from.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
            if (!(link ? platform::MoveNoReplace(from, to) : MoveDirectory(from, to))) {
                failed = true;
                break;
            }
        }
    }
    ::rmdir(src.c_str());
    // The result tells whether the entries were moved, not whether rmdir succeeded. After a
    // failure rmdir can't remove a source that still holds entries.
    return !failed;
}

std::string MakeSubName(std::string_view dir, std::string_view name) { return platform::JoinPath(dir, name); }

void HideFile(std::string_view /*name*/, bool /*HideIt*/) {}

bool GetTimeStamp(std::string_view file, std::string& TS) {
    struct stat st {};
    if (::stat(Resolve(file).c_str(), &st) != 0) {
        TS.clear();
        return false;
    }
    TS = MyClock::FormatDateTime(MyClock::LocalDateTime(st.st_mtime), "yyyy-mm-dd-HHMMSS", false);
    return true;
}

std::uint32_t FreeSpace(std::string_view path) {
    struct statvfs sv {};
    const std::string p = path.empty() ? std::string(".") : std::string(path);
    if (::statvfs(p.c_str(), &sv) != 0) return 0;
    // The product is formed in 128 bits so that it can't overflow: 1,000,000 blocks of 4096 bytes
    // give 4,000,000 KiB. From 4 TiB upwards the result stays at 0xFFFFFFFF.
    const unsigned __int128 kib = static_cast<unsigned __int128>(sv.f_bavail) * sv.f_frsize / 1024;
    return kib > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(kib);
}

// ---------------------------------------------------------------- directory scans

void DirCloser::operator()(DIR* d) const noexcept { ::closedir(d); }

bool FirstDirEntry(std::string_view mask, bool Either, bool Subdirectory, bool AllowHidden, DirectoryEntry& D) {
    // Ends a scan still open in D, so one entry can be used for several searches in turn.
    DirSearchDone(D);
    const auto slash = mask.rfind('/');
    if (slash == std::string_view::npos) {
        D.dirPath.clear();
        D.pattern = std::string(mask);
    } else {
        D.dirPath = std::string(mask.substr(0, slash == 0 ? 1 : slash));
        D.pattern = std::string(mask.substr(slash + 1));
    }
    D.either = Either;
    D.subdirectory = Subdirectory;
    D.allowHidden = AllowHidden;
    D.dirHandle.reset(::opendir(D.dirPath.empty() ? "." : D.dirPath.c_str()));
    if (!D.dirHandle) return false;
    return NextDirEntry(D);
}

bool NextDirEntry(DirectoryEntry& D) {
    if (!D.dirHandle) return false;
    while (dirent* e = ::readdir(D.dirHandle.get())) {
        const std::string_view n(e->d_name);
        const bool hidden = !n.empty() && n[0] == '.';
        if (hidden && !D.allowHidden) continue;
        if (!WildCard::WildMatch(n, D.pattern)) continue;
        struct statx sx {};
        // An entry may vanish between readdir and this call; it is skipped and the scan goes on.
        // The name tests come first and spare a system call for entries that don't match.
        if (!StatEntry(platform::JoinPath(D.dirPath, n), sx)) continue;
        const bool dir = S_ISDIR(sx.stx_mode);
        if (!D.either && dir != D.subdirectory) continue;

        D.attr = FileAttr{};
        D.attr.readonly = (sx.stx_mode & S_IWUSR) == 0;
        D.attr.hidden = hidden;
        D.attr.directory = dir;
        Pack(sx.stx_mtime, D.datePkd, D.timePkd);
        Pack(sx.stx_atime, D.dateAcc, D.timeAcc);
        // Falls back to the last write when the file system reported no birth time.
        Pack((sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime, D.dateCre, D.timeCre);
        D.size = Arith64::FromU64(sx.stx_size);
        D.easize = 0;
        D.name = std::string(n);
        return true;
    }
    // Closing here makes further calls return false at once. The other fields still describe the
    // last match.
    D.dirHandle.reset();
    return false;
}

// May be called repeatedly or after the scan has ended. Only the handle goes; name, size and
// attributes remain readable.
void DirSearchDone(DirectoryEntry& D) { D.dirHandle.reset(); }

// ---------------------------------------------------------------- program location

std::string GetProgName() {
    std::string p = ExePath();
    const auto slash = p.rfind('/');
    if (slash != std::string::npos) p.erase(0, slash + 1);
    const auto dot = p.rfind('.');
    // "/usr/bin/tool.x.y" becomes "tool.x". The directory is removed first, so a dot in a
    // directory name can't cut the result.
    if (dot != std::string::npos) p.erase(dot);
    return p;
}

std::string GetEXEDirectory() {
    const std::string p = ExePath();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return {};
    // A program directly in the root yields "/", where cutting at the slash would leave an empty
    // text.
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

std::string GetCurrentDirectory() {
    std::vector<char> buf(PATH_MAX);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        // ERANGE means the buffer is too small, so it is doubled; other errors, such as a deleted
        // current directory, give an empty text.
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

std::string GetWorkingDirectory() { return GetCurrentDirectory(); }

}  // namespace FileOps
