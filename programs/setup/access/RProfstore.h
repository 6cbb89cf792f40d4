// One access layer over the server profile and the server's files, local or
// through the remote-profile server; callers never see which.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "FileOps.h"

namespace RProfstore {

// The application under which the server keeps its own settings in every
// profile (master and domain).
inline constexpr std::string_view ServerApp = "$SYS";

// Set once by the opening dialogue, before the notebook is built.
void SetRemote(bool flag);
bool RemoteOperation();
// Network byte order: the server's address (remote) or this machine's own.
std::uint32_t ServerIPAddress();

bool ChooseDefaultINI(std::string_view appname, bool& useTNI);
bool CommitTNIDecision(std::string_view appname, bool useTNI);

// Local: opens the file, creating it only when it does not exist; an existing
// file that cannot be read is reported and never replaced. Remote: "F".
// Until the next successful open every item operation fails without effect,
// so keys can never land in a profile other than the one asked for.
bool OpenINIFile(std::string_view filename);
void CloseINIFile();
// The profile named by the last OpenINIFile is open and selected.
bool ProfileSelected();
// Temporarily refuses item access (a nested bracket that names another file).
void BlockItems(bool blocked);

bool INIPutBinary(std::string_view app, std::string_view key, std::span<const std::uint8_t> bytes);
bool INIPutString(std::string_view app, std::string_view key, std::string_view text);
template <typename T>
    requires std::is_trivially_copyable_v<T>
bool INIPut(std::string_view app, std::string_view key, const T& value) {
    return INIPutBinary(app, key,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value),
                                                      sizeof(T)));
}

// Size 0 and false when the item is absent (or cannot be asked for).
bool ItemSize(std::string_view app, std::string_view key, std::size_t& size);
// Reads up to result.size() bytes of the item without a size test.
bool INIFetchBinary(std::string_view app, std::string_view key, std::span<std::uint8_t> result);
// Fills the variable only when the item has exactly its size.
template <typename T>
    requires std::is_trivially_copyable_v<T>
bool INIFetch(std::string_view app, std::string_view key, T& value) {
    std::size_t n = 0;
    if (!ItemSize(app, key, n) || n != sizeof(T)) return false;
    std::uint8_t buf[sizeof(T)];
    if (!INIFetchBinary(app, key, std::span<std::uint8_t>(buf, sizeof(T)))) return false;
    std::memcpy(&value, buf, sizeof(T));
    return true;
}
bool INIGetCard(std::string_view app, std::string_view key, std::uint32_t& val);
// Fails, leaving val as it was, when the item is longer than capacity. The
// text ends at its first NUL (stored with or without terminator).
bool INIGetString(std::string_view app, std::string_view key, std::string& val,
                  std::size_t capacity);

// Reading a list item (an empty key: the application's key names).
struct StateRecord {
    std::size_t pos = 0;
    std::vector<std::uint8_t> buffer;
};
using StringReadState = std::unique_ptr<StateRecord>;
void GetStringList(std::string_view app, std::string_view key, StringReadState& state);
// Empty when the list is done. Names longer than capacity are cut and their
// tail is read as the next name.
void NextString(StringReadState& state, std::string& result, std::size_t capacity = 512);
void CloseStringList(StringReadState& state);

bool AppExists(std::string_view app);
bool KeyExists(std::string_view app, std::string_view key);
bool INIDeleteApp(std::string_view app);
bool INIDeleteKey(std::string_view app, std::string_view key);
bool INICopyKey(std::string_view oldapp, std::string_view oldkey, std::string_view newapp,
                std::string_view newkey);
bool INICopyApp(std::string_view oldapp, std::string_view newapp);
bool INIRenameKey(std::string_view app, std::string_view oldkey, std::string_view newkey);
bool INIRenameApp(std::string_view oldapp, std::string_view newapp);

// The server's directory: the working directory (local) or the remote one.
std::string OurDirectory();
bool MakeDirectory(std::string_view dirname);
// Never replaces an existing target.
bool MoveFile(std::string_view srcname, std::string_view dstname);
bool MoveDirectory(std::string_view srcname, std::string_view dstname);
bool DeleteFile(std::string_view filename);
bool DeleteDirectory(std::string_view dirname);
// Whether the file or directory exists (remote: by listing its directory).
bool Exists(std::string_view name);

struct SearchRecord {
    FileOps::DirectoryEntry local;
    std::deque<std::string> list;
    bool remote = false;
};
using SearchState = std::unique_ptr<SearchRecord>;
bool FirstDirEntry(std::string_view mask, bool Either, bool Subdirectory, bool AllowHidden,
                   SearchState& S, std::string& name);
bool NextDirEntry(SearchState& S, std::string& name);
void DirSearchDone(SearchState& S);

// The separator of the machine a path belongs to: "\" for a path in the
// remote machine's own backslash form, "/" otherwise.
char SeparatorOf(std::string_view path);
// dir, its separator and name.
std::string MakeSubName(std::string_view dir, std::string_view name);

// Failures of writes, deletions, directory work and the connection, in the
// order they happened, for the window layer to show. Taking them clears them.
std::vector<std::string> TakeFailures();
bool HasFailures();
void ReportFailure(std::string message);

// Program end / tests: closes the open profile and clears the state.
void Reset();

}  // namespace RProfstore
