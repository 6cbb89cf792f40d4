// The transaction log: time-stamped, prefixed lines to a file, the console,
// a local socket ("named pipe") and syslog, plus the two-row status area.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace TransLog {

// ---------------------------------------------------------------- handles

// The record behind a log handle; opaque outside this module.
struct LogIDRecord;

struct LogIDDeleter {
    void operator()(LogIDRecord* p) const noexcept;
};

// Owning log handle. An empty handle (NILLogID) means "log nothing".
using TransactionLogID = std::unique_ptr<LogIDRecord, LogIDDeleter>;

// A non-owning reference to a handle, for passing a caller's handle down to
// the modules that log with it. Converts implicitly from an owning handle,
// from a raw record pointer and from nullptr (the null handle).
class LogRef {
public:
    constexpr LogRef() noexcept = default;
    constexpr LogRef(std::nullptr_t) noexcept {}
    constexpr LogRef(LogIDRecord* p) noexcept : p_(p) {}
    LogRef(const TransactionLogID& id) noexcept : p_(id.get()) {}
    constexpr LogIDRecord* get() const noexcept { return p_; }
    constexpr explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    LogIDRecord* p_ = nullptr;
};

// Longest prefix kept; longer ones are cut.
inline constexpr std::size_t MaxPrefixLength = 127;
// Longest line text (prefix, two spaces and text) kept; longer is cut.
inline constexpr std::size_t MaxLineText = 1052;
// Longest syslog datagram.
inline constexpr std::size_t MaxSyslogDatagram = 1023;

// ---------------------------------------------------------------- levels

// The log level is taken modulo 16; its four bits choose the targets.
inline constexpr std::uint32_t LevelDisk = 1;
inline constexpr std::uint32_t LevelScreen = 2;
inline constexpr std::uint32_t LevelPipe = 4;
inline constexpr std::uint32_t LevelSyslog = 8;

struct TargetType {
    bool todisk = false;
    bool toscreen = false;
    bool topipe = false;
    bool tosyslog = false;
};

TargetType DecodeLevel(std::uint32_t level);

// ---------------------------------------------------------------- lifecycle

struct StartOptions {
    // Directory of the start-up log (InitialLog.log); empty = current directory.
    std::string initialDirectory;
    // Syslog UDP port (514 unless a test points it elsewhere).
    std::uint16_t syslogPort = 514;
};

// Module start: must run once before anything else logs (after the
// SplitScreen module has started, since it asks whether a screen exists).
void Start(const StartOptions& options = {});

// Module end: logs the closing line, stops the update and pipe tasks (the
// interim file is merged into the log file), closes the syslog socket.
// Logging calls after Finish do nothing.
void Finish();

// ---------------------------------------------------------------- handles

TransactionLogID CreateLogID(std::string_view code);
void DiscardLogID(TransactionLogID& id);
TransactionLogID NILLogID();

// Copies the prefix out (empty for the null handle).
std::string GetLogPrefix(LogRef LogID);
void GetLogPrefix(LogRef LogID, std::string& code);

// Replaces the prefix (cut to MaxPrefixLength).
void ReviseLogPrefix(LogRef LogID, std::string_view newchars);

// ---------------------------------------------------------------- logging

void LogTransaction(LogRef id, std::string_view text);
void LogTransaction(LogRef id, const char* text, std::size_t length);
void LogTransactionL(LogRef id, std::string_view text);

// Logs "tib_ordinal=N (H hex), tib2_ultid=N (H hex)" for the calling thread:
// the ordinal is a process-local thread number, the id the kernel's tid.
void LogThreadID(LogRef logID);

// Names the log file and sets the level (modulo 16). A changed name moves
// what has been logged so far into the new file.
void StartTransactionLogging(std::string_view LogfileName, std::uint32_t level);

// Program name for the socket name ("<name>TransLog") and syslog lines, and
// the syslog facility.
void SetProcname(std::string_view name, std::uint32_t facility);

// Syslog server, by name or dotted address; a failed lookup keeps the old one.
void SetSyslogHost(std::string_view hostname);

// Syslog UDP port; 514 by default. Re-opens the socket when syslog is active.
void SetSyslogPort(std::uint16_t port);

// ---------------------------------------------------------------- status area

void UpdateTopScreenLine(std::uint32_t pos, std::string_view newstring);
std::string SaveTopScreenLine();
void SaveTopScreenLine(std::string& string);
void RestoreTopScreenLine(std::string_view string);

// ---------------------------------------------------------------- queries

// Current level (modulo 16) and the file names in use.
std::uint32_t CurrentLevel();
std::string CurrentLogFileName();
std::string CurrentInterimFileName();
// Path of the local socket that carries the pipe target.
std::string CurrentPipePath();
// True while a reader is connected to that socket.
bool PipeReaderConnected();
// The pipe keeps at most this many lines for a reader that falls behind.
inline constexpr std::size_t PipeRingSlots = 32;
// Lines the pipe target dropped since start (no reader, a full ring, or still
// waiting when the reader left), and lines waiting for the reader now.
std::uint64_t PipeLinesDropped();
std::size_t PipeLinesWaiting();

// Empty while every line meant for the disk has reached the log or interim file; otherwise
// what went wrong first (file name and the system's reason). The other targets carry on.
std::string DiskFailure();

// The text of a line as every target receives it: control characters (tab excepted), DEL,
// C1 controls and bytes that are not UTF-8 become \xNN, so that a peer's text cannot steer a
// terminal, a pipe reader or a syslog viewer.
std::string EscapeControls(std::string_view text);

// Merges the interim file into the log file now instead of waiting for the
// once-a-minute update (used before reading the log file, e.g. in tests).
void FlushLog();

}  // namespace TransLog
