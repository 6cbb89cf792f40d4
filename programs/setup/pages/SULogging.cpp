// The logging page: loading, the enabling rules and storing the changed keys.
#include "SULogging.h"

#include "KVSINI.h"
#include "RProfstore.h"

namespace SULogging {

namespace {


// The logging page that exists (it lives once, in the main notebook).
const Page*& Live() {
    static const Page* p = nullptr;
    return p;
}

}  // namespace

Page::Page() {
    using PageModel::Absent, PageModel::Key, PageModel::Kind;
    auto flag = [](int id, std::string_view key) {
        return Key{.kind = Kind::Flag, .id = id, .key = std::string(key), .absent = Absent::AsDefault};
    };
    auto name = [](int id, std::string_view key, std::string_view dflt) {
        return Key{.kind = Kind::Text, .id = id, .key = std::string(key), .text = dflt};
    };
    UseKeys({
        flag(ID::LogSMTP, "LogSMTPItems"),
        flag(ID::LogPOP, "LogPOPusers"),
        flag(ID::LogOutgoing, "LogOutgoing"),
        flag(ID::NoPOPinTL, "NoPOPinTL"),
        flag(ID::LogInitLists, "LogInitLists"),
        name(ID::SMTPLogName, "SMTPLogName", "SMTP.LOG"),
        name(ID::POPLogName, "PopLogName", "POP.LOG"),
        name(ID::OutgoingLogName, "OutgoingLogFile", "SMTPOUT.LOG"),
        name(ID::TransLogName, "TransLogName", "KELVOR.LOG"),
        name(ID::SyslogHost, "SyslogHost", "127.0.0.1"),
        // Written at the first store even with every box off: the server's
        // default is not "off".
        Key{.kind = Kind::Bits, .key = "TransLevel", .dflt = DefaultTransLevel,
            .ids = {ID::Disk, ID::Screen, ID::Pipe, ID::Syslog, ID::Detailed},
            .bits = {ToDisk, ToScreen, ToPipe, ToSyslog, MoreDetail}},
    });
    Live() = this;
}

Page::~Page() {
    if (Live() == this) Live() = nullptr;
}

void Page::LoadMore() {
    // LogInitLists is made explicit in the profile as soon as it is seen.
    if (!ReadOnly() && !RProfstore::KeyExists(RProfstore::ServerApp, "LogInitLists")) {
        std::uint8_t zero = 0;
        RProfstore::INIPut(RProfstore::ServerApp, "LogInitLists", zero);
    }
}

bool Page::Enabled(int id) const {
    switch (id) {
        case ID::SMTPLogName: return Checked(ID::LogSMTP);
        case ID::POPLogName: return Checked(ID::LogPOP);
        case ID::OutgoingLogName: return Checked(ID::LogOutgoing);
        case ID::TransLogName: return Checked(ID::Disk);
        case ID::SyslogHost: return Checked(ID::Syslog);
        case ID::NoPOPinTL:
        case ID::LogInitLists:
        case ID::Detailed:
            return Checked(ID::Disk) || Checked(ID::Screen) || Checked(ID::Pipe) ||
                   Checked(ID::Syslog);
        default: return true;
    }
}

bool GlobalSuppressPOP() {
    if (Live() != nullptr && Live()->LoadCompleted()) return Live()->Checked(ID::NoPOPinTL);
    std::uint8_t b = 0;
    KVSINI::OpenINIFile();
    bool found = RProfstore::INIFetch(RProfstore::ServerApp, "NoPOPinTL", b);
    KVSINI::CloseINIFile();
    return found && b != 0;
}

}  // namespace SULogging
