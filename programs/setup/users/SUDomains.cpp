// Domain storage and the moves between the single-domain and the
// multi-domain layout.
#include "SUDomains.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "ChangeJournal.h"
#include "KVSINI.h"
#include "PassEncrypt.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserStore.h"

namespace SUDomains {

namespace {

using RProfstore::ServerApp;

// Keeps the domain list, the mode, the user records and the form of the passwords in the profiles,
// and carries out the changes that take several steps. A public call first checks what could
// refuse the change, then describes it in a ChangeJournal::Record; Begin writes that record and
// Run hands it to Drive with a converge function. The Settle helpers and converge functions accept
// steps already done, so Resume can run the same functions on a record left by an interruption.
// This process-wide state supplies the mail root and profile type from which all paths are built,
// so both must be set before other calls.
struct State {
    std::string masterBase = "Kelvor";
    bool tni = false;
    std::string mailRoot;
    std::string original = std::string(Placeholder);
    bool passwordsEncrypted = false;
    KeySource keySource;
};

// Built on first use, so no other static object can meet it before it exists.
State& S() {
    static State s;
    return s;
}

std::string T(std::string_view label, std::string_view fallback) { return Remote::Text(label, fallback); }

// Reports the failure as well as returning it, so callers need not report again. With names "x"
// and "y" the text ends in ": x, y", and the names are also returned separately for the window.
Result Fail(std::string message, std::vector<std::string> names = {}) {
    if (!names.empty()) {
        message += ": ";
        for (std::size_t i = 0; i < names.size(); ++i) message += (i ? ", " : "") + names[i];
    }
    RProfstore::ReportFailure(message);
    return Result{false, std::move(message), std::move(names)};
}

Result Ok() { return Result{true, {}, {}}; }

bool Exists(const std::string& path) { return RProfstore::Exists(path); }

std::string Dir(std::string_view domain) { return UserStore::DomainDirectory(S().mailRoot, domain); }
std::string UserRoot(std::string_view domain) { return UserStore::UserDirectory(S().mailRoot, domain); }
std::string ProfileOf(std::string_view domain) {
    return UserStore::ProfileName(S().mailRoot, domain, S().tni);
}

std::vector<std::string> ReadList(std::string_view app, std::string_view key) {
    RProfstore::StringReadState st;
    RProfstore::GetStringList(app, key, st);
    std::vector<std::string> out;
    // The list ends at the first empty string.
    std::string n;
    while (RProfstore::NextString(st, n, 512), !n.empty()) out.push_back(n);
    RProfstore::CloseStringList(st);
    return out;
}

// The inverse of ReadList: "x" and "y" become x, 0, y, 0, 0. An empty list gives no bytes at all,
// not a lone terminator.
UserStore::Bytes ListBytes(const std::vector<std::string>& names) {
    UserStore::Bytes b;
    for (const auto& n : names) {
        b.insert(b.end(), n.begin(), n.end());
        b.push_back(0);
    }
    if (!b.empty()) b.push_back(0);
    return b;
}

// The domain's profile exists afterwards (made empty when it was missing).
// Remote, "F" on a missing name is the only way to a new file: a server that
// creates profiles on selection makes it; one that refuses is reported.
bool EnsureProfile(std::string_view domain) {
    std::string p = ProfileOf(domain);
    // An existing profile is left as it is, so this may be called before any step that needs one.
    if (Exists(p)) return true;
    { UserStore::Open o(domain); }
    if (Exists(p)) return true;
    RProfstore::ReportFailure(T("Domains.cantcreate", "The domain profile could not be created: ") + p);
    return false;
}

bool EnsureDirectory(const std::string& dir) { return Exists(dir) || RProfstore::MakeDirectory(dir); }

// Tells an unreadable or absent item (no value) from an empty one (no bytes). SettleKey depends on
// it: a value it could not read must not lead to the source being deleted.
std::optional<UserStore::Bytes> ReadItem(std::string_view app, std::string_view key) {
    std::size_t n = 0;
    if (!RProfstore::ItemSize(app, key, n)) return std::nullopt;
    UserStore::Bytes b(n);
    if (n > 0 && !RProfstore::INIFetchBinary(app, key, b)) return std::nullopt;
    return b;
}

}  // namespace

// ------------------------------------------------------------ names

void SetMasterININame(std::string_view base, bool tni) {
    S().masterBase = base;
    S().tni = tni;
    // KVSINI keeps its own copy of the mode; the two must agree, or it would open another file
    // than ProfileOf names.
    KVSINI::SetTNIMode(tni);
}
bool TNIMode() { return S().tni; }

void SetMailRoot(std::string_view dir) {
    std::string d(dir);
    // A root that already ends in either separator is kept, and an empty one stays empty;
    // otherwise one separator is added, so "/mail" becomes "/mail/".
    if (!d.empty() && d.back() != '/' && d.back() != '\\') d += RProfstore::SeparatorOf(d);
    S().mailRoot = d;
    KVSINI::SetMailroot(d);
}
std::string MailRoot() { return S().mailRoot; }

void LoadOriginalDomainName() {
    std::string name;
    // Expects the master profile to be open already. The older key is read only when the current
    // one is absent and is removed once read; the name then lives in memory until
    // StoreOriginalDomainName writes it.
    if (auto v = UserStore::GetString(ServerApp, "OriginalDomainName", 255)) {
        name = *v;
    } else if (auto old = UserStore::GetString(ServerApp, "DefaultDomainName", 255)) {
        name = *old;
        RProfstore::INIDeleteKey(ServerApp, "DefaultDomainName");
    }
    S().original = name.empty() ? std::string(Placeholder) : name;
}

// Opens no bracket of its own: the caller must have the master profile open.
bool StoreOriginalDomainName() { return RProfstore::INIPutString(ServerApp, "OriginalDomainName", S().original); }

// An empty name set by a caller reads back as the placeholder, so the result can be used as a
// domain name.
std::string GetOriginalDomainName() { return S().original.empty() ? std::string(Placeholder) : S().original; }
void SetOriginalDomainName(std::string_view name) { S().original = name; }

bool OriginalNotRenamed(std::string& name) {
    name = GetOriginalDomainName();
    // The name is handed out in either case; the result only says whether it is still the
    // placeholder.
    return name == Placeholder;
}

// Makes the first listed domain the original one, in memory only. With no domains the old name
// stays and an empty string is returned, which SwitchToSingleDomain takes as "no domain to empty".
std::string ResetOriginal() {
    auto list = ListDomains();
    if (list.empty()) return {};
    S().original = list.front();
    return list.front();
}

// ------------------------------------------------------------ list

std::vector<std::string> ListDomains() {
    // An empty result stands for no domains as well as for a master profile that would not open.
    UserStore::Open o("");
    if (!o.ok()) return {};
    return ReadList(ServerApp, "Domains");
}

bool StoreDomainList(const std::vector<std::string>& names) {
    UserStore::Open o("");
    // The whole list is replaced, and its order is the display order.
    return o.ok() && RProfstore::INIPutBinary(ServerApp, "Domains", ListBytes(names));
}

bool NoDomainsDefined() { return ListDomains().empty(); }

bool DomainExists(std::string_view name) {
    // The empty name stands for the master profile and is no domain.
    if (name.empty()) return false;
    auto l = ListDomains();
    return std::find(l.begin(), l.end(), name) != l.end();
}

// ------------------------------------------------------------ domains

Result CreateDomain(std::string_view name) {
    if (auto p = DomainNameProblem(name); !p.empty()) return Fail(p);
    auto list = ListDomains();
    // A listed domain counts as created, so a repeated call adds no duplicate.
    if (std::find(list.begin(), list.end(), name) != list.end()) return Ok();
    if (!EnsureDirectory(Dir(name)) || !EnsureProfile(name))
        return Fail(T("Domains.notcreated", "The domain was not created: ") + std::string(name));
    // The list entry comes last: a failure before it leaves a directory or an empty profile, but
    // no listed domain without them.
    list.emplace_back(name);
    if (!StoreDomainList(list))
        return Fail(T("Domains.listnotadded", "The domain list could not be written; not added: ") +
                    std::string(name));
    return Ok();
}

std::uint32_t UserCount(std::string_view name) {
    // Tested before opening, because selecting a missing profile can create it and a mere count
    // must not do that.
    if (!name.empty() && !Exists(ProfileOf(name))) return 0;
    UserStore::Open o(name);
    if (!o.ok()) return 0;
    std::uint32_t n = 0;
    for (const auto& a : UserStore::AppNames())
        if (UserStore::IsUserName(a)) ++n;
    return n;
}

// ------------------------------------------------------------ settling

namespace {

using ChangeJournal::Joined;

// Collects one kind of entry at a time; EmptyDir therefore asks twice, and a directory counts as
// empty only when both answers are.
std::vector<std::string> Listed(const std::string& dir, bool subdirectories) {
    std::vector<std::string> names;
    RProfstore::SearchState st;
    std::string name;
    bool more = RProfstore::FirstDirEntry(RProfstore::MakeSubName(dir, "*"), false, subdirectories, true, st, name);
    while (more) {
        // Without this test the two standing entries would keep a directory from counting as
        // empty.
        if (name != "." && name != "..") names.push_back(name);
        more = RProfstore::NextDirEntry(st, name);
    }
    RProfstore::DirSearchDone(st);
    return names;
}

bool EmptyDir(const std::string& dir) { return Listed(dir, false).empty() && Listed(dir, true).empty(); }

// Trailing separators go first, otherwise the parent of "/mail/x/" would be "/mail/x" instead of
// "/mail". A path without any separator gives an empty string.
std::string Parent(std::string_view path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto p = path.find_last_of("/\\");
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p));
}

