// Domain storage and the moves between the single-domain and the
// multi-domain layout.
#include "SUDomains.h"

#include <algorithm>
#include <cctype>

#include "KVSINI.h"
#include "PassEncrypt.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserStore.h"

namespace SUDomains {

namespace {

constexpr std::string_view SYS = "$SYS";

struct State {
    std::string masterBase = "Kelvor";
    bool tni = false;
    std::string mailRoot;
    std::string original = std::string(Placeholder);
    bool passwordsEncrypted = false;
    KeySource keySource;
};

State& S() {
    static State s;
    return s;
}

std::string T(std::string_view label, std::string_view fallback) { return Remote::Text(label, fallback); }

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
    std::string n;
    while (RProfstore::NextString(st, n, 512), !n.empty()) out.push_back(n);
    RProfstore::CloseStringList(st);
    return out;
}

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
    if (Exists(p)) return true;
    { UserStore::Open o(domain); }
    if (Exists(p)) return true;
    RProfstore::ReportFailure(T("Domains.cantcreate", "The domain profile could not be created: ") + p);
    return false;
}

bool EnsureDirectory(const std::string& dir) { return Exists(dir) || RProfstore::MakeDirectory(dir); }

// --- Moves, each with what undoes it.

struct Move {
    bool user = false;
    std::string app, key;  // key: a "$" application's key moved alone
};

std::optional<UserStore::Bytes> ReadItem(std::string_view app, std::string_view key) {
    std::size_t n = 0;
    if (!RProfstore::ItemSize(app, key, n)) return std::nullopt;
    UserStore::Bytes b(n);
    if (n > 0 && !RProfstore::INIFetchBinary(app, key, b)) return std::nullopt;
    return b;
}

// One key of a "$" application ($ALIAS): written, checked, then removed
// from the source. A key present on both sides stays where it is.
Result MoveKey(std::string_view app, std::string_view key, std::string_view from, std::string_view to) {
    std::optional<UserStore::Bytes> value;
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from));
        value = ReadItem(app, key);
    }
    if (!value) return Fail(T("Domains.cantreadkey", "Could not read ") + std::string(app) + "/" + std::string(key));
    {
        UserStore::Open o(to);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to));
        if (RProfstore::KeyExists(app, key))
            return Fail(T("Domains.keyclash", "Exists on both sides, not moved: ") + std::string(app) + "/" +
                        std::string(key));
        if (!RProfstore::INIPutBinary(app, key, *value))
            return Fail(T("Domains.movefailed", "Not moved: ") + std::string(app) + "/" + std::string(key));
    }
    bool deleted;
    {
        UserStore::Open o(from);
        deleted = o.ok() && RProfstore::INIDeleteKey(app, key);
    }
    if (!deleted) {
        UserStore::Open o(to);
        RProfstore::INIDeleteKey(app, key);
        return Fail(T("Domains.movefailed", "Not moved: ") + std::string(app) + "/" + std::string(key));
    }
    return Ok();
}

void Undo(const std::vector<Move>& moves, std::string_view from, std::string_view to) {
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
        if (it->user)
            MoveOneUser(it->app, to, from);
        else
            MoveKey(it->app, it->key, to, from);
    }
}

struct SourceState {
    std::optional<std::uint8_t> imap;
    std::vector<std::string> apps;
    std::vector<std::string> local;
};

}  // namespace

// ------------------------------------------------------------ names

void SetMasterININame(std::string_view base, bool tni) {
    S().masterBase = base;
    S().tni = tni;
    KVSINI::SetTNIMode(tni);
}
bool TNIMode() { return S().tni; }

void SetMailRoot(std::string_view dir) {
    std::string d(dir);
    if (!d.empty() && d.back() != '/' && d.back() != '\\') d += RProfstore::SeparatorOf(d);
    S().mailRoot = d;
    KVSINI::SetMailroot(d);
}
std::string MailRoot() { return S().mailRoot; }

void LoadOriginalDomainName() {
    std::string name;
    if (auto v = UserStore::GetString(SYS, "OriginalDomainName", 255)) {
        name = *v;
    } else if (auto old = UserStore::GetString(SYS, "DefaultDomainName", 255)) {
        name = *old;
        RProfstore::INIDeleteKey(SYS, "DefaultDomainName");
    }
    S().original = name.empty() ? std::string(Placeholder) : name;
}

bool StoreOriginalDomainName() { return RProfstore::INIPutString(SYS, "OriginalDomainName", S().original); }

std::string GetOriginalDomainName() { return S().original.empty() ? std::string(Placeholder) : S().original; }
void SetOriginalDomainName(std::string_view name) { S().original = name; }

