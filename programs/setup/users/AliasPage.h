// The aliases page's logic: a profile's aliases in their order of
// precedence (the sequence number in each record equals the list position
// after every command), adding, renaming, reordering and deleting them, and
// the wildcard alias that replaces the old AcceptUnknown setting.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "EditAlias.h"
#include "PageModel.h"

namespace AliasPage {

namespace ID {
inline constexpr int List = 502, Label = 507, Add = 503, Rename = 506, Edit = 504, Promote = 508,
                     Demote = 509, Delete = 505;
}  // namespace ID

// True when an alias of the open (or KVSINI's) profile matches the name as
// a wildcard template.
bool AliasMatch(std::string_view name);

// A password for a mailbox nobody is to open until the administrator gives
// it one: random, never shown.
std::string RandomPassword();

class Page : public PageModel::Model {
public:
    explicit Page(bool addWild = false);

    const std::vector<std::string>& Entries() const { return entries_; }

    // Why a new name cannot be added (or renamed to); empty when it can.
    std::string CheckNewName(std::string_view name) const;
    // The editor of a new alias was closed with OK: the alias is written at
    // `position` (clamped) and the list renumbered. A cancelled editor needs
    // no call: nothing is written for it.
    bool AddNew(std::string_view name, std::size_t position, const std::vector<std::string>& addresses,
                bool isPrivate, std::string* why = nullptr);
    bool Rename(std::size_t index, std::string_view newName, std::string* why = nullptr);
    bool Promote(std::size_t index);
    bool Demote(std::size_t index);
    bool Delete(std::size_t index);

protected:
    void Load() override;

private:
    bool UpdateIndices(std::size_t from);
    bool CreateWildcard();
    bool addWild_;
    std::vector<std::string> entries_;
};

}  // namespace AliasPage
