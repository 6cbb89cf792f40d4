// The access layer: local profile store and file system, or remote commands.
#include "RProfstore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "Profile.h"
#include "MiscFuncs.h"
#include "Moves.h"
#include "Paths.h"
#include "Remote.h"
#include "WildCard.h"

namespace RProfstore {

namespace {

// Item access needs selected true and blocked false. The two are kept apart because opening and
// closing set selected, while the nesting logic in KVSINI sets blocked through BlockItems.
struct State {
    bool remote = false;
    Profile::Handle ourhini;
    bool selected = false;
    bool blocked = false;
    // Kept after CloseINIFile, so a refused write can still name the profile that was used last.
    std::string openName;
    std::vector<std::string> failures;
};

State& S() {
    static State s;
    return s;
}

// Drops a message only when it equals the one just before it: A, A, B, A is kept as A, B, A.
void Failure(std::string message) {
    auto& f = S().failures;
    if (f.empty() || f.back() != message) f.push_back(std::move(message));
}

// A lost connection is reported once, with the reason Remote gave.
void NoteConnection() {
    // Remote keeps its failure text until it is cleared, so without the clearing each later call
    // would pick up the same loss again.
    std::string why = Remote::LastFailure();
    if (!why.empty()) {
        Failure(why);
        Remote::ClearLastFailure();
    }
}

std::string ItemName(std::string_view app, std::string_view key) {
    std::string n(app);
    if (!key.empty()) {
        n += '/';
        n += key;
    }
    return n;
}

// The gate for the item functions: reads return false when it is closed, and writes and deletes go
// through Refused to leave a message.
bool Usable() { return S().selected && !S().blocked; }

// Why a remote command failed, when the connection still stands.
std::string RemoteWhy() {
    // Empty once the connection is gone, because NoteConnection then supplies the reason as a
    // message of its own.
    return Remote::Connected() ? Remote::Text("Access.remoterefused", "the remote server refused it") : std::string();
}

// The result is false in every case, so a caller can report and leave with one return statement.
bool Refused(std::string_view app, std::string_view key) {
    Failure(Remote::Text("Access.notselected", "No profile is open; not changed: ") +
            ItemName(app, key) + (S().openName.empty() ? "" : " (" + S().openName + ")"));
    return false;
}

// "A" app and "K" key, each answered positively.
bool SelectItem(std::string_view app, std::string_view key) {
    // The key is not sent when the app was refused, so a false result means the pair is not
    // selected and no command that relies on it may follow.
    bool ok = Remote::ExecCommand2("A", app) && Remote::ExecCommand2("K", key);
    NoteConnection();
    return ok;
}

bool RemoteFetch(std::string_view app, std::string_view key, std::span<std::uint8_t> result) {
    if (!SelectItem(app, key)) return false;
    bool ok = Remote::QueryValue(result);
    NoteConnection();
    return ok;
}

bool LocalExists(std::string_view name) { return FileOps::Exists(name); }

// The separator stays on the result, so that dir plus leaf gives the path again: "/a/b" yields
// "/a/", and a bare "b" yields an empty string.
std::string Parent(std::string_view path) {
    auto p = path.find_last_of("/\\");
    if (p == std::string_view::npos) return std::string();
    return std::string(path.substr(0, p + 1));
}

}  // namespace

void SetRemote(bool flag) { S().remote = flag; }
bool RemoteOperation() { return S().remote; }
std::uint32_t ServerIPAddress() { return Remote::OurIPAddress(S().remote); }

// One forward slash decides for '/', even after a drive letter: "C:/x" gives '/', while "C:\x" and
// a bare "C:" give '\'. An empty path gives '/'.
char SeparatorOf(std::string_view path) {
    if (path.find('/') == std::string_view::npos &&
        (path.find('\\') != std::string_view::npos ||
         (path.size() >= 2 && path[1] == ':')))
        return '\\';
    return '/';
}

// A separator is added only where one is needed: "/m" and "/m/" with "x" both give "/m/x", and an
// empty dir gives just "x", which stays relative.
std::string MakeSubName(std::string_view dir, std::string_view name) {
    std::string out(dir);
    char sep = SeparatorOf(dir);
    if (!out.empty() && out.back() != '/' && out.back() != '\\') out += sep;
    out += name;
    return out;
}

// Pending connection trouble is moved into the list first, so it leaves with this batch. The list
// is empty afterwards, so each message is handed out once.
std::vector<std::string> TakeFailures() {
    NoteConnection();
    return std::exchange(S().failures, {});
}
// Looks at the text held by Remote without consuming it; TakeFailures collects it later.
bool HasFailures() { return !S().failures.empty() || !Remote::LastFailure().empty(); }
void ReportFailure(std::string message) { Failure(std::move(message)); }

// Closes the local handle directly, since CloseINIFile leaves it alone while remote is set.
void Reset() {
    Profile::CloseINIFile(S().ourhini);
    S().selected = false;
    S().blocked = false;
    S().openName.clear();
    S().failures.clear();
    S().remote = false;
}

// ------------------------------------------------------------ INI/TNI choice

bool ChooseDefaultINI(std::string_view appname, bool& useTNI) {
    // False means that both forms exist and their "UseTNI" values disagree, so the caller has to
    // settle it; useTNI then holds what the TNI file says. With 0 in the INI and 1 in the TNI the
    // result is false and useTNI is true.
    if (!S().remote) return Profile::ChooseDefaultINI(appname, useTNI);
    const std::string I = std::string(appname) + ".INI";
    const std::string T = std::string(appname) + ".TNI";
    // Asked by listing, not by selecting: a server that makes a missing
    // profile when it is selected would otherwise create both.
    const bool tExists = Exists(T);
    const bool iExists = Exists(I);
    useTNI = tExists;
    NoteConnection();
    // With at most one form present there is nothing to compare: the TNI is chosen if it exists,
    // otherwise the INI, also when neither is there.
    if (!(tExists && iExists)) return true;
    useTNI = false;
    std::uint8_t iValue = 0, tValue = 0;
    // Setting selected by hand takes the place of OpenINIFile here, because item access in this
    // layer is refused while it is false.
    S().selected = Remote::SelectRemoteFile(I);
    bool foundI = S().selected && INIFetch(ServerApp, "UseTNI", iValue);
    useTNI = Remote::SelectRemoteFile(T);
    S().selected = useTNI;
    bool foundT = useTNI && INIFetch(ServerApp, "UseTNI", tValue);
    if (foundT) useTNI = tValue != 0;
    S().selected = false;
    // Without a value in either file the choice stays at whether the TNI could be selected.
    if (!foundI && !foundT) return true;
    if (foundI && foundT) return iValue == tValue;
    if (foundI) useTNI = iValue != 0;
    return true;
}

// The flag goes into both forms, so that a later ChooseDefaultINI finds them in agreement.
// Remotely, only the chosen form has to be selectable: with useTNI true a refused INI is passed
// over, but a refused TNI is a failure. A failed write to either one makes the result false.
bool CommitTNIDecision(std::string_view appname, bool useTNI) {
    if (!S().remote) {
        std::string err;
        if (Profile::CommitTNIDecision(appname, useTNI, &err)) return true;
        Failure(Remote::Text("Access.commitfailed", "Could not record the profile form: ") + err);
        return false;
    }
    const std::string I = std::string(appname) + ".INI";
    const std::string T = std::string(appname) + ".TNI";
    std::uint8_t flag = useTNI ? 1 : 0;
    bool ok = true;
    // Writing after a refused "F" would land in whatever file the server
    // still has selected, so each write needs its own positive selection.
    bool tSelected = Remote::SelectRemoteFile(T);
    if (tSelected) {
        S().selected = true;
        ok = INIPut(ServerApp, "UseTNI", flag) && ok;
    } else if (useTNI) {
        Failure(Remote::Text("Access.cantselect", "The remote server cannot open ") + T);
        ok = false;
    }
    bool iSelected = Remote::SelectRemoteFile(I);
    if (iSelected) {
        S().selected = true;
        ok = INIPut(ServerApp, "UseTNI", flag) && ok;
    } else if (!useTNI) {
        Failure(Remote::Text("Access.cantselect", "The remote server cannot open ") + I);
        ok = false;
    }
    // The server was last asked for the INI, whichever form was chosen, so item access stays shut
    // until a proper OpenINIFile.
    S().selected = false;
    NoteConnection();
    return ok;
}

// ------------------------------------------------------------ open and close

bool OpenINIFile(std::string_view filename) {
    State& s = S();
    // Name and flag are set before anything can fail: after a failed open, items are refused and
    // the message names the file that was asked for.
    s.openName = filename;
    s.selected = false;
    if (s.remote) {
        s.selected = Remote::SelectRemoteFile(filename);
        NoteConnection();
        if (!s.selected)
            Failure(Remote::Text("Access.cantselect", "The remote server cannot open ") +
                    std::string(filename));
        return s.selected;
    }
    // The old handle has to be closed before it is overwritten below, since a second open may come
    // without a close between.
    Profile::CloseINIFile(s.ourhini);
    std::string name(filename);
    // Opening a missing local profile creates it, so a caller that only wants to look should ask
    // Exists first.
    if (LocalExists(name)) {
        s.ourhini = Profile::OpenINIFile(name);
        if (!Profile::INIValid(s.ourhini)) {
            // Never replaced by an empty one: the damaged file stays for repair.
            // The reason names the file already when it comes from the reader.
            std::string why = Profile::LastError(s.ourhini);
            Failure(Remote::Text("Access.cantopen", "The profile cannot be read: ") +
                    (why.find(name) != std::string::npos ? why : name + ": " + why));
            return false;
        }
    } else {
        // The server profile holds passwords.
        s.ourhini = Profile::CreateINIFile(name, true);
        if (!Profile::INIValid(s.ourhini)) {
            Failure(Remote::Text("Access.cantcreate", "The profile cannot be created: ") + name +
                    ": " + Profile::LastError(s.ourhini));
            return false;
        }
    }
    // Reached only with a valid local handle; both error paths above return with selected still
    // false.
    s.selected = true;
    return true;
}

// For a remote profile nothing is sent, only the local flag drops. The blocked flag is left as it
// is, for its setter to lift.
void CloseINIFile() {
    if (!S().remote) Profile::CloseINIFile(S().ourhini);
    S().selected = false;
}

bool ProfileSelected() { return Usable(); }
void BlockItems(bool blocked) { S().blocked = blocked; }

// ------------------------------------------------------------ items

bool INIPutBinary(std::string_view app, std::string_view key, std::span<const std::uint8_t> bytes) {
    if (!Usable()) return Refused(app, key);
    bool ok;
    if (S().remote) {
        // The order is fixed: app, key, then the value in hex. The && stops at the first refusal,
        // so a value is never sent after a failed selection.
        ok = SelectItem(app, key) &&
             Remote::ExecCommand2("W", Remote::HexValue(bytes.data(), bytes.size()));
        NoteConnection();
    } else {
        ok = Profile::INIPutBinary(S().ourhini, app, key, bytes);
    }
    if (!ok) {
        std::string why = S().remote ? std::string() : ": " + Profile::LastError(S().ourhini);
        Failure(Remote::Text("Access.writefailed", "Could not write ") + ItemName(app, key) +
                " (" + S().openName + ")" + why);
    }
    return ok;
}

// The text is stored by its length, with no terminating zero added; INIGetString accepts items
// with or without one.
bool INIPutString(std::string_view app, std::string_view key, std::string_view text) {
    return INIPutBinary(app, key,
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The size is 0 on entry, so callers that ignore the result and test only for 0 treat a closed
// profile like an empty item. An empty key asks about the whole app.
bool ItemSize(std::string_view app, std::string_view key, std::size_t& size) {
    size = 0;
    if (!Usable()) return false;
    if (!S().remote) return Profile::ItemSize(S().ourhini, app, key, size);
    if (!SelectItem(app, key)) return false;
    // A size the server cannot mean (above the largest value) is reported
    // as a protocol error, never allocated.
    bool ok = Remote::QuerySize(size);
    NoteConnection();
    return ok;
}

// The span has to be sized beforehand, as the callers here do with ItemSize.
bool INIFetchBinary(std::string_view app, std::string_view key, std::span<std::uint8_t> result) {
    if (!Usable()) return false;
    if (S().remote) return RemoteFetch(app, key, result);
    return Profile::INIGetTrusted(S().ourhini, app, key, result);
}

bool INIGetCard(std::string_view app, std::string_view key, std::uint32_t& val) {
    return INIFetch(app, key, val);
}

// An item larger than capacity is refused, not shortened, and val keeps its old content on
// failure. The limit counts stored bytes, zeros included: "ab" plus two zeros passes with capacity
// 4 and gives "ab", but fails with capacity 3.
bool INIGetString(std::string_view app, std::string_view key, std::string& val,
                  std::size_t capacity) {
    std::size_t n = 0;
    if (!ItemSize(app, key, n) || n > capacity) return false;
    std::vector<std::uint8_t> buf(n);
    if (n > 0 && !INIFetchBinary(app, key, buf)) return false;
    auto nul = std::find(buf.begin(), buf.end(), std::uint8_t{0});
    val.assign(buf.begin(), nul);
    return true;
}

// Loads the whole item at once, so NextString works from memory and the profile may change
// meanwhile. With an empty key the list is the key names of the app, as INICopyApp uses it.
void GetStringList(std::string_view app, std::string_view key, StringReadState& state) {
    state = std::make_unique<StateRecord>();
    std::size_t n = 0;
    ItemSize(app, key, n);
    if (n > 0) {
        state->buffer.resize(n);
        // A zero in front makes the first NextString return an empty string, so a failed read
        // looks like an empty list.
        if (!INIFetchBinary(app, key, state->buffer)) state->buffer[0] = 0;
    }
}

// An empty result marks the end, so callers stop at the first one: the bytes a, 0, b, 0, 0 give
// "a", "b" and then "".
void NextString(StringReadState& state, std::string& result, std::size_t capacity) {
    result.clear();
    if (!state) return;
    auto& b = state->buffer;
    while (state->pos < b.size() && result.size() < capacity) {
        char c = static_cast<char>(b[state->pos++]);
        if (c == '\0') return;
        result.push_back(c);
    }
}

void CloseStringList(StringReadState& state) { state.reset(); }

// An app needs a size above 0 to count as present, whereas KeyExists accepts a key of size 0,
// because an empty value is still a value.
bool AppExists(std::string_view app) {
    std::size_t n = 0;
    return ItemSize(app, "", n) && n > 0;
}

bool KeyExists(std::string_view app, std::string_view key) {
    std::size_t n = 0;
    return ItemSize(app, key, n);
}

bool INIDeleteApp(std::string_view app) { return INIDeleteKey(app, ""); }

// An empty key deletes the whole app, which INIDeleteApp relies on; a caller with a computed key
// must make sure it is not empty.
bool INIDeleteKey(std::string_view app, std::string_view key) {
    if (!Usable()) return Refused(app, key);
    bool ok;
    std::string why;
    if (S().remote) {
        ok = SelectItem(app, key) && Remote::ExecCommand("D");
        if (!ok) why = RemoteWhy();
        NoteConnection();
    } else {
        ok = key.empty() ? Profile::INIDeleteApp(S().ourhini, app)
                         : Profile::INIDeleteKey(S().ourhini, app, key);
        if (!ok) why = Profile::LastError(S().ourhini);
    }
    if (!ok)
        Failure(Remote::Text("Access.deletefailed", "Could not delete ") + ItemName(app, key) +
                " (" + S().openName + ")" + (why.empty() ? "" : ": " + why));
    return ok;
}

bool INICopyKey(std::string_view oldapp, std::string_view oldkey, std::string_view newapp,
                std::string_view newkey) {
    std::size_t n = 0;
    ItemSize(oldapp, oldkey, n);
    // An empty item has nothing to fetch and is written as an empty item.
    if (n == 0) return INIPutBinary(newapp, newkey, {});
    std::vector<std::uint8_t> buf(n);
    if (!INIFetchBinary(oldapp, oldkey, buf)) return false;
    return INIPutBinary(newapp, newkey, buf);
}

// This moves the keys: each one is deleted from oldapp once its copy is written. Equal names must
// return early, or every key would be copied onto itself and then deleted.
bool INICopyApp(std::string_view oldapp, std::string_view newapp) {
    if (oldapp == newapp) return true;
    StringReadState st;
    GetStringList(oldapp, "", st);
    // The names are gathered before the first delete, so the loop below does not depend on a list
    // that it is changing.
    std::vector<std::string> keys;
    std::string k;
    while (NextString(st, k, 128), !k.empty()) keys.push_back(k);
    CloseStringList(st);
    bool ok = true;
    for (const auto& key : keys) {
        // A key that could not be copied is kept where it was.
        if (INICopyKey(oldapp, key, newapp, key))
            ok = INIDeleteKey(oldapp, key) && ok;
        else
            ok = false;
    }
    return ok;
}

// The old app is removed only when every key arrived. After a partial failure the keys are split:
// those moved are in newapp, the others still in oldapp.
bool INIRenameApp(std::string_view oldapp, std::string_view newapp) {
    if (oldapp == newapp) return true;
    if (!INICopyApp(oldapp, newapp)) return false;
    return INIDeleteApp(oldapp);
}

// The new key is written before the old one is deleted, so a failure on the way leaves the old
// value in place. Equal names return early because the final delete would remove the item itself.
bool INIRenameKey(std::string_view app, std::string_view oldkey, std::string_view newkey) {
    if (oldkey == newkey) return true;
    std::size_t n = 0;
    ItemSize(app, oldkey, n);
    if (n > 0) {
        std::vector<std::uint8_t> buf(n);
        if (!INIFetchBinary(app, oldkey, buf)) return false;
        if (!INIPutBinary(app, newkey, buf)) return false;
    } else if (!INIPutBinary(app, newkey, {})) {
        return false;
    }
    return INIDeleteKey(app, oldkey);
}

// ------------------------------------------------------------ files

std::string OurDirectory() { return Remote::OurDirectory(S().remote); }

bool MakeDirectory(std::string_view dirname) {
    bool ok;
    if (S().remote) {
        ok = Remote::ExecCommand2("M", dirname);
        NoteConnection();
    } else {
        ok = FileOps::CreateDir(dirname);
    }
    if (!ok)
        Failure(Remote::Text("Access.mkdirfailed", "Could not create the directory ") +
                std::string(dirname));
    return ok;
}

bool MoveFile(std::string_view srcname, std::string_view dstname) {
    bool ok;
    std::string err;
    if (S().remote) {
        // Remotely a move takes two commands, the source name first and then the new name, which
        // is sent only if the first was accepted.
        ok = Remote::ExecCommand2("A", srcname) && Remote::ExecCommand2("R", dstname);
        NoteConnection();
    } else {
        ok = platform::MoveNoReplace(std::string(srcname), std::string(dstname), &err);
    }
    if (!ok)
        Failure(Remote::Text("Access.movefailed", "Could not move ") + std::string(srcname) +
                " -> " + std::string(dstname) + (err.empty() ? "" : ": " + err));
    return ok;
}

// Files and directories share one path, so a failed directory move gives the same message as a
// failed file move.
bool MoveDirectory(std::string_view srcname, std::string_view dstname) {
    return MoveFile(srcname, dstname);
}

namespace {

// "Could not delete" always says why: the system's reason, or the remote
// server's refusal (a lost connection is reported on its own).
bool Delete(std::string_view name, bool (*local)(std::string_view)) {
    bool ok;
    std::string why;
    if (S().remote) {
        ok = Remote::ExecCommand2("X", name);
        if (!ok) why = RemoteWhy();
        NoteConnection();
    } else {
        // Cleared first, so that an error left by some earlier call is not reported as the reason
        // for this one.
        errno = 0;
        ok = local(name);
        if (!ok) why = std::strerror(errno);
    }
    if (!ok)
        Failure(Remote::Text("Access.deletefilefailed", "Could not delete ") + std::string(name) +
                (why.empty() ? "" : ": " + why));
    return ok;
}

}  // namespace

bool DeleteFile(std::string_view filename) { return Delete(filename, FileOps::DeleteFile); }
bool DeleteDirectory(std::string_view dirname) { return Delete(dirname, FileOps::DeleteDir); }

// The remote case lists the parent directory and compares names: "/m/a/" is cut to "/m/a", then
// "/m/" is listed and searched for "a". A listing that cannot be started counts as not found.
bool Exists(std::string_view name) {
    if (!S().remote) return LocalExists(name);
    std::string n(name);
    while (n.size() > 1 && (n.back() == '/' || n.back() == '\\')) n.pop_back();
    std::string dir = Parent(n);
    std::string leaf = n.substr(dir.size());
    if (!Remote::StartDirectoryListing(dir)) {
        NoteConnection();
        return false;
    }
    bool found = false;
    std::string e;
    // The loop goes on after a match, so no entries are left unread when the next remote command
    // goes out.
    while (Remote::NextDirectoryEntry(e)) {
        // Directories are listed with a trailing slash; without it, files and directories compare
        // alike.
        if (!e.empty() && e.back() == '/') e.pop_back();
        if (e == leaf) found = true;
    }
    NoteConnection();
    return found;
}

// The parameter S hides the function S() in here, which is why the mode is asked through
// RemoteOperation. A remote search reads and filters the whole listing now and queues the matches,
// so other remote commands can run between the NextDirEntry calls.
bool FirstDirEntry(std::string_view mask, bool Either, bool Subdirectory, bool AllowHidden,
                   SearchState& S, std::string& name) {
    S = std::make_unique<SearchRecord>();
    name.clear();
    if (!RProfstore::RemoteOperation()) {
        if (!FileOps::FirstDirEntry(mask, Either, Subdirectory, AllowHidden, S->local)) return false;
        name = S->local.name;
        return true;
    }
    S->remote = true;
    if (mask.empty()) return false;
    auto sep = mask.find_last_of("/\\");
    std::string dir = sep == std::string_view::npos ? std::string() : std::string(mask.substr(0, sep + 1));
    std::string pattern(sep == std::string_view::npos ? mask : mask.substr(sep + 1));
    if (Remote::StartDirectoryListing(dir)) {
        std::string e;
        while (Remote::NextDirectoryEntry(e)) {
            bool isDir = !e.empty() && e.back() == '/';
            if (isDir) e.pop_back();
            if (isDir == Subdirectory && WildCard::WildMatch(e, pattern)) S->list.push_back(e);
        }
    }
    NoteConnection();
    // If the listing could not be started the queue is empty, and this returns false with an empty
    // name.
    return NextDirEntry(S, name);
}

bool NextDirEntry(SearchState& S, std::string& name) {
    name.clear();
    if (!S) return false;
    // The record remembers how the search was begun, so it carries on the same way even if
    // SetRemote is called meanwhile.
    if (!S->remote) {
        if (!FileOps::NextDirEntry(S->local)) return false;
        name = S->local.name;
        return true;
    }
    if (S->list.empty()) return false;
    name = std::move(S->list.front());
    S->list.pop_front();
    return true;
}

// Only a local search has something to finish before the record goes; a null S is accepted, so a
// second call does nothing.
void DirSearchDone(SearchState& S) {
    if (S && !S->remote) FileOps::DirSearchDone(S->local);
    S.reset();
}

}  // namespace RProfstore
