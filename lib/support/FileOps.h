// File layer: numbered channels, line and raw reading, text and number
// writers, 64-bit positions, file and directory creation, moves that never
// replace a target, directory scans with wildcard masks, program location.
//
// Names that name an existing file are looked up case-insensitively in their
// directory (last component only), as the original file system did.
#pragma once
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "Arith64.h"

namespace FileOps {

using Arith64::CARD64LE;
using FilePos = Arith64::CARD64LE;

// A channel is a file descriptor; -1 means the open failed.
using ChannelType = int;
inline constexpr ChannelType NoSuchChannel = -1;

// Owns one descriptor and closes it when dropped. Converts to ChannelType so
// it can be passed to every operation below and compared with NoSuchChannel.
class Channel {
public:
    Channel() = default;
    explicit Channel(ChannelType fd) noexcept : fd_(fd) {}
    Channel(Channel&& o) noexcept : fd_(o.release()) {}
    Channel& operator=(Channel&& o) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel();

    ChannelType get() const noexcept { return fd_; }
    // Only a named channel converts: a temporary would close its descriptor
    // at once, so `int fd = OpenOldFile(...)` must not compile.
    operator ChannelType() const& noexcept { return fd_; }
    operator ChannelType() const&& = delete;
    friend bool operator==(const Channel& c, ChannelType fd) noexcept { return c.fd_ == fd; }
    bool valid() const noexcept { return fd_ >= 0; }
    ChannelType release() noexcept {
        ChannelType f = fd_;
        fd_ = NoSuchChannel;
        return f;
    }

private:
    ChannelType fd_ = NoSuchChannel;
};

// --- Opening and closing. `binary` has no effect on Linux; `mode` is the
// permission of a newly created file (0600 for files that hold secrets).

// Existing file only: read, or read-write with WillWrite.
Channel OpenOldFile(std::string_view name, bool WillWrite, bool binary = true);
// New file for reading and writing; fails (NoSuchChannel) if it exists.
Channel OpenNewFile(std::string_view name, bool binary = true, unsigned mode = 0666);
// As OpenNewFile; duplicate is true when the open failed (the file exists).
Channel OpenNewFile1(std::string_view name, bool& duplicate, unsigned mode = 0666);
// Same as OpenNewFile1: there is no hidden attribute on Linux.
Channel OpenNewHiddenFile(std::string_view name, bool& duplicate, unsigned mode = 0666);
// Existing file for writing, positioned at its end; a missing one is created.
Channel OpenAtEnd(std::string_view name, unsigned mode = 0666);
// read/write choose the access (neither = read); trunc replaces an existing
// file; create or trunc may create a missing one, only when read is false;
// append is a sequential-access hint only.
Channel OpenGeneral(std::string_view name, bool read, bool write, bool append, bool create,
                    bool trunc, unsigned mode = 0666);

// Closes and leaves cid empty.
void CloseFile(Channel& cid);
// Writes the file's buffers to disk.
bool Flush(ChannelType cid);

// --- Reading and writing.

// Up to buffer.size() bytes (less only at end of file or on error).
std::size_t ReadRaw(ChannelType cid, std::span<std::uint8_t> buffer);

inline constexpr char CtrlZ = '\x1A';
inline constexpr std::size_t DefaultLineCapacity = 65535;
// One line up to LF, CR dropped; bytes beyond `capacity` are read and dropped.
// At end of file with nothing read the line is the single character CtrlZ.
void ReadLine(ChannelType cid, std::string& line, std::size_t capacity = DefaultLineCapacity);

// A line from the terminal (standard input) with its echo off, up to CR or
// LF; every key is echoed, as "*" with MaskIt, padded to at least 15 "*".
void ReadKbdLine(bool MaskIt, std::string& line);

bool WriteRaw(ChannelType cid, std::span<const std::uint8_t> data);
bool FWriteChar(ChannelType cid, char ch);
bool FWriteString(ChannelType cid, std::string_view str);
bool FWriteLn(ChannelType cid);                                      // LF
bool FWriteHexByte(ChannelType cid, std::uint8_t b);                  // two upper-case digits
bool FWriteCard(ChannelType cid, std::uint32_t N, unsigned width);    // right-justified, blanks
bool FWriteCard64(ChannelType cid, CARD64LE N, unsigned width);
bool FWriteZCard(ChannelType cid, std::uint32_t N, unsigned width);   // right-justified, zeros
bool FWriteLJCard(ChannelType cid, std::uint32_t N);
bool FWriteLJCard64(ChannelType cid, CARD64LE N);
bool FWriteLJString(ChannelType cid, std::string_view str);           // leading blanks dropped

// --- Positions and sizes.
FilePos CurrentPosition(ChannelType cid);
FilePos StartPosition(ChannelType cid);
// The file's size; the position is left where it was.
FilePos EndPosition(ChannelType cid);
bool SetPosition(ChannelType cid, FilePos position);
// 0 when the file is not found.
FilePos GetFileSize(std::string_view name);
bool SetFileSize(ChannelType cid, FilePos size);

// --- Files and directories.

// One trailing "/" (or "\") is ignored.
bool Exists(std::string_view name);
// The first entry matching the mask (hidden ones included).
bool FileExists(std::string_view mask, bool& IsDirectory);
// Deletes an existing file, then creates a new empty one.
bool CreateFile(std::string_view name, unsigned mode = 0666);
// One trailing separator ignored; created only when missing.
bool CreateDir(std::string_view name);
bool DeleteFile(std::string_view name);
bool DeleteDir(std::string_view name);
// Copy keeping permissions and times; an existing dst is never replaced.
bool CopyFile(std::string_view src, std::string_view dst);
// src added to the end of dst (created when missing).
bool AppendFile(std::string_view src, std::string_view dst);
// Rename, or copy + sync + verify + delete across file systems. Never
// replaces an existing target; on failure the source is as it was.
bool MoveFile(std::string_view oldname, std::string_view newname);
// Moves every entry of srcdir into dstdir (created), then removes srcdir.
bool MoveDirectory(std::string_view srcdir, std::string_view dstdir);
// dir + "/" + name.
std::string MakeSubName(std::string_view dir, std::string_view name);
// No effect: hiding would mean renaming to a leading ".".
void HideFile(std::string_view name, bool HideIt);
// Last-write time as "yyyy-mm-dd-HHMMSS"; empty and false when not found.
bool GetTimeStamp(std::string_view file, std::string& TS);
// Free space, in KiB (saturating), on the file system that holds path; 0 on error.
std::uint32_t FreeSpace(std::string_view path);

// --- Directory scans.

struct FileAttr {
    bool readonly = false;  // owner has no write permission
    bool hidden = false;    // name starts with "."
    bool system = false;    // never set on Linux
    bool directory = false;
    bool archive = false;   // never set on Linux
};

struct DirCloser {
    void operator()(DIR* d) const noexcept;
};

struct DirectoryEntry {
    // Search state: the open directory (null before the search or after it
    // ended), its path, the name pattern and the selection.
    std::unique_ptr<DIR, DirCloser> dirHandle;
    std::string dirPath;
    std::string pattern;
    bool either = false, subdirectory = false, allowHidden = false;

