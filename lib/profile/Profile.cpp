// The profile store as the programs use it: handles, typed items, lists, the INI/TNI choice.
#include "Profile.h"

#include <algorithm>

#include "Paths.h"
#include "Profstore.h"

namespace Profile {

// Gathers the access to the inner members of Handle and StringList in one place; the functions
// below go through it. A null store means that the handle is not open.
struct Access {
    static Profstore::Store* Store(Handle& h) { return h.store_.get(); }
    static const Profstore::Store* Store(const Handle& h) { return h.store_.get(); }
    static std::string& Error(Handle& h) { return h.error_; }
    static const std::string& Error(const Handle& h) { return h.error_; }
    static void Set(Handle& h, std::unique_ptr<Profstore::Store> s) { h.store_ = std::move(s); }
    static std::vector<std::uint8_t>& Buffer(StringList& l) { return l.buffer_; }
    static std::size_t& Pos(StringList& l) { return l.pos_; }
};

namespace {

// These names are looked up in the profile files, so changing one would hide the values already
// stored under it.
const char kSys[] = "$SYS";
const char kUseTNI[] = "UseTNI";
const char kWindowPos[] = "WindowPos";

// True tells the caller to give up; the reason is then already in the handle.
bool NotOpen(Handle& h) {
    if (Access::Store(h)) return false;
    Access::Error(h) = "profile not open";
    return true;
}

std::string Item(std::string_view app, std::string_view key) {
    return "\"" + std::string(app) + "\"/\"" + std::string(key) + "\"";
}

// The item's bytes, with the name lists for empty names.
bool Fetch(Handle& h, std::string_view app, std::string_view key, std::vector<std::uint8_t>& out) {
    if (NotOpen(h)) return false;
    std::string& error = Access::Error(h);
    const ProfileData::Profile* p = Access::Store(h)->Read(error);
    if (!p) return false;
    // An empty key asks for names instead of a value: with an empty app the applications,
    // otherwise the keys of that application. An empty app with a key is looked up like any other
    // item.
    if (key.empty()) {
        if (app.empty()) {
            out = ProfileData::ApplicationNameList(*p);
            return true;
        }
        const ProfileData::Application* a = ProfileData::FindApplication(*p, app);
        if (!a) {
            error = "no application \"" + std::string(app) + "\"";
            return false;
        }
        out = ProfileData::KeyNameList(*a);
        return true;
    }
    const std::vector<std::uint8_t>* v = ProfileData::FindValue(*p, app, key);
    if (!v) {
        error = "no item " + Item(app, key);
        return false;
    }
    // Callers get a copy and so hold no pointer into the profile.
    out = *v;
    return true;
}

// Like platform::ResolvePath it keeps the directory part as written and takes the found spelling
// of the last part, but it reports a missing file as empty, which ChooseDefaultINI depends on.
std::optional<std::string> Existing(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash == 0 ? 1 : slash);
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto hit = platform::FindCaseInsensitive(dir, base);
    if (!hit) return std::nullopt;
    return slash == std::string_view::npos ? *hit : std::string(path.substr(0, slash + 1)) + *hit;
}

std::optional<bool> ReadFlag(const std::string& path) {
    Handle h = OpenINIFile(path);
    std::uint8_t flag = 0;
    // Empty means that the flag could not be read, which is different from a stored 0. Any other
    // value counts as true.
    if (!INIGet(h, kSys, kUseTNI, flag)) return std::nullopt;
    return flag != 0;
}

bool WriteFlag(const std::string& path, bool create, bool useTNI, std::string& error) {
    Handle h = create ? CreateINIFile(path, true) : OpenINIFile(path);
    std::uint8_t flag = useTNI ? 1 : 0;
    if (INIValid(h) && INIPut(h, kSys, kUseTNI, flag)) return true;
    // Appends to the text, so that CommitTNIDecision can report the failures of both files in one
    // string.
    if (!error.empty()) error += "; ";
    error += LastError(h);
    return false;
}

}  // namespace

// Defined here because destroying the store needs its complete type, which Profstore.h supplies.
Handle::Handle() = default;
Handle::~Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;

const std::string& LastError(const Handle& h) { return Access::Error(h); }

Handle OpenINIFile(std::string_view fileName) {
    Handle h;
    // A handle comes back even on failure, holding a null store and the error text. Callers test
    // INIValid and then ask LastError.
    Access::Set(h, Profstore::Store::Open(fileName, Access::Error(h)));
    return h;
}

