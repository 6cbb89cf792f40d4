// The domains page's logic.
#include "DomainPage.h"

#include <algorithm>

#include "AliasPage.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserStore.h"

namespace DomainPage {

// Keeps the domain list being edited in entries_ and passes the real work on to SUDomains. Load
// fills the list and the encryption state from the master profile, and a profile that cannot be
// opened makes the page read-only. changed_ marks a list that differs from the stored one: Promote
// only sets it, while Add, Rename and Delete store a pending order first, because SUDomains works
// from the list on disk. StoreData writes the list, and Close calls it before it looks at the
// original domain's name.
Page::Page(bool acceptUnknown) : acceptUnknown_(acceptUnknown) { DeclareCheck(ID::Revert); }

const char* Page::EncryptionLabel() const {
    return SUDomains::PasswordsEncrypted() ? "Domains.DecrPass" : "Domains.EncrPass";
}

void Page::Load() {
    SetChecked(ID::Revert, false);
    {
        UserStore::Open o("");
        SetReadOnly(!o.ok());
        std::uint8_t b = 0;
        SUDomains::SetPasswordsEncrypted(o.ok() && RProfstore::INIFetch(RProfstore::ServerApp, "PassEncr", b) && b != 0);
    }
    entries_ = SUDomains::ListDomains();
    if (acceptUnknown_ && !ReadOnly()) {
        for (const auto& d : entries_) {
            // A name unfit for a directory is skipped before KVSINI is pointed at its profile.
            if (!UserStore::NameProblem(d).empty()) continue;
            KVSINI::SetDomain(d);
            AliasPage::Page wild(true);
            wild.LoadValues();
            // Back to the master profile, so that later calls do not land in the last domain
            // visited.
            KVSINI::SetDomain("");
        }
        // One pass is enough: a second Load must not go through the aliases again.
        acceptUnknown_ = false;
    }
}

std::string Page::Normalised(std::string_view typed) { return UserStore::Lower(UserStore::Trim(typed)); }

std::string Page::CheckNewName(std::string_view typed) const {
    const std::string name = Normalised(typed);
    if (std::find(entries_.begin(), entries_.end(), name) != entries_.end())
        return Remote::Text("Domains.exists", "A domain of that name exists already: ") + name;
    return SUDomains::DomainNameProblem(name);
}

SUDomains::Result Page::Add(std::string_view typed, std::size_t position) {
    std::string name = Normalised(typed);
    if (name.empty()) return {};
    if (std::find(entries_.begin(), entries_.end(), name) != entries_.end()) {
        std::string m = CheckNewName(name);
        RProfstore::ReportFailure(m);
        return {false, m, {name}};
    }
    // The list as shown goes first, so the new domain is appended to it.
    if (changed_ && !StoreData()) return {false, {}, {}};
    auto r = SUDomains::CreateDomain(name);
    if (!r.ok) return r;
    // Past the end means append: position 9 with 3 entries becomes 3.
    position = std::min(position, entries_.size());
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), name);
    // CreateDomain appended the name on disk, but the page may show it higher up, so the list is
    // written again: stored a, b, new becomes a, new, b.
    changed_ = true;
    StoreData();
    Changed(ID::List);
    return r;
}

SUDomains::Result Page::Rename(std::size_t index, std::string_view typed) {
    if (index >= entries_.size()) return {};
    std::string name = Normalised(typed);
    // An unchanged name counts as success and starts no journalled change.
    if (name.empty() || name == entries_[index]) return {true, {}, {}};
    if (changed_ && !StoreData()) return {false, {}, {}};
    auto r = SUDomains::RenameDomain(entries_[index], name);
    if (r.ok) {
        entries_[index] = name;
        Changed(ID::List);
    }
    return r;
}

bool Page::Promote(std::size_t index) {
    // The first entry has nothing above it to change places with.
    if (index == 0 || index >= entries_.size()) return false;
    std::swap(entries_[index - 1], entries_[index]);
    changed_ = true;
    Changed(ID::List);
    return true;
}

std::uint32_t Page::UsersOf(std::size_t index) const {
    return index < entries_.size() ? SUDomains::UserCount(entries_[index]) : 0;
}

SUDomains::Result Page::Delete(std::size_t index) {
    if (index >= entries_.size()) return {};
    if (changed_ && !StoreData()) return {false, {}, {}};
    auto r = SUDomains::DeleteDomain(entries_[index]);
    if (r.ok) {
        // Read again from disk, which is why a pending order had to be stored above.
        entries_ = SUDomains::ListDomains();
        Changed(ID::List);
    }
    return r;
}

SUDomains::Result Page::ToggleEncryption() {
    if (changed_) StoreData();
    auto r = SUDomains::ConvertPasswords(!SUDomains::PasswordsEncrypted());
    Changed(ID::EncrPass);
    return r;
}

bool Page::StoreData() {
    if (!changed_ || ReadOnly()) return true;
    bool ok;
    {
        UserStore::Open o("");
        std::uint8_t b = SUDomains::PasswordsEncrypted() ? 1 : 0;
        ok = o.ok() && RProfstore::INIPut(RProfstore::ServerApp, "PassEncr", b);
    }
    ok = ok && SUDomains::StoreDomainList(entries_);
    // Cleared only when both writes worked, so the next StoreData tries again.
    if (ok) changed_ = false;
    return ok;
}

std::string Page::Close() {
    StoreData();
    std::string name;
    if (SUDomains::OriginalNotRenamed(name))
        return Remote::Text("Domains.BadName", "Please rename the domain ") + "\"" + name + "\"";
    return {};
}

}  // namespace DomainPage
