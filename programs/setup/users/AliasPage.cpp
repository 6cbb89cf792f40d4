// The aliases page's logic.
#include "AliasPage.h"

#include <algorithm>

#include "KVSINI.h"
#include "OSRandom.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "UserStore.h"
#include "WildCard.h"

namespace AliasPage {

namespace {
constexpr std::string_view ALIAS = "$ALIAS";
std::string T(std::string_view label, std::string_view fallback) { return Remote::Text(label, fallback); }
}  // namespace

// Tries the name against each alias as a wildcard template, between its own open and close of the
// profile. The loop has no early exit, and the answer does not tell which alias matched.
bool AliasMatch(std::string_view name) {
    KVSINI::OpenINIFile();
    bool found = false;
    for (const auto& a : UserStore::KeyNames(ALIAS))
        if (WildCard::WildMatch(name, a)) found = true;
    KVSINI::CloseINIFile();
    return found;
}

// Draws 24 characters from an alphabet without l, I, O, 0 and 1, which are easily mistaken for one
// another. CreateWildcard uses it for the mailbox behind the wildcard alias.
std::string RandomPassword() {
    static constexpr std::string_view chars =
        "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string pw;
    for (int i = 0; i < 24; ++i) pw += chars[platform::RandomBelow(static_cast<std::uint32_t>(chars.size()))];
    return pw;
}

Page::Page(bool addWild) : addWild_(addWild) {}

// Rebuilds the list from the profile, sorted by the number in each record. Loading can also write:
// it renumbers when a record has no number, and it adds the wildcard if that was asked for. A
// profile that does not open leaves the page read-only with an empty list.
void Page::Load() {
    entries_.clear();
    SetReadOnly(!KVSINI::OpenINIFile());
    bool missing = false;
    if (!ReadOnly()) {
        // Stable by number: equal numbers keep the order of enumeration.
        std::vector<std::pair<std::uint16_t, std::string>> found;
        for (const auto& a : UserStore::KeyNames(ALIAS)) {
            // A wildcard that already exists cancels the request, so its record is not
            // overwritten.
            if (a == "*") addWild_ = false;
            std::uint16_t n = EditAlias::GetNumber(a);
            if (n == EditAlias::NoNumber) missing = true;
            found.emplace_back(n, a);
        }
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& f : found) entries_.push_back(f.second);
    }
    if (!ReadOnly()) {
        // Renumbering comes before the wildcard is added, because CreateWildcard takes the list
        // length as its number.
        if (missing) UpdateIndices(0);
        // The request is dropped once it is met; after a failed write it stays set, and the next
        // load tries again.
        if (addWild_ && CreateWildcard()) addWild_ = false;
    }
    KVSINI::CloseINIFile();
}

bool Page::CreateWildcard() {
    EditAlias::Record r;
    // The wildcard goes last, so that specific aliases take precedence over it: with three entries
    // numbered 0 to 2 it gets 3.
    r.number = static_cast<std::uint16_t>(entries_.size());
    r.addresses = {"unknown"};
    if (!RProfstore::INIPutBinary(ALIAS, "*", EditAlias::Encode(r))) return false;
    // The list grows after the record is written, so a failed write leaves no entry without a
    // record.
    entries_.push_back("*");
    // "unknown" gets a mailbox nobody can open until the administrator sets
    // a password: a random one, never shown.
    if (!RProfstore::KeyExists("unknown", "Password")) {
        std::string why;
        std::string pw = RandomPassword();
        auto stored = SUDomains::StoredPassword(pw, why);
        if (!stored) {
            // Encryption is on but unavailable: the user is not made rather
            // than made with a password in a form the server cannot read.
            Report(why);
            // Still a success, since the alias itself has been written and listed.
            return true;
        }
        RProfstore::INIPutString("unknown", "Password", *stored);
    }
    return true;
}

bool Page::UpdateIndices(std::size_t from) {
    bool ok = true;
    for (std::size_t i = from; i < entries_.size(); ++i)
        ok = EditAlias::SetNumber(static_cast<std::uint16_t>(i), entries_[i]) && ok;
    return ok;
}

std::string Page::CheckNewName(std::string_view typed) const {
    std::string name = UserStore::Lower(UserStore::Trim(typed));
    if (name.empty()) return T("Aliases.empty", "An alias needs a name");
    if (name.size() > UserStore::NameCapacity) return T("Aliases.long", "An alias name may have at most 255 characters");
    KVSINI::OpenINIFile();
    std::string m;
    if (RProfstore::AppExists(name))
        m = T("Aliases.UserExists", "There is already a user with this name");
    else if (RProfstore::KeyExists(ALIAS, name))
        m = T("Aliases.AliasExists", "There is already an alias with this name");
    KVSINI::CloseINIFile();
    return m;
}

bool Page::AddNew(std::string_view typed, std::size_t position, const std::vector<std::string>& addresses,
                  bool isPrivate, std::string* why) {
    std::string name = UserStore::Lower(UserStore::Trim(typed));
    std::string m = CheckNewName(name);
    if (m.empty()) {
        EditAlias::Editor ed(name);
        ed.Load();
        if (!ed.Save(addresses, isPrivate, &m) && m.empty()) m = T("Aliases.notwritten", "The alias could not be written");
    }
    if (!m.empty()) {
        if (why) *why = m;
        return false;
    }
    // A position past the end means append: 10 in a list of three becomes 3.
    position = std::min(position, entries_.size());
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), name);
    // Entries before the position keep their numbers. Inserting at 1 into a, b, c gives the new
    // alias 1, b 2 and c 3.
    UpdateIndices(position);
    Changed(ID::List);
    return true;
}

bool Page::Rename(std::size_t index, std::string_view typed, std::string* why) {
    if (index >= entries_.size()) return false;
    std::string name = UserStore::Lower(UserStore::Trim(typed));
    // An empty or unchanged name counts as success without a write; otherwise CheckNewName would
    // find the alias itself and refuse.
    if (name.empty() || name == entries_[index]) return true;
    std::string m = CheckNewName(name);
    bool ok = m.empty() && KVSINI::OpenINIFile() && RProfstore::INIRenameKey(ALIAS, entries_[index], name);
    KVSINI::CloseINIFile();
    if (!ok) {
        if (why) *why = m.empty() ? T("Aliases.notrenamed", "The alias could not be renamed") : m;
        return false;
    }
    entries_[index] = name;
    Changed(ID::List);
    return true;
}

bool Page::Promote(std::size_t index) {
    if (index == 0 || index >= entries_.size()) return false;
    std::swap(entries_[index - 1], entries_[index]);
    Changed(ID::List);
    return UpdateIndices(index - 1);
}

bool Page::Demote(std::size_t index) {
    // Written as index + 1 because size() - 1 would wrap round on an empty list.
    if (index + 1 >= entries_.size()) return false;
    std::swap(entries_[index], entries_[index + 1]);
    Changed(ID::List);
    return UpdateIndices(index);
}

bool Page::Delete(std::size_t index) {
    if (index >= entries_.size()) return false;
    bool ok = KVSINI::OpenINIFile() && RProfstore::INIDeleteKey(ALIAS, entries_[index]);
    KVSINI::CloseINIFile();
    if (!ok) return false;
    // The entry leaves the list after its key is gone from the profile, so a failed deletion
    // leaves both as they were.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    Changed(ID::List);
    // Closes the gap: deleting 1 from a, b, c moves c from 2 to 1. After deleting the last entry
    // there is nothing to renumber.
    return UpdateIndices(index);
}

}  // namespace AliasPage