// A directory moved to where the move is going; an empty directory left at
// the target (a check that made a mailbox meanwhile) gives way. False when
// both places hold something.
bool SettleDirectory(const std::string& from, const std::string& to) {
    // A missing source means the move was done before or there was nothing to move; this is what
    // lets an interrupted change run again.
    if (!Exists(from)) return true;
    if (Exists(to)) {
        if (EmptyDir(to)) {
            if (!RProfstore::DeleteDirectory(to)) return false;
        } else if (EmptyDir(from)) {
            // The target holds the mail and the source is only an empty remainder, so removing it
            // completes the move.
            return RProfstore::DeleteDirectory(from);
        } else {
            RProfstore::ReportFailure(T("Domains.dirclash", "The mail directory exists on both sides; not moved") +
                                      std::string(": ") + from + ", " + to);
            return false;
        }
    }
    return RProfstore::MoveDirectory(from, to);
}

}  // namespace

// Moves one user between profiles, or to another name within one, in a fixed order: read the
// record, write it to the target, move the mail directory, delete the source record. The source
// record is therefore the mark of unfinished work; while it exists every step is repeated, and
// once it is gone the call returns success at once. It writes over a record already at the target,
// so callers have to rule out clashes first.
Result SettleUser(std::string_view fromDomain, std::string_view fromName, std::string_view toDomain,
                  std::string_view toName) {
    std::string u(fromName);
    // Both names become part of a directory path below, so neither may hold anything unfit for
    // one.
    if (auto p = UserStore::NameProblem(fromName); !p.empty()) return Fail(p, {u});
    if (auto p = UserStore::NameProblem(toName); !p.empty()) return Fail(p, {std::string(toName)});
    std::optional<UserStore::Keys> keys;
    // A domain whose profile is gone holds nobody (it was emptied and removed).
    if (!fromDomain.empty() && !Exists(ProfileOf(fromDomain))) return Ok();
    {
        UserStore::Open o(fromDomain);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(fromDomain), {u});
        if (!RProfstore::AppExists(fromName)) return Ok();  // settled already
        keys = UserStore::ReadApp(fromName);
    }
    // Checked before the target is touched: writing an unread record would end in deleting the
    // only copy.
    if (!keys) return Fail(T("Domains.cantreaduser", "Could not read the user record"), {u});
    // The source is whole until it is deleted last, so a copy left half made
    // by an interruption is simply written again.
    {
        UserStore::Open o(toDomain);
        if (!o.ok() || !UserStore::WriteKeys(toName, *keys, std::nullopt))
            return Fail(T("Domains.notwritten", "The user record could not be written; not moved"), {u});
    }
    if (!SettleDirectory(UserRoot(fromDomain) + u, UserRoot(toDomain) + std::string(toName)))
        return Fail(T("Domains.dirnotmoved", "The mail directory could not be moved; not moved"), {u});
    UserStore::Open o(fromDomain);
    if (!o.ok() || !RProfstore::INIDeleteApp(fromName))
        return Fail(T("Domains.notdeleted", "The old user record could not be removed; not moved"), {u});
    return Ok();
}