bool OriginalNotRenamed(std::string& name) {
    name = GetOriginalDomainName();
    return name == Placeholder;
}

std::string ResetOriginal() {
    auto list = ListDomains();
    if (list.empty()) return {};
    S().original = list.front();
    return list.front();
}

// ------------------------------------------------------------ list

std::vector<std::string> ListDomains() {
    UserStore::Open o("");
    if (!o.ok()) return {};
    return ReadList(SYS, "Domains");
}

bool StoreDomainList(const std::vector<std::string>& names) {
    UserStore::Open o("");
    return o.ok() && RProfstore::INIPutBinary(SYS, "Domains", ListBytes(names));
}

bool NoDomainsDefined() { return ListDomains().empty(); }

bool DomainExists(std::string_view name) {
    if (name.empty()) return false;
    auto l = ListDomains();
    return std::find(l.begin(), l.end(), name) != l.end();
}

// ------------------------------------------------------------ domains

Result CreateDomain(std::string_view name) {
    if (auto p = UserStore::NameProblem(name); !p.empty()) return Fail(p);
    auto list = ListDomains();
    if (std::find(list.begin(), list.end(), name) != list.end()) return Ok();
    if (!EnsureDirectory(Dir(name)) || !EnsureProfile(name))
        return Fail(T("Domains.notcreated", "The domain was not created: ") + std::string(name));
    list.emplace_back(name);
    if (!StoreDomainList(list))
        return Fail(T("Domains.listnotadded", "The domain list could not be written; not added: ") +
                    std::string(name));
    return Ok();
}

Result RenameDomain(std::string_view oldName, std::string_view newName) {
    if (oldName == newName) return Ok();
    if (auto p = UserStore::NameProblem(newName); !p.empty()) return Fail(p);
    auto list = ListDomains();
    auto it = std::find(list.begin(), list.end(), oldName);
    if (it == list.end()) return Fail(T("Domains.nosuch", "No such domain: ") + std::string(oldName));
    if (std::find(list.begin(), list.end(), newName) != list.end())
        return Fail(T("Domains.exists", "A domain of that name exists already: ") + std::string(newName));
    std::string from = Dir(oldName), to = Dir(newName);
    if (Exists(to))
        return Fail(T("Domains.direxists", "Not renamed, the directory exists already: ") + to);
    bool moved = false;
    if (Exists(from)) {
        if (!RProfstore::MoveDirectory(from, to))
            return Fail(T("Domains.notrenamed", "The domain directory could not be moved; not renamed: ") +
                        std::string(oldName));
        moved = true;
    }
    *it = newName;
    if (!StoreDomainList(list)) {
        if (moved) RProfstore::MoveDirectory(to, from);
        return Fail(T("Domains.listnotrenamed", "The domain list could not be written; not renamed: ") +
                    std::string(oldName));
    }
    if (S().original == oldName) {
        S().original = newName;
        UserStore::Open o("");
        if (o.ok()) StoreOriginalDomainName();
    }
    return Ok();
}

std::uint32_t UserCount(std::string_view name) {
    if (!name.empty() && !Exists(ProfileOf(name))) return 0;
    UserStore::Open o(name);
    if (!o.ok()) return 0;
    std::uint32_t n = 0;
    for (const auto& a : UserStore::AppNames())
        if (UserStore::IsUserName(a)) ++n;
    return n;
}

Result DeleteDomain(std::string_view name) {
    if (auto p = UserStore::NameProblem(name); !p.empty()) return Fail(p);
    std::string dir = Dir(name), root = UserRoot(name);
    std::vector<std::string> withMail;
    if (Exists(ProfileOf(name))) {
        UserStore::Open o(name);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(name));
        for (const auto& app : UserStore::AppNames()) {
            if (app == SYS) continue;
            if (UserStore::IsUserName(app) && UserStore::NameProblem(app).empty()) {
                std::string d = root + app;
                if (Exists(d) && !RProfstore::DeleteDirectory(d)) withMail.push_back(app);
            }
            RProfstore::INIDeleteApp(app);
        }
    }
    auto list = ListDomains();
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    if (!StoreDomainList(list))
        return Fail(T("Domains.listfailed", "The domain list could not be written: ") + std::string(name));
    std::string unknown = RProfstore::MakeSubName(dir, "Unknown");
    if (Exists(unknown)) RProfstore::DeleteDirectory(unknown);
    for (const char* f : {"DOMAIN.INI", "DOMAIN.TNI"}) {
        std::string p = RProfstore::MakeSubName(dir, f);
        if (Exists(p)) RProfstore::DeleteFile(p);
    }
    if (S().original == name) ResetOriginal();
    if (Exists(dir) && !RProfstore::DeleteDirectory(dir)) {
        std::string m = T("Domains.CantDelete", "The directory of the domain could not be deleted: ") + dir;
        if (!withMail.empty()) m += "; " + T("Domains.mailremains", "mail remains for");
        Result r = Fail(m, withMail);
        r.ok = true;  // the domain is gone; only its directory stays
        return r;
    }
    return Ok();
}

