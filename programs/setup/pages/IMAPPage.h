// The IMAP page: the IMAP element of the basic page's service records, the
// IMAP transaction log, and the carrying over of the obsolete IMAP.ini.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "PageModel.h"

namespace IMAPPage {

namespace ID {
inline constexpr int Page = 2000;
inline constexpr int Group = 2001, PortLabel = 2002, Port = 2003, TimeoutLabel = 2004,
                     Timeout = 2005, MaxUsersLabel = 2006, MaxUsers = 2007, Enabled = 2008;
inline constexpr int LogGroup = 2010, LogNameLabel = 2011, LogName = 2012, Disk = 2014,
                     Screen = 2015;
}  // namespace ID

inline constexpr std::uint32_t ToDisk = 1, ToScreen = 2;
inline constexpr std::uint32_t DefaultTransLevel = ToScreen;
inline constexpr const char* DefaultLogName = "IMAP4.LOG";

class Page : public PageModel::Model {
public:
    Page();
    // Hands the IMAP values to the basic page, then writes what differs of
    // the log settings. False when something was not stored.
    bool StoreData() override;

protected:
    void Load() override;
    PageModel::Reaction OnEdit(int id) override;
    std::string FieldName(int id) const override;

private:
    // Port, time-out, max users and the enabled box to the basic page, which
    // writes max users and the enable bit at once (and its thread count
    // follows). A field that cannot be stored keeps its old value there.
    void StoreBasicParameters();
};

// The obsolete file "IMAP.ini" of the server's directory kept NextUIDValidity.
// Once at start: the value is written into the server profile and read back,
// and only then removed from IMAP.ini, which is deleted. When the server
// profile cannot take it, IMAP.ini stays as it is and the failure is
// reported. An IMAP.ini without the value is simply deleted.
// Result: false when something went wrong (see RProfstore's failures).
bool MigrateOldSettings();
inline constexpr const char* ObsoleteFile = "IMAP.ini";

}  // namespace IMAPPage