namespace {

// One key of a "$" application ($ALIAS), written to the target and then
// removed from the source; settled when the source no longer has it.
bool SettleKey(std::string_view app, std::string_view key, std::string_view from, std::string_view to) {
    std::optional<UserStore::Bytes> value;
    {
        UserStore::Open o(from);
        if (!o.ok()) return false;
        if (!RProfstore::KeyExists(app, key)) return true;
        value = ReadItem(app, key);
    }
    // The source key stays when its value could not be read.
    if (!value) return false;
    {
        UserStore::Open o(to);
        if (!o.ok() || !RProfstore::INIPutBinary(app, key, *value)) return false;
    }
    UserStore::Open o(from);
    return o.ok() && RProfstore::INIDeleteKey(app, key);
}

// The profile-wide settings follow the users; each source key goes only
// once the target holds it.
bool SettleSettings(std::string_view from, std::string_view to) {
    std::optional<std::uint8_t> imap;
    std::vector<std::string> local;
    // Kept apart from the list itself: a Local key with no names in it still has to leave the
    // source.
    bool hadLocal;
    if (!from.empty() && !Exists(ProfileOf(from))) return true;  // emptied and removed
    {
        UserStore::Open o(from);
        if (!o.ok()) return false;
        std::uint8_t b = 0;
        if (RProfstore::INIFetch(ServerApp, "IMAPForNewUsers", b)) imap = b;
        hadLocal = RProfstore::KeyExists(ServerApp, "Local");
        local = ReadList(ServerApp, "Local");
    }
    bool ok = true;
    if (imap) {
        bool have;
        {
            UserStore::Open o(to);
            // A value the target already has wins, and the source's is then simply dropped.
            have = o.ok() && (RProfstore::KeyExists(ServerApp, "IMAPForNewUsers") ||
                              RProfstore::INIPut(ServerApp, "IMAPForNewUsers", *imap));
        }
        UserStore::Open o(from);
        ok = have && o.ok() && RProfstore::INIDeleteKey(ServerApp, "IMAPForNewUsers");
    }
    if (hadLocal) {
        bool written;
        {
            UserStore::Open o(to);
            written = o.ok();
            if (written) {
                // The source's names come first, then those only the target has: x, y joined with
                // y, z gives x, y, z. After an interruption the same merge yields the same names,
                // without duplicates.
                std::vector<std::string> merged = local;
                for (auto& n : ReadList(ServerApp, "Local"))
                    if (std::find(merged.begin(), merged.end(), n) == merged.end()) merged.push_back(n);
                written = RProfstore::INIPutBinary(ServerApp, "Local", ListBytes(merged));
            }
        }
        UserStore::Open o(from);
        // ok stands last so that this step still runs after a failure above, while that failure
        // stays in the result.
        ok = written && o.ok() && RProfstore::INIDeleteKey(ServerApp, "Local") && ok;
    }
    return ok;
}

using ChangeJournal::Progress;
using ChangeJournal::Begin;

Result From(ChangeJournal::Outcome o) { return Result{o.ok, std::move(o.message), std::move(o.names)}; }
Result Run(ChangeJournal::Record rec, const ChangeJournal::Converge& converge, bool resumed) {
    return From(ChangeJournal::Drive(std::move(rec), converge, resumed));
}

// Local time as eight digits, a dash and six digits, so set-aside folders of one name sort by age.
std::string Stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

// Where a deleted user's or domain's mail is kept, under the directory that
// held it: "$deleted" can be no user's and no domain's name.
std::string AsidePath(const std::string& parentDir, std::string_view name) {
    // The path is chosen once, before the change begins, and kept in the record; a resumed run
    // must use the same one, not a newer stamp.
    std::string base = RProfstore::MakeSubName(RProfstore::MakeSubName(parentDir, DeletedFolder), std::string(name) + "-" + Stamp());
    std::string p = base;
    // A second deletion within the same second gets "-2", then "-3", up to "-99". Should all be
    // taken, the last is returned and SetAside refuses it because it exists.
    for (int i = 2; Exists(p) && i < 100; ++i) p = base + "-" + std::to_string(i);
    return p;
}

// Moves a directory aside; an empty one is simply removed.
bool SetAside(const std::string& dir, const std::string& aside) {
    // Nothing there means nothing to keep, or a step done before an interruption.
    if (!Exists(dir)) return true;
    if (EmptyDir(dir)) return RProfstore::DeleteDirectory(dir);
    std::string parent = Parent(aside);
    // Remembered so that a failed move removes only a folder made here, not one that holds earlier
    // deletions.
    const bool made = !Exists(parent);
    if (made && !RProfstore::MakeDirectory(parent)) return false;
    // An existing target is refused, so two sets of mail are not mixed.
    if (!Exists(aside) && RProfstore::MoveDirectory(dir, aside)) return true;
    if (made) RProfstore::DeleteDirectory(parent);  // nothing is left behind by a failed move
    return false;
}

// Removes what is no mail from a set-aside domain directory (its profiles
// and empty directories); the folder goes when nothing else is left.
bool TidyAside(const std::string& aside) {
    if (!Exists(aside)) return true;
    bool ok = true;
    for (const char* f : {"DOMAIN.INI", "DOMAIN.TNI"}) {
        std::string p = RProfstore::MakeSubName(aside, f);
        // The deletion stands before ok in the expression, so it is tried even after an earlier
        // failure.
        if (Exists(p)) ok = RProfstore::DeleteFile(p) && ok;
    }
    for (const auto& d : Listed(aside, true)) {
        std::string p = RProfstore::MakeSubName(aside, d);
        // A directory with content is taken for mail and stays, and with it the set-aside folder.
        if (EmptyDir(p)) ok = RProfstore::DeleteDirectory(p) && ok;
    }
    if (EmptyDir(aside)) {
        ok = RProfstore::DeleteDirectory(aside) && ok;
        std::string parent = Parent(aside);
        // The shared folder goes with its last entry; a failure here does not count, since the
        // change itself is complete.
        if (EmptyDir(parent)) RProfstore::DeleteDirectory(parent);
    }
    return ok;
}

bool WriteFlag(std::string_view key, bool on) {
    UserStore::Open o("");
    // Absent reads as off for both flags written here.
    std::uint8_t b = on ? 1 : 0, now = 0;
    if (o.ok() && !RProfstore::INIFetch(ServerApp, key, now)) now = 0;
    // A flag that already has the wanted value is not written, so a repeated run costs no further
    // write.
    if (o.ok() && now == b) return true;
    return o.ok() && RProfstore::INIPut(ServerApp, key, b);
}

bool RemoveFromList(std::string_view name) {
    auto list = ListDomains();
    auto it = std::find(list.begin(), list.end(), name);
    // A name already off the list is a finished step.
    if (it == list.end()) return true;
    list.erase(it);
    if (!StoreDomainList(list)) return false;
    // The original name must point at a listed domain, so the first remaining one takes over. When
    // the list is now empty, the old name is kept and stored.
    if (S().original == name) {
        if (!list.empty()) S().original = list.front();
        UserStore::Open o("");
        return o.ok() && StoreOriginalDomainName();
    }
    return true;
}

// The switch in either mode's direction; names: users, and "$app/key" for
// the keys of "$" applications.
Progress ConvergeSwitch(const ChangeJournal::Record& rec) {
    using ChangeJournal::Direction;
    using ChangeJournal::Kind;
    // The paths have to follow the root the change began with, also when a later start resumes it.
    SetMailRoot(rec.mailRoot);
    const bool toMulti = rec.kind == Kind::ToMultiDomain;
    const bool fwd = rec.direction == Direction::Forward;
    const std::string D = rec.a;
    // The users go into the domain when switching to multi-domain forward or undoing the switch to
    // single-domain; in the other two cases they return to the master profile. Equal flags mean
    // "into", so one loop serves all four.
    const bool intoDomain = toMulti == fwd;
    const std::string from = intoDomain ? "" : D, to = intoDomain ? D : "";
    Progress p;
    // Once the emptied domain has left the list, the switch back can only
    // be finished.
    if (!toMulti && fwd && !DomainExists(D)) p.undoable = false;
    if (D.empty()) {
        // No domain was defined: only the mode changes.
        if (!WriteFlag("MultiDomainEnabled", toMulti)) p.ok = false;
        return p;
    }
    // The target must stand before the first user moves; on failure all names are reported as
    // stuck, since none was tried.
    if (intoDomain && (!EnsureDirectory(Dir(D)) || !EnsureProfile(D))) {
        p.ok = false;
        p.why = T("Domains.notcreated", "The domain was not created: ") + D;
        p.stuck = rec.names;
        return p;
    }
    for (const auto& n : rec.names) {
        bool ok;
        // A slash marks a key of a "$" application: "$ALIAS/sales" is key "sales" in "$ALIAS". A
        // name without one is a user.
        auto slash = n.find('/');
        if (slash != std::string::npos)
            ok = SettleKey(std::string_view(n).substr(0, slash), std::string_view(n).substr(slash + 1), from, to);
        else
            ok = SettleUser(from, n, to, n).ok;
        if (ok) {
            p.done.push_back(n);
        } else {
            p.ok = false;
            p.stuck.push_back(n);
            if (fwd) break;  // turned back at once; an undo goes on with the rest
        }
    }
    if (!p.ok) {
        if (fwd)
            for (std::size_t i = p.done.size() + p.stuck.size(); i < rec.names.size(); ++i) p.stuck.push_back(rec.names[i]);
        return p;
    }
    if (!fwd) return p;  // the mode flag was never changed
    if (!SettleSettings(from, to)) {
        p.ok = false;
        p.why = T("Domains.settingsnotmoved",
                  "The users moved, but the local host names or IMAPForNewUsers could not be moved completely");
        return p;
    }
    // From here on the domain itself is taken apart, which a backward run does not rebuild, so a
    // failure can only be finished later.
    p.undoable = false;
    if (!toMulti && !D.empty()) {
        // The list entry goes first, then the directory, then what is no mail. Each part runs only
        // if the one before it worked, and each accepts being done already.
        if (!RemoveFromList(D) || !SetAside(Dir(D), rec.b) || !TidyAside(rec.b)) {
            p.ok = false;
            p.why = T("Domains.notretired", "The emptied domain could not be removed: ") + D;
            return p;
        }
        // RemoveFromList may have made another domain the original one; the name of the domain
        // just emptied is put back and stored.
        S().original = D;
        UserStore::Open o("");
        if (!o.ok() || !StoreOriginalDomainName()) p.ok = false;
    }
    // The mode is switched last, so the profile does not announce the new layout before users,
    // settings and directories are in place.
    if (!p.ok || !WriteFlag("MultiDomainEnabled", toMulti)) {
        p.ok = false;
        p.why = T("Domains.modenotstored", "The users have moved, but the profile could not record the new mode");
    }
    return p;
}

// What a switch from one profile to another moves, checked before anything
// moves: a name on both sides, or one that cannot be a directory, refuses it.
std::optional<Result> SwitchNames(std::string_view from, std::string_view to, std::vector<std::string>& names) {
    // Fills names only when the switch may go ahead, and otherwise returns the refusal. All
    // offending names are gathered first, so that one message shows them together.
    std::vector<std::string> users, bad, clashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> keysOf;
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from));
        for (auto& a : UserStore::AppNames()) {
            // The server's own settings are not moved as a whole; SettleSettings carries over the
            // two that follow the users.
            if (a == ServerApp) continue;
            if (UserStore::IsUserName(a)) {
                if (!UserStore::NameProblem(a).empty()) bad.push_back(a);
                users.push_back(a);
            } else {
                keysOf.emplace_back(a, UserStore::KeyNames(a));
            }
        }
    }
    if (!bad.empty())
        return Fail(T("Domains.badnames", "Nothing was moved; these user names cannot be directory names"), bad);
    {
        UserStore::Open o(to);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to));
        for (const auto& u : users)
            if (RProfstore::AppExists(u)) clashes.push_back(u);
        for (const auto& [a, keys] : keysOf)
            for (const auto& k : keys)
                if (RProfstore::KeyExists(a, k)) clashes.push_back(a + "/" + k);
    }
    for (const auto& u : users) {
        std::string s = UserRoot(from) + u, d = UserRoot(to) + u;
        // An empty directory at the target is no clash, because SettleDirectory removes it before
        // moving.
        if (Exists(s) && Exists(d) && !EmptyDir(d)) clashes.push_back(u);
    }
    if (!clashes.empty()) return Fail(T("Domains.clash", "Nothing was moved; these exist on both sides"), clashes);
    names = users;
    for (const auto& [a, keys] : keysOf)
        for (const auto& k : keys) names.push_back(a + "/" + k);
    return std::nullopt;
}

