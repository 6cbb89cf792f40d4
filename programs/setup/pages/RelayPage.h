// The relay page: whether outgoing mail goes through a relay host (or relay
// rules from a file), relaying everything, and how the server logs in to the
// relay host. No window code.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "PageModel.h"

namespace RelayPage {

namespace ID {
inline constexpr int Page = 1700;
inline constexpr int Title = 1701, HostGroup = 1702, UseHost = 1704;
inline constexpr int Never = 1705, AsBackup = 1706, Always = 1707, UseRules = 1723;
inline constexpr int FieldLabel = 1708, Field = 1709, Everything = 1722;
inline constexpr int AuthGroup = 1710, AuthNone = 1712, AuthSMTP = 1713, AuthPOP = 1714;
inline constexpr int UserLabel = 1715, User = 1716, PassLabel = 1717, Pass = 1718;
inline constexpr int POPHost = 1720, POPHostLabel = 1721;
}  // namespace ID

inline constexpr const char* DefaultRulesFile = "RELAYRULES.TXT";

class Page : public PageModel::Model {
public:
    // `multidomain`: the frame's mode. Whether local users exist is read
    // from the profile at load unless `haveUsers` is given.
    explicit Page(bool multidomain, std::function<bool()> haveUsers = {});

    std::uint32_t RelayOption() const;  // 0-3 from the radio buttons
    std::uint32_t AuthOption() const;   // 0-2
    // The relay host and the rules file as they would be stored, whichever
    // of them the shared field shows now.
    std::string HostText() const;
    std::string RulesText() const;
    // The label key of the shared host / rules-file field.
    const char* FieldLabelKey() const;
    bool Enabled(int id) const;
    bool Visible(int id) const;
    bool HaveUsers() const { return haveUsers_; }
    // The frame switched modes: users or domains are counted again, and a
    // "relay everything" that no longer holds is cleared.
    void SetMultiDomain(bool on);
    // A message for the window layer after an edit was undone ("" = none);
    // taking it clears it.
    std::string TakeMessage();

    // Users or domains in the open profile, as the mode counts them.
    static bool LocalUsersExist(bool multidomain);

protected:
    // The host and the rules file share one field; relaying everything
    // holds only without local users.
    void LoadMore() override;
    bool StoreMore() override;
    PageModel::Reaction OnEdit(int id) override;

private:

    bool multidomain_;
    std::function<bool()> haveUsersFn_;
    bool haveUsers_ = false;
    std::uint32_t shownOption_ = 0;
    std::string otherText_;  // the host or rules file not in the field
    std::string message_;
    // As loaded or last stored.
    std::string storedHost_, storedRules_;
    bool hostPresent_ = false, rulesPresent_ = false, everythingPresent_ = false;
    std::uint8_t storedEverything_ = 0;
};

}  // namespace RelayPage
