// The logging page: transfer logs for SMTP, POP and outgoing mail, and the
// transaction log with its destinations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "PageModel.h"

namespace SULogging {

namespace ID {
inline constexpr int Page = 1900;
inline constexpr int TransferGroup = 1901, TransactionGroup = 1902;
inline constexpr int LogPOP = 1903, POPLogName = 1906, LogSMTP = 1907, SMTPLogName = 1908,
                     LogOutgoing = 1909, OutgoingLogName = 1910;
inline constexpr int TransLogName = 1911, DetailedLogTo = 1912, Disk = 1913, Screen = 1914,
                     TransLogNameLabel = 1915, Pipe = 1916, Syslog = 1917, Detailed = 1918,
                     SyslogHostLabel = 1919, SyslogHost = 1920, NoPOPinTL = 1921,
                     LogInitLists = 1922;
}  // namespace ID

// TransLevel bits.
inline constexpr std::uint32_t ToDisk = 1, ToScreen = 2, ToPipe = 4, ToSyslog = 8, MoreDetail = 16;
inline constexpr std::uint32_t DefaultTransLevel = ToScreen;

class Page : public PageModel::Model {
public:
    Page();
    ~Page() override;

    // A name field with its box; 1921, 1922 and 1918 only while the
    // transaction log goes somewhere.
    bool Enabled(int id) const;

protected:
    void LoadMore() override;
};

// Whether POP activity is left out of the transaction log (box 1921) as the
// logging page now shows it, or as the profile holds it when no logging page
// was loaded. The user editor enables its own POP logging box by it.
bool GlobalSuppressPOP();

}  // namespace SULogging