Result RunSwitch(ChangeJournal::Record rec) {
    // Begin has to succeed before the first step: without a record on disk an interruption could
    // not be taken up.
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    return Run(std::move(rec), ConvergeSwitch, false);
}

}  // namespace

namespace {

Progress ConvergeRenameDomain(const ChangeJournal::Record& rec) {
    SetMailRoot(rec.mailRoot);
    const bool fwd = rec.direction == ChangeJournal::Direction::Forward;
    // Undoing is the same work with the names exchanged.
    const std::string from = fwd ? rec.a : rec.b, to = fwd ? rec.b : rec.a;
    Progress p;
    // The directory moves as one piece, with the profile and the mail in it; the list follows only
    // when that worked.
    if (!SettleDirectory(Dir(from), Dir(to))) {
        p.ok = false;
        p.why = T("Domains.notrenamed", "The domain directory could not be moved; not renamed: ") + from;
        p.stuck = {from};
        return p;
    }
    auto list = ListDomains();
    auto it = std::find(list.begin(), list.end(), from);
    // An old name no longer listed means the list was written before an interruption.
    if (it != list.end()) {
        // With both names listed the old entry is dropped to avoid a duplicate; otherwise it is
        // replaced in place, so x, y, z with y renamed to w stays in order as x, w, z.
        if (std::find(list.begin(), list.end(), to) != list.end())
            list.erase(it);
        else
            *it = to;
        if (!StoreDomainList(list)) {
            p.ok = false;
            p.why = T("Domains.listnotrenamed", "The domain list could not be written; not renamed: ") + from;
            p.stuck = {from};
            return p;
        }
    }
    // Outside the test on the list, so that it is still done when an earlier run stopped between
    // the two writes.
    if (S().original == from) {
        S().original = to;
        UserStore::Open o("");
        if (!o.ok() || !StoreOriginalDomainName()) p.ok = false;
    }
    return p;
}

// The directory goes aside first (one rename, so an interruption leaves the
// domain either whole or out of the way), then the list entry.
Progress ConvergeDeleteDomain(const ChangeJournal::Record& rec) {
    SetMailRoot(rec.mailRoot);
    Progress p;
    if (rec.direction == ChangeJournal::Direction::Back) {
        // The directory returns only to a free place. If it was never set aside there is nothing
        // to do and the undo succeeds.
        if (Exists(rec.b) && !Exists(Dir(rec.a)) && !RProfstore::MoveDirectory(rec.b, Dir(rec.a))) p.ok = false;
        return p;
    }
    if (!SetAside(Dir(rec.a), rec.b)) {
        p.ok = false;
        p.why = T("Domains.CantDelete", "The directory of the domain could not be deleted: ") + Dir(rec.a);
        return p;
    }
    // With the directory out of the way the deletion can only go forward: what fails after this
    // point is the list entry or the tidying.
    p.undoable = false;
    if (!RemoveFromList(rec.a)) {
        p.ok = false;
        p.why = T("Domains.listfailed", "The domain list could not be written: ") + rec.a;
        return p;
    }
    if (!TidyAside(rec.b)) p.ok = false;
    return p;
}

}  // namespace

