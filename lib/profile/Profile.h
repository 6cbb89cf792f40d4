// The profile store as the programs use it: handles, typed items, lists, the INI/TNI choice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Profstore {
class Store;
}

namespace Profile {

// An open profile file. Move-only; closing (or destroying) releases it.
// Every change is written to the file at once, atomically and under the
// file's lock, so nothing is pending at close and other programs sharing the
// file see it immediately. Reads see changes made by others since.
// A handle is used by one thread at a time.
class Handle {
public:
    Handle();
    ~Handle();
    Handle(Handle&&) noexcept;
    Handle& operator=(Handle&&) noexcept;

private:
    friend struct Access;
    std::unique_ptr<Profstore::Store> store_;
    std::string error_;
};

// Text of the last failure on this handle (also set when opening failed).
const std::string& LastError(const Handle& h);

// Opens an existing file; the name is looked up case-insensitively in its
// directory. ".TNI" names the text form, anything else the binary form. The
// handle is invalid when the file is missing, unreadable or damaged.
Handle OpenINIFile(std::string_view fileName);

// Creates a new empty file with the spelling given; invalid when a file of
// that name already exists (in any spelling) or cannot be made. `secret`
// gives the file mode 0600.
Handle CreateINIFile(std::string_view fileName, bool secret = false);

bool INIValid(const Handle& h);

// Releases the handle and leaves it invalid (changes are already on disk).
void CloseINIFile(Handle& h);

// Names: 1 to 65534 bytes, no NUL; values at most 65535 bytes. Anything else
// is refused with nothing stored. Results: true when the file now holds it.
bool INIPutBinary(Handle& h, std::string_view app, std::string_view key,
                  std::span<const std::uint8_t> bytes);
inline bool INIPutBinary(Handle& h, std::string_view app, std::string_view key, const void* buffer,
                         std::size_t count) {
    return INIPutBinary(h, app, key,
                        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer), count));
}

// Stores the variable's bytes; its size is the item's size.
template <typename T>
    requires std::is_trivially_copyable_v<T>
bool INIPut(Handle& h, std::string_view app, std::string_view key, const T& value) {
    return INIPutBinary(h, app, key, &value, sizeof(T));
}

// Stores the text's characters without terminator.
bool INIPutString(Handle& h, std::string_view app, std::string_view key, std::string_view text);

// Reading. An empty key stands for the list of the application's key names,
// an empty application (with an empty key) for the list of application
// names: NUL-terminated names back to back, closed by one more NUL.

// The whole item (an addition for callers that want the bytes as they are).
bool INIGetBinary(Handle& h, std::string_view app, std::string_view key,
                  std::vector<std::uint8_t>& out);

// Fills `buffer` with the first bytes of the item without testing its size:
// min(item size, buffer size) bytes are copied; `copied` receives that count.
bool INIGetTrusted(Handle& h, std::string_view app, std::string_view key,
                   std::span<std::uint8_t> buffer, std::size_t* copied = nullptr);
inline bool INIGetTrusted(Handle& h, std::string_view app, std::string_view key, void* buffer,
                          std::size_t count, std::size_t* copied = nullptr) {
    return INIGetTrusted(h, app, key,
                         std::span<std::uint8_t>(static_cast<std::uint8_t*>(buffer), count), copied);
}

// True, and the variable filled, only when the item has exactly its size;
// otherwise the variable is left as it was.
template <typename T>
    requires std::is_trivially_copyable_v<T>
bool INIGet(Handle& h, std::string_view app, std::string_view key, T& value) {
    std::vector<std::uint8_t> bytes;
    if (!INIGetBinary(h, app, key, bytes) || bytes.size() != sizeof(T)) return false;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return true;
}

// The stored text up to its first NUL (texts are stored with or without one).
bool INIGetString(Handle& h, std::string_view app, std::string_view key, std::string& text);
// Fixed-capacity form: fails, leaving the buffer as it was, when the item is
// longer than the buffer; otherwise copies it and adds a NUL when there is room.
bool INIGetString(Handle& h, std::string_view app, std::string_view key, std::span<char> buffer);

// True and the size in bytes when the item exists; size 0 otherwise.
bool ItemSize(Handle& h, std::string_view app, std::string_view key, std::size_t& size);

// True when the item is gone afterwards (also when it was never there).
bool INIDeleteApp(Handle& h, std::string_view app);
bool INIDeleteKey(Handle& h, std::string_view app, std::string_view key);

// Reading a list item (or, with an empty key, the key names) name by name.
class StringList {
public:
    StringList() = default;

private:
    friend struct Access;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
};

// An absent item gives an empty list.
StringList GetStringList(Handle& h, std::string_view app, std::string_view key);
// The next name; an empty name ends the list.
std::string NextString(StringList& list);
void CloseStringList(StringList& list);

// Decides the form of the profile `name` (without extension) in the current
// directory (names found in any case): only one of name.INI and name.TNI
// present: that one, true. Neither: INI, true. Both: their 1-byte
// $SYS/UseTNI decide: one has it: its value; neither: TNI; both agree: that
// value, true; they differ: the TNI file's value, false (callers then use
// INI). A file that cannot be read counts as not holding the flag.
bool ChooseDefaultINI(std::string_view name, bool& useTNI);

// Writes $SYS/UseTNI = useTNI into the chosen form's file (created when it
// does not exist) and into the other form's file when that exists. False,
// with the reason in `error`, when any of these writes failed; a file that
// exists but cannot be opened is never replaced.
bool CommitTNIDecision(std::string_view name, bool useTNI, std::string* error = nullptr);

// Window positions: application "WindowPos", key = label, 8 bytes (x then
// y, 32-bit little-endian).
struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// The stored position, when one of the right size is there.
std::optional<Position> SetInitialWindowPosition(Handle& file, std::string_view label);
bool StoreWindowPosition(Handle& file, std::string_view label, Position position);

}  // namespace Profile