Handle CreateINIFile(std::string_view fileName, bool secret) {
    Handle h;
    Profstore::CreateOptions options;
    options.secret = secret;
    Access::Set(h, Profstore::Store::Create(fileName, options, Access::Error(h)));
    return h;
}

bool INIValid(const Handle& h) { return Access::Store(h) != nullptr; }

// The error text is replaced too, so LastError must be read before closing.
void CloseINIFile(Handle& h) { h = Handle(); }

bool INIPutBinary(Handle& h, std::string_view app, std::string_view key,
                  std::span<const std::uint8_t> bytes) {
    if (NotOpen(h)) return false;
    // The edit runs inside Update on the profile it passes in; changed reports whether the edit
    // altered anything. Put's own reason is kept behind the name of the item.
    return Access::Store(h)->Update(
        [&](ProfileData::Profile& p, bool& changed, std::string& error) {
            if (ProfileData::Put(p, app, key, bytes, changed, error)) return true;
            error = "cannot store " + Item(app, key) + ": " + error;
            return false;
        },
        Access::Error(h));
}

bool INIPutString(Handle& h, std::string_view app, std::string_view key, std::string_view text) {
    // Stores exactly text.size() bytes without adding a zero; the INIGetString that fills a
    // std::string accepts items with and without one.
    return INIPutBinary(h, app, key, text.data(), text.size());
}

bool INIGetBinary(Handle& h, std::string_view app, std::string_view key,
                  std::vector<std::uint8_t>& out) {
    return Fetch(h, app, key, out);
}

bool INIGetTrusted(Handle& h, std::string_view app, std::string_view key,
                   std::span<std::uint8_t> buffer, std::size_t* copied) {
    std::vector<std::uint8_t> bytes;
    // Set first, so the count is defined on failure as well.
    if (copied) *copied = 0;
    if (!Fetch(h, app, key, bytes)) return false;
    // A longer item is cut and still counts as success: 10 bytes into a buffer of 4 give *copied =
    // 4 and true. ItemSize tells the full length.
    std::size_t n = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), n, buffer.begin());
    if (copied) *copied = n;
    return true;
}

bool INIGetString(Handle& h, std::string_view app, std::string_view key, std::string& text) {
    std::vector<std::uint8_t> bytes;
    if (!Fetch(h, app, key, bytes)) return false;
    // The text ends at the first zero byte, or at the end of the item if there is none: the bytes
    // a, b, 0, c give "ab".
    auto end = std::find(bytes.begin(), bytes.end(), 0);
    text.assign(bytes.begin(), end);
    return true;
}

bool INIGetString(Handle& h, std::string_view app, std::string_view key, std::span<char> buffer) {
    std::vector<std::uint8_t> bytes;
    if (!Fetch(h, app, key, bytes)) return false;
    // Unlike INIGetTrusted, this refuses an item that does not fit and leaves the buffer
    // untouched.
    if (bytes.size() > buffer.size()) {
        Access::Error(h) = "item " + Item(app, key) + " is longer than the buffer";
        return false;
    }
    std::copy(bytes.begin(), bytes.end(), buffer.begin());
    // A zero is added only where room is left: 3 bytes in a buffer of 4 get one, while 4 bytes
    // fill it completely.
    if (bytes.size() < buffer.size()) buffer[bytes.size()] = '\0';
    return true;
}

// Goes through Fetch, so with an empty key it gives the size of the name list.
bool ItemSize(Handle& h, std::string_view app, std::string_view key, std::size_t& size) {
    std::vector<std::uint8_t> bytes;
    size = 0;
    if (!Fetch(h, app, key, bytes)) return false;
    size = bytes.size();
    return true;
}

bool INIDeleteApp(Handle& h, std::string_view app) {
    if (NotOpen(h)) return false;
    // Refused here, since for reading an empty name stands for the list of all applications and
    // not for one of them.
    if (app.empty()) {
        Access::Error(h) = "empty application name";
        return false;
    }
    return Access::Store(h)->Update(
        [&](ProfileData::Profile& p, bool& changed, std::string&) {
            // Deleting an application that is not there succeeds with changed false.
            changed = ProfileData::DeleteApplication(p, app);
            return true;
        },
        Access::Error(h));
}

