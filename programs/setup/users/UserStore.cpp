// Checked profile work shared by the user, alias and domain modules.
#include "UserStore.h"

#include <algorithm>
#include <cctype>

#include "KVSINI.h"
#include "Paths.h"
#include "RProfstore.h"
#include "Remote.h"

namespace UserStore {

// The length is counted in bytes, so 255 pass and 256 are refused. The message for a long name
// quotes just its first 40 bytes.
std::string NameProblem(std::string_view name) {
    if (!platform::IsSafeComponent(name))
        return Remote::Text("Users.badname", "Not usable as a name (it becomes a directory): ") +
               "\"" + std::string(name) + "\"";
    if (name.size() > NameCapacity)
        return Remote::Text("Users.longname", "A name may have at most 255 characters: ") +
               std::string(name.substr(0, 40)) + "...";
    return {};
}

bool IsUserName(std::string_view app) { return !app.empty() && app.front() != '$'; }

namespace {
// With an empty application name the profile layer lists the applications, otherwise that
// application's keys. The first empty string ends the list, and each name is read with a limit of
// 512.
std::vector<std::string> List(std::string_view app) {
    RProfstore::StringReadState st;
    RProfstore::GetStringList(app, "", st);
    std::vector<std::string> out;
    std::string n;
    while (RProfstore::NextString(st, n, 512), !n.empty()) out.push_back(n);
    RProfstore::CloseStringList(st);
    return out;
}
}  // namespace

std::vector<std::string> AppNames() { return List(""); }
// The test for an empty name matters: List("") would return application names, and the caller
// would take them for keys.
std::vector<std::string> KeyNames(std::string_view app) { return app.empty() ? std::vector<std::string>{} : List(app); }

// All or nothing: a partial set could pass for the whole record, and a caller that copies it and
// then deletes the source would lose keys.
std::optional<Keys> ReadApp(std::string_view app) {
    Keys out;
    for (const auto& k : KeyNames(app)) {
        std::size_t n = 0;
        if (!RProfstore::ItemSize(app, k, n)) return std::nullopt;
        Bytes b(n);
        // An item of size 0 is not fetched but still goes into the result with no bytes, so that a
        // copy keeps the key.
        if (n > 0 && !RProfstore::INIFetchBinary(app, k, b)) return std::nullopt;
        out.emplace_back(k, std::move(b));
    }
    return out;
}

// The count of finished writes decides how much is turned back. If the third of three keys is
// refused, done is 2 and the first two are restored; the refused key itself is not touched again.
// Without `before`, the keys written are deleted.
bool WriteKeys(std::string_view app, const Keys& keys, const std::optional<Keys>& before) {
    std::size_t done = 0;
    for (; done < keys.size(); ++done)
        if (!RProfstore::INIPutBinary(app, keys[done].first, keys[done].second)) break;
    if (done == keys.size()) return true;
    for (std::size_t i = 0; i < done; ++i) {
        const std::string& k = keys[i].first;
        const Bytes* old = nullptr;
        if (before)
            for (const auto& [bk, bv] : *before)
                if (bk == k) old = &bv;
        if (old)
            RProfstore::INIPutBinary(app, k, *old);
        else
            RProfstore::INIDeleteKey(app, k);
    }
    return false;
}

// Nothing is returned when the read fails, which a caller can tell from a value that is present
// but empty.
std::optional<std::string> GetString(std::string_view app, std::string_view key, std::size_t capacity) {
    std::string v;
    if (!RProfstore::INIGetString(app, key, v, capacity)) return std::nullopt;
    return v;
}

// Takes the characters alone; no terminating zero is added.
Bytes FromString(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Strips spaces only, so tabs and line ends stay. For " ab " the first and last positions are 1
// and 2, which gives two characters; a text of spaces alone gives an empty string.
std::string Trim(std::string_view s) {
    auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string DomainDirectory(std::string_view mailroot, std::string_view domain) {
    return RProfstore::MakeSubName(mailroot, domain);
}

std::string UserDirectory(std::string_view mailroot, std::string_view domain) {
    std::string d = domain.empty() ? std::string(mailroot) : DomainDirectory(mailroot, domain);
    // An empty root stays empty; adding a separator to it would name the root of the file system.
    // The separator added is the kind the path already uses.
    if (!d.empty() && d.back() != '/' && d.back() != '\\') d += RProfstore::SeparatorOf(d);
    return d;
}

std::string ProfileName(std::string_view mailroot, std::string_view domain, bool tni) {
    // The master profile is a bare file name, without the mail root; only domain profiles lie
    // under it.
    if (domain.empty()) return tni ? "Kelvor.TNI" : "Kelvor.INI";
    return RProfstore::MakeSubName(DomainDirectory(mailroot, domain), tni ? "DOMAIN.TNI" : "DOMAIN.INI");
}

Open::Open(std::string_view domain) {
    if (KVSINI::OpenCount() != 0) {
        // Another profile is open: working here would reach the wrong file.
        RProfstore::ReportFailure(
            Remote::Text("Access.nested", "Cannot switch to another profile while one is open: ") +
            std::string(domain.empty() ? "Kelvor" : domain));
        return;
    }
    previous_ = KVSINI::CurrentDomain();
    KVSINI::SetDomain(domain);
    // Set before the open is tried, so the destructor closes the bracket and restores the domain
    // even when the open fails. In the refused case above it stays false and the destructor leaves
    // the outer bracket alone.
    opened_ = true;
    ok_ = KVSINI::OpenINIFile();
}

Open::~Open() {
    if (opened_) {
        // Close first, while KVSINI still names the profile that was opened here; only then may
        // the earlier domain come back.
        KVSINI::CloseINIFile();
        KVSINI::SetDomain(previous_);
    }
}

}  // namespace UserStore