Result RenameDomain(std::string_view oldName, std::string_view newName) {
    // Checked before anything else, or the domain would clash with itself in the tests below.
    if (oldName == newName) return Ok();
    if (auto p = DomainNameProblem(newName); !p.empty()) return Fail(p);
    auto list = ListDomains();
    if (std::find(list.begin(), list.end(), oldName) == list.end())
        return Fail(T("Domains.nosuch", "No such domain: ") + std::string(oldName));
    if (std::find(list.begin(), list.end(), newName) != list.end())
        return Fail(T("Domains.exists", "A domain of that name exists already: ") + std::string(newName));
    std::string to = Dir(newName);
    // Even an empty directory refuses the rename here. SettleDirectory would remove it, but that
    // allowance is meant for one that appears while the change is running.
    if (Exists(to))
        return Fail(T("Domains.direxists", "Not renamed, the directory exists already: ") + to);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::RenameDomain;
    rec.mailRoot = MailRoot();
    rec.a = oldName;
    rec.b = newName;
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    return Run(std::move(rec), ConvergeRenameDomain, false);
}

Result DeleteDomain(std::string_view name) {
    if (auto p = UserStore::NameProblem(name); !p.empty()) return Fail(p);
    std::string dir = Dir(name), root = UserRoot(name);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::DeleteDomain;
    rec.mailRoot = MailRoot();
    rec.a = name;
    // Set aside under the mail root, next to the domain directories, which keeps the move within
    // one tree.
    rec.b = AsidePath(MailRoot(), name);
    std::vector<std::string> withMail;
    // The users are read now because their profile leaves together with the directory. A domain
    // without a profile is deleted with no names.
    if (Exists(ProfileOf(name))) {
        UserStore::Open o(name);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(name));
        for (const auto& app : UserStore::AppNames())
            if (UserStore::IsUserName(app)) rec.names.push_back(app);
    }
    // Looked up before the run, since afterwards these paths no longer exist. A name unfit for a
    // path is left out of the lookup.
    for (const auto& u : rec.names)
        if (UserStore::NameProblem(u).empty() && Exists(root + u) && !EmptyDir(root + u)) withMail.push_back(u);
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    // The record is copied, not moved: rec.b is needed below for the message.
    Result r = Run(rec, ConvergeDeleteDomain, false);
    if (!r.ok) return r;
    // The mail of the deleted users is kept where no later account of the
    // same name can find it.
    if (Exists(rec.b)) {
        r.message = T("Domains.mailsetaside", "The domain is deleted; its mail is kept in ") + rec.b;
        if (!withMail.empty()) r.message += " (" + Joined(withMail) + ")";
        r.names = withMail;
    }
    return r;
}

// ------------------------------------------------------------ moving users