// ------------------------------------------------------------ moving users

Result MoveOneUser(std::string_view user, std::string_view from, std::string_view to) {
    std::string u(user);
    // A record whose name cannot be a directory name stays where it is: its
    // directory would lie outside the mail root.
    if (auto p = UserStore::NameProblem(user); !p.empty()) return Fail(p, {u});
    std::optional<UserStore::Keys> keys;
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from), {u});
        if (!RProfstore::AppExists(user)) return Fail(T("Domains.nouser", "No such user"), {u});
        keys = UserStore::ReadApp(user);
    }
    if (!keys) return Fail(T("Domains.cantreaduser", "Could not read the user record"), {u});
    std::string srcDir = UserRoot(from) + u, dstDir = UserRoot(to) + u;
    {
        UserStore::Open o(to);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to), {u});
        if (RProfstore::AppExists(user))
            return Fail(T("Domains.userclash", "A user of that name exists on both sides; not moved"), {u});
    }
    bool haveDir = Exists(srcDir);
    if (haveDir && Exists(dstDir))
        return Fail(T("Domains.dirclash", "The mail directory exists on both sides; not moved"), {u});
    bool written;
    {
        UserStore::Open o(to);
        written = o.ok() && UserStore::WriteKeys(user, *keys, std::nullopt);
        if (o.ok() && !written) RProfstore::INIDeleteApp(user);
    }
    if (!written) return Fail(T("Domains.notwritten", "The user record could not be written; not moved"), {u});
    auto dropCopy = [&] {
        UserStore::Open o(to);
        if (o.ok()) RProfstore::INIDeleteApp(user);
    };
    if (haveDir && !RProfstore::MoveDirectory(srcDir, dstDir)) {
        dropCopy();
        return Fail(T("Domains.dirnotmoved", "The mail directory could not be moved; not moved"), {u});
    }
    bool deleted;
    {
        UserStore::Open o(from);
        deleted = o.ok() && RProfstore::INIDeleteApp(user);
    }
    if (!deleted) {
        if (haveDir) RProfstore::MoveDirectory(dstDir, srcDir);
        dropCopy();
        return Fail(T("Domains.notdeleted", "The old user record could not be removed; not moved"), {u});
    }
    return Ok();
}