bool INIDeleteKey(Handle& h, std::string_view app, std::string_view key) {
    // An empty key names the whole application, as in reading.
    if (key.empty()) return INIDeleteApp(h, app);
    if (NotOpen(h)) return false;
    return Access::Store(h)->Update(
        [&](ProfileData::Profile& p, bool& changed, std::string&) {
            changed = ProfileData::DeleteKey(p, app, key);
            return true;
        },
        Access::Error(h));
}

StringList GetStringList(Handle& h, std::string_view app, std::string_view key) {
    StringList list;
    // A failed read gives an empty list, and the reason stays in the handle. With an empty key the
    // names themselves can be walked with NextString.
    if (!Fetch(h, app, key, Access::Buffer(list))) Access::Buffer(list).clear();
    return list;
}

// Takes the bytes up to the next zero and moves pos behind it. The bytes A, 0, B, 0, 0 give "A",
// "B" and then "". An empty result marks the end, so an empty string inside a list looks the same.
std::string NextString(StringList& list) {
    auto& buf = Access::Buffer(list);
    auto& pos = Access::Pos(list);
    std::string out;
    while (pos < buf.size()) {
        std::uint8_t c = buf[pos++];
        if (c == 0) break;
        out += static_cast<char>(c);
    }
    return out;
}

void CloseStringList(StringList& list) { list = StringList(); }

// Returns false only when both files hold a readable flag and the two disagree; useTNI then has
// the value from the TNI file.
bool ChooseDefaultINI(std::string_view name, bool& useTNI) {
    const std::string ini = std::string(name) + ".INI";
    const std::string tni = std::string(name) + ".TNI";
    auto iniPath = Existing(ini);
    auto tniPath = Existing(tni);
    // With at most one file present, that file decides without its flag being read; with neither,
    // useTNI is false.
    if (!iniPath || !tniPath) {
        useTNI = tniPath.has_value();
        return true;
    }
    std::optional<bool> i = ReadFlag(*iniPath);
    std::optional<bool> t = ReadFlag(*tniPath);
    if (i && t) {
        useTNI = *t;
        return *i == *t;
    }
    // A single readable flag decides alone; without any, the TNI file is chosen.
    if (i) useTNI = *i;
    else if (t) useTNI = *t;
    else useTNI = true;
    return true;
}

bool CommitTNIDecision(std::string_view name, bool useTNI, std::string* error) {
    const std::string chosen = std::string(name) + (useTNI ? ".TNI" : ".INI");
    const std::string other = std::string(name) + (useTNI ? ".INI" : ".TNI");
    std::string why;
    bool ok = true;
    // A server or Setup profile will hold passwords, so a new one is private.
    auto chosenPath = Existing(chosen);
    // The chosen file is created when missing, the other one is only updated if it exists. Writing
    // the same flag to both lets ChooseDefaultINI find them in agreement. &= does not
    // short-circuit, so the second write is tried even after the first has failed.
    ok &= WriteFlag(chosenPath ? *chosenPath : chosen, !chosenPath, useTNI, why);
    if (auto otherPath = Existing(other)) ok &= WriteFlag(*otherPath, false, useTNI, why);
    if (error) *error = why;
    return ok;
}

std::optional<Position> SetInitialWindowPosition(Handle& file, std::string_view label) {
    std::vector<std::uint8_t> b;
    // An empty label would make Fetch return the list of keys instead of a position.
    if (label.empty() || !Fetch(file, kWindowPos, label, b)) return std::nullopt;
    if (b.size() != 8) {
        Access::Error(file) = "window position " + Item(kWindowPos, label) + " is not 8 bytes";
        return std::nullopt;
    }
    // Puts the number together from its lowest byte up, whatever the byte order of the machine: 01
    // 01 00 00 gives 257, FF FF FF FF gives -1.
    auto le = [&](std::size_t at) {
        return static_cast<std::int32_t>(std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 |
                                         std::uint32_t(b[at + 2]) << 16 | std::uint32_t(b[at + 3]) << 24);
    };
    return Position{le(0), le(4)};
}

bool StoreWindowPosition(Handle& file, std::string_view label, Position position) {
    std::uint8_t b[8];
    for (int i = 0; i < 4; ++i) {
        // Mirrors the reading above, x in bytes 0 to 3 and y in 4 to 7. The cast to unsigned makes
        // the shift bring in zeros for negative values too: -2 is stored as FE FF FF FF.
        b[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(position.x) >> (8 * i));
        b[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(position.y) >> (8 * i));
    }
    return INIPutBinary(file, kWindowPos, label, b, sizeof b);
}

}  // namespace Profile