Result MoveOneUser(std::string_view user, std::string_view from, std::string_view to) {
    // Runs without a journal record and so does all its checks first. SettleUser alone would write
    // over a user of the same name in the target, because it takes one found there for its own
    // unfinished copy.
    std::string u(user);
    if (auto p = UserStore::NameProblem(user); !p.empty()) return Fail(p, {u});
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from), {u});
        if (!RProfstore::AppExists(user)) return Fail(T("Domains.nouser", "No such user"), {u});
    }
    {
        UserStore::Open o(to);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to), {u});
        if (RProfstore::AppExists(user))
            return Fail(T("Domains.userclash", "A user of that name exists on both sides; not moved"), {u});
    }
    std::string srcDir = UserRoot(from) + u, dstDir = UserRoot(to) + u;
    if (Exists(srcDir) && Exists(dstDir) && !EmptyDir(dstDir))
        return Fail(T("Domains.dirclash", "The mail directory exists on both sides; not moved"), {u});
    return SettleUser(from, user, to, user);
}

Result MoveAllUsers(std::string_view from, std::string_view to) {
    // Moving a profile into itself would find every user on both sides and report all of them as
    // clashes.
    if (from == to) return Ok();
    if (!to.empty() && !EnsureProfile(to))
        return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to));
    std::vector<std::string> apps;
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from));
        for (auto& a : UserStore::AppNames())
            if (UserStore::IsUserName(a)) apps.push_back(a);
    }
    std::vector<std::string> failed;
    // A user that cannot be moved does not stop the others; the failed ones are listed together.
    for (const auto& a : apps)
        if (!MoveOneUser(a, from, to).ok) failed.push_back(a);
    if (!failed.empty()) return Fail(T("Domains.notmoved", "Not moved (they stay where they were)"), failed);
    // The settings follow only when all users have moved, because those left behind still depend
    // on them.
    if (!SettleSettings(from, to))
        return Fail(T("Domains.settingsnotmoved",
                      "The users moved, but the local host names or IMAPForNewUsers could not be moved completely"));
    return Ok();
}

// ------------------------------------------------------------ mode switch

Result SwitchToMultiDomain(std::string_view mailroot) {
    SetMailRoot(mailroot);
    std::string D = GetOriginalDomainName();
    // With no domain at all the original one is created; when there are domains but the original
    // is not among them, the first listed takes its place.
    if (NoDomainsDefined()) {
        Result r = CreateDomain(D);
        if (!r.ok) return r;
    } else if (!DomainExists(D)) {
        D = ResetOriginal();
    }
    // A listed domain may lack its directory or profile; SwitchNames opens that profile, so both
    // are made sure of first.
    if (!EnsureDirectory(Dir(D)) || !EnsureProfile(D))
        return Fail(T("Domains.notcreated", "The domain was not created: ") + D);
    {
        UserStore::Open o("");
        if (o.ok()) StoreOriginalDomainName();
    }
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::ToMultiDomain;
    rec.mailRoot = MailRoot();
    rec.a = D;
    // Called before Begin, so a refusal leaves no record behind.
    if (auto refused = SwitchNames("", D, rec.names)) return *refused;
    return RunSwitch(std::move(rec));
}

std::vector<std::string> DomainsKeepingMultiDomain() {
    std::string D = GetOriginalDomainName();
    // The same choice SwitchToSingleDomain makes: the original domain if listed, else the first.
    // Its users can move to the master profile, so it is not among the domains reported.
    if (!DomainExists(D)) {
        auto list = ListDomains();
        if (!list.empty()) D = list.front();
    }
    std::vector<std::string> busy;
    for (const auto& d : ListDomains())
        if (d != D && UserCount(d) > 0) busy.push_back(d);
    return busy;
}

Result SwitchToSingleDomain(std::string_view mailroot) {
    SetMailRoot(mailroot);
    std::string D = GetOriginalDomainName();
    if (!DomainExists(D)) D = ResetOriginal();
    // Only one domain's users can move to the master profile, so users in any other refuse the
    // switch before anything is recorded.
    const std::vector<std::string> busy = DomainsKeepingMultiDomain();
    if (!busy.empty())
        return Fail(T("Domains.otherusers",
                      "Single-domain mode would leave their users unreachable; move or delete the users of"),
                    busy);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::ToSingleDomain;
    rec.mailRoot = MailRoot();
    rec.a = D;
    // With no domain defined D is empty and the record holds no names; ConvergeSwitch then changes
    // just the mode flag.
    if (!D.empty()) {
        // Without a profile there is nobody to move, and opening it merely to look could create
        // it.
        if (Exists(ProfileOf(D)))
            if (auto refused = SwitchNames(D, "", rec.names)) return *refused;
        rec.b = AsidePath(MailRoot(), D);
    }
    Result r = RunSwitch(std::move(rec));
    // The domain's profile has been retired, so KVSINI is turned back to the master profile before
    // anyone uses the old selection.
    if (r.ok) KVSINI::SetDomain("");
    return r;
}

// ------------------------------------------------------------ users

namespace {

Progress ConvergeRenameUser(const ChangeJournal::Record& rec) {
    SetMailRoot(rec.mailRoot);
    const bool fwd = rec.direction == ChangeJournal::Direction::Forward;
    Progress p;
    // Going back is the same move with the names exchanged. If the new record was never written,
    // SettleUser finds no source and reports success, so the undo also works at the earliest
    // point.
    Result r = fwd ? SettleUser(rec.domain, rec.a, rec.domain, rec.b) : SettleUser(rec.domain, rec.b, rec.domain, rec.a);
    if (!r.ok) {
        p.ok = false;
        p.why = r.message;
        p.stuck = {rec.a};
    }
    return p;
}

// The mail goes aside first: a record left without it is only deleted.
Progress ConvergeDeleteUser(const ChangeJournal::Record& rec) {
    SetMailRoot(rec.mailRoot);
    Progress p;
    const std::string dir = UserRoot(rec.domain) + rec.a;
    if (rec.direction == ChangeJournal::Direction::Back) {
        // Put back only when the mail is aside and nothing has taken its place.
        if (Exists(rec.b) && !Exists(dir) && !RProfstore::MoveDirectory(rec.b, dir)) p.ok = false;
        return p;
    }
    if (!SetAside(dir, rec.b)) {
        p.ok = false;
        p.why = T("Users.mailnotsetaside", "The mail directory could not be set aside: ") + dir;
        return p;
    }
    // The mail is out of the way, so from here the deletion can only be finished.
    p.undoable = false;
    UserStore::Open o(rec.domain);
    // A record already gone is a finished step, not a failure.
    if (!o.ok() || (RProfstore::AppExists(rec.a) && !RProfstore::INIDeleteApp(rec.a))) {
        p.ok = false;
        p.why = T("Users.notdeleted", "The user record could not be deleted: ") + rec.a;
    }
    return p;
}

}  // namespace