namespace {

// allOrNothing: names on both sides refuse the whole move, and a failure
// undoes what had moved.
Result MoveAll(std::string_view from, std::string_view to, bool allOrNothing) {
    if (from == to) return Ok();
    if (!to.empty() && !EnsureProfile(to))
        return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to));
    SourceState src;
    {
        UserStore::Open o(from);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(from));
        std::uint8_t b = 0;
        if (RProfstore::INIFetch(SYS, "IMAPForNewUsers", b)) src.imap = b;
        for (auto& a : UserStore::AppNames())
            if (a != SYS) src.apps.push_back(a);
        src.local = ReadList(SYS, "Local");
    }
    std::vector<std::string> clashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> keysOf;  // "$" applications
    {
        UserStore::Open o(to);
        if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(to));
        for (const auto& a : src.apps)
            if (UserStore::IsUserName(a) && RProfstore::AppExists(a)) clashes.push_back(a);
    }
    for (const auto& a : src.apps) {
        if (UserStore::IsUserName(a)) continue;
        UserStore::Open o(from);
        keysOf.emplace_back(a, UserStore::KeyNames(a));
    }
    {
        UserStore::Open o(to);
        for (const auto& [a, keys] : keysOf)
            for (const auto& k : keys)
                if (RProfstore::KeyExists(a, k)) clashes.push_back(a + "/" + k);
    }
    if (allOrNothing && !clashes.empty())
        return Fail(T("Domains.clash", "Nothing was moved; these exist on both sides"), clashes);

    std::vector<Move> moved;
    std::vector<std::string> failed;
    for (const auto& a : src.apps) {
        if (!UserStore::IsUserName(a)) continue;
        if (std::find(clashes.begin(), clashes.end(), a) != clashes.end()) {
            failed.push_back(a);
            continue;
        }
        if (MoveOneUser(a, from, to).ok)
            moved.push_back({true, a, {}});
        else
            failed.push_back(a);
        if (allOrNothing && !failed.empty()) break;
    }
    for (const auto& [a, keys] : keysOf) {
        if (allOrNothing && !failed.empty()) break;
        for (const auto& k : keys) {
            if (std::find(clashes.begin(), clashes.end(), a + "/" + k) != clashes.end()) {
                failed.push_back(a + "/" + k);
                continue;
            }
            if (MoveKey(a, k, from, to).ok)
                moved.push_back({false, a, k});
            else
                failed.push_back(a + "/" + k);
            if (allOrNothing && !failed.empty()) break;
        }
    }
    if (allOrNothing && !failed.empty()) {
        Undo(moved, from, to);
        return Fail(T("Domains.moveundone", "The move failed and was undone; the users stay where they were"),
                    failed);
    }
    // The profile-wide settings follow the users; each source key goes only
    // once the target holds it.
    bool settingsOk = true;
    if (src.imap) {
        bool have;
        {
            UserStore::Open o(to);
            have = o.ok() && (RProfstore::KeyExists(SYS, "IMAPForNewUsers") ||
                              RProfstore::INIPut(SYS, "IMAPForNewUsers", *src.imap));
        }
        if (have) {
            UserStore::Open o(from);
            settingsOk = o.ok() && RProfstore::INIDeleteKey(SYS, "IMAPForNewUsers") && settingsOk;
        } else {
            settingsOk = false;
        }
    }
    {
        std::vector<std::string> merged = src.local;
        bool written;
        {
            UserStore::Open o(to);
            written = o.ok();
            if (written) {
                for (auto& n : ReadList(SYS, "Local"))
                    if (std::find(merged.begin(), merged.end(), n) == merged.end()) merged.push_back(n);
                // No names on either side: no key is made.
                if (!merged.empty() || RProfstore::KeyExists(SYS, "Local"))
                    written = RProfstore::INIPutBinary(SYS, "Local", ListBytes(merged));
            }
        }
        if (written) {
            UserStore::Open o(from);
            if (o.ok() && RProfstore::KeyExists(SYS, "Local"))
                settingsOk = RProfstore::INIDeleteKey(SYS, "Local") && settingsOk;
        } else {
            settingsOk = false;
        }
    }
    if (!failed.empty())
        return Fail(T("Domains.notmoved", "Not moved (they stay where they were)"), failed);
    if (!settingsOk)
        return Fail(T("Domains.settingsnotmoved",
                      "The users moved, but the local host names or IMAPForNewUsers could not be moved completely"));
    return Ok();
}

}  // namespace

Result MoveAllUsers(std::string_view from, std::string_view to) { return MoveAll(from, to, false); }

// ------------------------------------------------------------ mode switch

Result SwitchToMultiDomain(std::string_view mailroot) {
    SetMailRoot(mailroot);
    std::string D = GetOriginalDomainName();
    if (NoDomainsDefined()) {
        Result r = CreateDomain(D);
        if (!r.ok) return r;
    } else if (!DomainExists(D)) {
        D = ResetOriginal();
    }
    if (!EnsureDirectory(Dir(D)) || !EnsureProfile(D))
        return Fail(T("Domains.notcreated", "The domain was not created: ") + D);
    Result r = MoveAll("", D, true);
    {
        UserStore::Open o("");
        if (o.ok()) StoreOriginalDomainName();
    }
    return r;
}

Result SwitchToSingleDomain(std::string_view mailroot) {
    SetMailRoot(mailroot);
    std::string D = GetOriginalDomainName();
    if (!DomainExists(D)) D = ResetOriginal();
    std::vector<std::string> busy;
    for (const auto& d : ListDomains())
        if (d != D && UserCount(d) > 0) busy.push_back(d);
    if (!busy.empty())
        return Fail(T("Domains.otherusers",
                      "Single-domain mode would leave their users unreachable; move or delete the users of"),
                    busy);
    if (!D.empty()) {
        Result r = MoveAll(D, "", true);
        if (!r.ok) return r;
        DeleteDomain(D);
        S().original = D;
        UserStore::Open o("");
        if (o.ok()) StoreOriginalDomainName();
    }
    KVSINI::SetDomain("");
    return Ok();
}

// ------------------------------------------------------------ passwords

bool PasswordsEncrypted() { return S().passwordsEncrypted; }
void SetPasswordsEncrypted(bool on) { S().passwordsEncrypted = on; }
void SetKeySource(KeySource source) { S().keySource = std::move(source); }

