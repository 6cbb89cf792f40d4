// The domains page's logic (multi-domain mode): the list of domains in
// display order, adding, renaming, promoting and deleting domains, the
// password conversion. The revert box (single-domain mode) is the window's:
// it asks the frame for the switch.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "PageModel.h"
#include "SUDomains.h"

namespace DomainPage {

namespace ID {
inline constexpr int Revert = 1559, EncrPass = 1561, Label = 1551, List = 1552, Add = 1553,
                     Rename = 1558, Edit = 1557, Promote = 1554, Delete = 1555, Explain = 1556,
                     Count = 1560;
}  // namespace ID

class Page : public PageModel::Model {
public:
    // acceptUnknown: every domain gets the wildcard alias when loaded.
    explicit Page(bool acceptUnknown = false);

    const std::vector<std::string>& Entries() const { return entries_; }
    std::size_t NumberOfDomains() const { return entries_.size(); }
    bool PasswordsEncrypted() const { return SUDomains::PasswordsEncrypted(); }
    // The button's label key: "Domains.EncrPass" or "Domains.DecrPass".
    const char* EncryptionLabel() const;

    // A typed domain name as it is listed and stored.
    static std::string Normalised(std::string_view typed);
    // Why a typed name cannot be added or renamed to ("" when it can).
    std::string CheckNewName(std::string_view typed) const;
    // The name is lower-cased; the domain is made and listed below
    // `position` (clamped).
    SUDomains::Result Add(std::string_view typed, std::size_t position);
    SUDomains::Result Rename(std::size_t index, std::string_view typed);
    bool Promote(std::size_t index);
    // The users that deleting would remove; with 2 or more the window asks
    // first (Domains.willdelete).
    std::uint32_t UsersOf(std::size_t index) const;
    SUDomains::Result Delete(std::size_t index);
    SUDomains::Result ToggleEncryption();

    // Writes the list when it changed.
    bool StoreData() override;
    // Stores; the warning to show when the original domain still has the
    // placeholder name (empty otherwise).
    std::string Close();

protected:
    void Load() override;

private:
    bool acceptUnknown_;
    bool changed_ = false;
    std::vector<std::string> entries_;
};

}  // namespace DomainPage