// firstStep lets the user editor write its edits under the protection of the journal: it runs once
// the record is on disk and before SettleUser reads the old user. When it returns false nothing
// has moved, so no undo is run and only the journal record is removed. A resumed rename does not
// call it again.
Result RenameUser(std::string_view domain, std::string_view oldName, std::string_view newName,
                  const std::function<bool()>& firstStep) {
    if (auto p = UserStore::NameProblem(oldName); !p.empty()) return Fail(p);
    if (auto p = UserStore::NameProblem(newName); !p.empty()) return Fail(p);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::RenameUser;
    rec.mailRoot = MailRoot();
    rec.domain = domain;
    rec.a = oldName;
    rec.b = newName;
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    if (firstStep && !firstStep()) {
        std::string m = T("Edituser.notwritten", "The user record could not be written; nothing was changed");
        if (!ChangeJournal::Clear())
            m += "; " + T("Journal.notcleared", "Setup could not remove its record of the change; ") +
                 T("Journal.nextfinish", "the next start of Setup will finish it");
        return Fail(m);
    }
    return Run(std::move(rec), ConvergeRenameUser, false);
}

Result DeleteUser(std::string_view domain, std::string_view user) {
    if (auto p = UserStore::NameProblem(user); !p.empty()) {
        // Its directory, if any, lies outside the mail root: only the record goes.
        UserStore::Open o(domain);
        // No journal is needed for a single deletion.
        if (o.ok() && RProfstore::INIDeleteApp(user)) return Ok();
        return Fail(p);
    }
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::DeleteUser;
    rec.mailRoot = MailRoot();
    rec.domain = domain;
    rec.a = user;
    const std::string dir = UserRoot(domain) + std::string(user);
    // Kept under the directory that holds the domain's users, so mail from different domains stays
    // apart.
    rec.b = AsidePath(UserRoot(domain), user);
    // Asked before the run, because afterwards the directory is gone in either case.
    const bool withMail = Exists(dir) && !EmptyDir(dir);
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    // rec is passed as a copy, since the message still needs rec.b.
    Result r = Run(rec, ConvergeDeleteUser, false);
    if (r.ok && withMail) {
        // Never handed to a later account of the same name.
        r.message = T("Users.mailsetaside", "The user is deleted; the mail is kept in ") + rec.b;
        r.names = {std::string(user)};
    }
    return r;
}

std::string DomainNameProblem(std::string_view name) {
    // A leading "$" is reserved in the mail root for Setup's own folders such as the one for
    // deleted mail; a domain of that form could collide with it.
    if (!name.empty() && name.front() == '$')
        return T("Domains.dollar", "A domain name may not start with \"$\": ") + std::string(name);
    return UserStore::NameProblem(name);
}

// ------------------------------------------------------------ passwords

bool PasswordsEncrypted() { return S().passwordsEncrypted; }
// Sets the value in memory only. The stored PassEncr flag is written by ConvergePasswords and by
// the domains page.
void SetPasswordsEncrypted(bool on) { S().passwordsEncrypted = on; }
void SetKeySource(KeySource source) { S().keySource = std::move(source); }