namespace {

bool LoadKey(PassEncrypt::State& st, std::string& why) {
    if (S().keySource) return S().keySource(st, why);
    if (RProfstore::RemoteOperation()) {
        why = T("Domains.noremotekey",
                "The installation key lies on the server's machine; passwords cannot be encrypted from here");
        return false;
    }
    auto status = PassEncrypt::LoadKey(st, RProfstore::OurDirectory(), PassEncrypt::KeyFileMode::createIfAbsent);
    if (status == PassEncrypt::KeyStatus::ok || status == PassEncrypt::KeyStatus::created) return true;
    why = T("Domains.nokey", "The installation key is not usable: ") +
          std::string(PassEncrypt::KeyStatusText(status));
    return false;
}

bool IsHex64(std::string_view s) {
    return s.size() == PassEncrypt::StoredLength &&
           std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Converts one profile's passwords; all or none.
Result Convert(std::string_view domain, bool encrypt, const PassEncrypt::State& st) {
    if (!domain.empty() && !Exists(ProfileOf(domain))) return Ok();
    UserStore::Open o(domain);
    if (!o.ok()) return Fail(T("Domains.cantopen", "Cannot open the profile of ") + std::string(domain));
    std::vector<std::pair<std::string, std::string>> now, before;
    std::vector<std::string> bad;
    for (const auto& app : UserStore::AppNames()) {
        if (!UserStore::IsUserName(app)) continue;
        auto pw = UserStore::GetString(app, "Password");
        if (!pw) continue;
        std::string out;
        bool ok;
        if (encrypt)
            ok = pw->size() <= EncryptedCapacity && PassEncrypt::EncryptPassword(st, *pw, out);
        else
            ok = IsHex64(*pw) && PassEncrypt::DecryptPassword(st, *pw, out);
        if (!ok) bad.push_back(app);
        now.emplace_back(app, out);
        before.emplace_back(app, *pw);
    }
    if (!bad.empty())
        return Fail(T(encrypt ? "Domains.cantencrypt" : "Domains.cantdecrypt",
                      encrypt ? "Passwords longer than 32 characters cannot be encrypted; nothing converted in "
                              : "Not a stored password; nothing converted in ") +
                        (domain.empty() ? std::string("Kelvor") : std::string(domain)),
                    bad);
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (!RProfstore::INIPutString(now[i].first, "Password", now[i].second)) {
            for (std::size_t j = 0; j < i; ++j) RProfstore::INIPutString(before[j].first, "Password", before[j].second);
            return Fail(T("Domains.convertfailed", "The passwords could not be written; nothing converted in ") +
                        std::string(domain));
        }
    }
    return Ok();
}

}  // namespace

std::optional<std::string> StoredPassword(std::string_view typed, std::string& why) {
    if (typed.size() > PlainCapacity) {
        why = T("Edituser.longpassword", "A password may have at most 64 characters");
        return std::nullopt;
    }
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

Result EncryptPasswords(std::string_view domain) {
    PassEncrypt::State st;
    std::string why;
    if (!LoadKey(st, why)) return Fail(why);
    return Convert(domain, true, st);
}

Result DecryptPasswords(std::string_view domain) {
    PassEncrypt::State st;
    std::string why;
    if (!LoadKey(st, why)) return Fail(why);
    return Convert(domain, false, st);
}

Result ConvertPasswords(bool encrypt, bool master) {
    if (encrypt == S().passwordsEncrypted) return Ok();
    PassEncrypt::State st;
    std::string why;
    if (!LoadKey(st, why)) return Fail(why);
    std::vector<std::string> domains = ListDomains();
    if (master) domains.insert(domains.begin(), std::string());
    std::vector<std::string> done, failed;
    for (const auto& d : domains) {
        if (Convert(d, encrypt, st).ok)
            done.push_back(d);
        else
            failed.push_back(d.empty() ? std::string("Kelvor") : d);
    }
    bool flagged = false;
    if (failed.empty()) {
        UserStore::Open o("");
        std::uint8_t b = encrypt ? 1 : 0;
        flagged = o.ok() && RProfstore::INIPut(SYS, "PassEncr", b);
        if (!flagged) failed.push_back("PassEncr");
    }
    if (!flagged) {
        for (const auto& d : done) Convert(d, !encrypt, st);
        return Fail(T("Domains.notconverted", "No password was converted; these could not be"), failed);
    }
    S().passwordsEncrypted = encrypt;
    return Ok();
}

void Reset() { S() = State{}; }

}  // namespace SUDomains