    FileAttr attr;
    std::uint16_t timePkd = 0, datePkd = 0;  // last write, packed
    std::uint16_t timeCre = 0, dateCre = 0;  // creation (last write when unknown)
    std::uint16_t timeAcc = 0, dateAcc = 0;  // last access
    CARD64LE size;
    std::uint32_t easize = 0;  // no extended-attribute list: always 0
    std::string name;
};

// Mask: directory part plus a wildcard pattern for the last component,
// matched without regard to case. Either: files and directories; otherwise
// Subdirectory: directories only; neither: files only. Hidden entries
// (including "." and "..") only with AllowHidden. Symbolic links are reported
// as what they point to.
bool FirstDirEntry(std::string_view mask, bool Either, bool Subdirectory, bool AllowHidden,
                   DirectoryEntry& D);
bool NextDirEntry(DirectoryEntry& D);
void DirSearchDone(DirectoryEntry& D);

// --- Program location (from /proc/self/exe).

// File name without directory, cut at its last "."; empty when unknown.
std::string GetProgName();
// Directory without a trailing "/".
std::string GetEXEDirectory();
// Both give the process's current directory: Linux has no drive letters, so
// the drive-relative and the drive-qualified form are the same path.
std::string GetCurrentDirectory();
std::string GetWorkingDirectory();

}  // namespace FileOps