namespace {

bool LoadKey(PassEncrypt::State& st, std::string& why) {
    // A source that has been set replaces the whole lookup below, including the refusal of remote
    // operation.
    if (S().keySource) return S().keySource(st, why);
    if (RProfstore::RemoteOperation()) {
        why = T("Domains.noremotekey",
                "The installation key lies on the server's machine; passwords cannot be encrypted from here");
        return false;
    }
    // A missing key file is created, so a first encryption needs no preparation; "created" is
    // therefore as good as "ok".
    auto status = PassEncrypt::LoadKey(st, RProfstore::OurDirectory(), PassEncrypt::KeyFileMode::createIfAbsent);
    if (status == PassEncrypt::KeyStatus::ok || status == PassEncrypt::KeyStatus::created) return true;
    why = T("Domains.nokey", "The installation key is not usable: ") +
          std::string(PassEncrypt::KeyStatusText(status));
    return false;
}

// Decides by form alone whether a password is encrypted: exactly StoredLength characters, all
// hexadecimal digits of either case.
bool IsHex64(std::string_view s) {
    return s.size() == PassEncrypt::StoredLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Brings every password of one profile into the stored form the run wants.
// The forms cannot be mistaken for each other: an encrypted password is 64
// hexadecimal digits, a plain one that may be encrypted has at most 32
// characters, so an interrupted conversion is taken up user by user.
void ConvertProfile(std::string_view domain, bool encrypt, const PassEncrypt::State& st, bool stopAtFirst,
                    Progress& p) {
    // The label used in the results: a user "x" of the master profile appears as "x@Kelvor".
    const std::string where = domain.empty() ? std::string("Kelvor") : std::string(domain);
    if (!domain.empty() && !Exists(ProfileOf(domain))) return;
    UserStore::Open o(domain);
    if (!o.ok()) {
        p.ok = false;
        p.stuck.push_back(where);
        return;
    }
    for (const auto& app : UserStore::AppNames()) {
        if (!UserStore::IsUserName(app)) continue;
        auto pw = UserStore::GetString(app, "Password");
        // Equal means the password already has the wanted form: 64 digits when encrypting,
        // anything else when decrypting. Such users are passed over, which is how an interrupted
        // run finds its place again.
        if (!pw || IsHex64(*pw) == encrypt) continue;
        std::string out;
        bool ok = encrypt ? pw->size() <= EncryptedCapacity && PassEncrypt::EncryptPassword(st, *pw, out)
                          : PassEncrypt::DecryptPassword(st, *pw, out);
        if (ok && RProfstore::INIPutString(app, "Password", out)) {
            p.done.push_back(app + "@" + where);
            continue;
        }
        p.ok = false;
        p.stuck.push_back(app + "@" + where);
        // A forward run stops at once so that less has to be turned back; an undo goes on, to
        // restore as many as it can.
        if (stopAtFirst) return;
    }
}

std::vector<std::string> PasswordProfiles(const ChangeJournal::Record& rec) {
    std::vector<std::string> out;
    // The empty string stands for the master profile: "1" with names x and y gives "", x, y.
    if (rec.a == "1") out.emplace_back();
    out.insert(out.end(), rec.names.begin(), rec.names.end());
    return out;
}

Progress ConvergePasswords(const ChangeJournal::Record& rec) {
    SetMailRoot(rec.mailRoot);
    const bool fwd = rec.direction == ChangeJournal::Direction::Forward;
    // Going back turns the aim round: a recorded encryption (flag true) run backward decrypts, and
    // a recorded decryption encrypts again.
    const bool encrypt = rec.flag == fwd;
    Progress p;
    PassEncrypt::State st;
    // The key is needed in both directions, so without it nothing is touched and the run fails.
    if (!LoadKey(st, p.why)) {
        p.ok = false;
        return p;
    }
    for (const auto& d : PasswordProfiles(rec)) {
        ConvertProfile(d, encrypt, st, fwd, p);
        if (!p.ok && fwd) return p;
    }
    if (!p.ok) return p;
    // The flag follows only once every password has the form it names.
    if (!WriteFlag("PassEncr", encrypt)) {
        p.ok = false;
        p.why = T("Domains.flagnotstored", "The passwords are converted, but PassEncr could not be written");
        return p;
    }
    // Set after the stored flag, so passwords typed from now on are put into the form the profiles
    // hold.
    S().passwordsEncrypted = encrypt;
    return p;
}

}  // namespace

std::optional<std::string> StoredPassword(std::string_view typed, std::string& why) {
    // The longer limit holds in both modes; the shorter one below applies only when the password
    // will be encrypted.
    if (typed.size() > PlainCapacity) {
        why = T("Edituser.longpassword", "A password may have at most 64 characters");
        return std::nullopt;
    }
    // Plain storage needs no key, so a missing one does not get in the way here.
    if (!S().passwordsEncrypted) return std::string(typed);
    if (typed.size() > EncryptedCapacity) {
        why = T("Edituser.longencrypted", "Stored encrypted, a password may have at most 32 characters");
        return std::nullopt;
    }
    PassEncrypt::State st;
    if (!LoadKey(st, why)) return std::nullopt;
    std::string out;
    if (!PassEncrypt::EncryptPassword(st, typed, out)) {
        why = T("Domains.nokey", "The installation key is not usable: ");
        return std::nullopt;
    }
    return out;
}

// Converts a single profile without a journal record and without touching PassEncr. It goes on
// past a failure and reports all the users that were not converted.
Result EncryptPasswords(std::string_view domain) {
    PassEncrypt::State st;
    std::string why;
    if (!LoadKey(st, why)) return Fail(why);
    Progress p;
    ConvertProfile(domain, true, st, false, p);
    return p.ok ? Ok() : Fail(T("Domains.notallconverted", "Not converted"), p.stuck);
}

// The counterpart of EncryptPasswords, under the same terms. Passwords that do not look encrypted
// are passed over, so a second call changes nothing.
Result DecryptPasswords(std::string_view domain) {
    PassEncrypt::State st;
    std::string why;
    if (!LoadKey(st, why)) return Fail(why);
    Progress p;
    ConvertProfile(domain, false, st, false, p);
    return p.ok ? Ok() : Fail(T("Domains.notallconverted", "Not converted"), p.stuck);
}

Result ConvertPasswords(bool encrypt, bool master) {
    // The mode in memory decides: when it already matches, no profile is opened.
    if (encrypt == S().passwordsEncrypted) return Ok();
    PassEncrypt::State st;
    std::string why;
    // The key is loaded before Begin, so an unusable one refuses the change with nothing recorded.
    if (!LoadKey(st, why)) return Fail(why);
    ChangeJournal::Record rec;
    rec.kind = ChangeJournal::Kind::Passwords;
    rec.flag = encrypt;
    rec.mailRoot = MailRoot();
    // The choice goes into the record, so that a resumed run covers the same profiles.
    rec.a = master ? "1" : "0";
    rec.names = ListDomains();
    // Every password is checked before the first is converted.
    std::vector<std::string> bad;
    for (const auto& d : PasswordProfiles(rec)) {
        if (!d.empty() && !Exists(ProfileOf(d))) continue;
        UserStore::Open o(d);
        if (!o.ok()) {
            bad.push_back(d.empty() ? std::string("Kelvor") : d);
            continue;
        }
        for (const auto& app : UserStore::AppNames()) {
            if (!UserStore::IsUserName(app)) continue;
            auto pw = UserStore::GetString(app, "Password");
            if (!pw) continue;
            std::string out;
            // Encrypting needs only the length test. Decrypting is tried out in full, because 64
            // digits alone do not prove that this key fits; the result is thrown away.
            bool ok = encrypt ? pw->size() <= EncryptedCapacity
                              : IsHex64(*pw) && PassEncrypt::DecryptPassword(st, *pw, out);
            if (!ok) {
                bad.push_back(d.empty() ? std::string("Kelvor") : d);
                // One bad password is enough to name the profile, and the message lists profiles,
                // not users.
                break;
            }
        }
    }
    if (!bad.empty())
        return Fail(T(encrypt ? "Domains.cantencrypt" : "Domains.cantdecrypt",
                      encrypt ? "Passwords longer than 32 characters cannot be encrypted; nothing was converted in "
                              : "Not a stored password; nothing was converted in "),
                    bad);
    if (auto refused = Begin(rec)) return From(std::move(*refused));
    return Run(std::move(rec), ConvergePasswords, false);
}

Result Resume(const ChangeJournal::Record& rec) {
    using ChangeJournal::Kind;
    // Picks the converge function the original call used, with resumed set so that the message
    // says the change was finished or undone. A new Kind needs its case here, or its record ends
    // in the failure below.
    switch (rec.kind) {
        case Kind::ToMultiDomain:
        case Kind::ToSingleDomain: return Run(rec, ConvergeSwitch, true);
        case Kind::Passwords: return Run(rec, ConvergePasswords, true);
        case Kind::RenameDomain: return Run(rec, ConvergeRenameDomain, true);
        case Kind::DeleteDomain: return Run(rec, ConvergeDeleteDomain, true);
        case Kind::RenameUser: return Run(rec, ConvergeRenameUser, true);
        case Kind::DeleteUser: return Run(rec, ConvergeDeleteUser, true);
        case Kind::MailRoot: break;  // the basic page's
    }
    return Fail(T("Journal.unknown", "Setup cannot take up this change: ") + ChangeJournal::Describe(rec));
}

// Back to the defaults, including the mail root and any key source. The copies handed to KVSINI
// are not reset, so the setters have to be called again before further use.
void Reset() { S() = State{}; }

}  // namespace SUDomains
