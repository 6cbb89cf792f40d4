// The logging page: loading, the enabling rules and storing the changed keys.
#include "SULogging.h"

#include "KVSINI.h"
#include "RProfstore.h"

namespace SULogging {

namespace {

constexpr std::string_view SYS = "$SYS";
constexpr std::size_t NameCapacity = 511;

// The logging page that exists (it lives once, in the main notebook).
const Page*& Live() {
    static const Page* p = nullptr;
    return p;
}

}  // namespace

Page::Page()
    : flags_{{ID::LogSMTP, "LogSMTPItems", false},
             {ID::LogPOP, "LogPOPusers", false},
             {ID::LogOutgoing, "LogOutgoing", false},
             {ID::NoPOPinTL, "NoPOPinTL", false},
             {ID::LogInitLists, "LogInitLists", false}},
      names_{{ID::SMTPLogName, "SMTPLogName", "SMTP.LOG", {}},
             {ID::POPLogName, "PopLogName", "POP.LOG", {}},
             {ID::OutgoingLogName, "OutgoingLogFile", "SMTPOUT.LOG", {}},
             {ID::TransLogName, "TransLogName", "KELVOR.LOG", {}},
             {ID::SyslogHost, "SyslogHost", "127.0.0.1", {}}} {
    for (const Flag& f : flags_) DeclareCheck(f.id);
    for (int id : {ID::Disk, ID::Screen, ID::Pipe, ID::Syslog, ID::Detailed}) DeclareCheck(id);
    for (const Name& n : names_) DeclareText(n.id);
    Live() = this;
}

Page::~Page() {
    if (Live() == this) Live() = nullptr;
}

void Page::Load() {
    // A profile that cannot be read shows the defaults and takes no edits.
    SetReadOnly(!KVSINI::OpenINIFile());
    for (Flag& f : flags_) {
        std::uint8_t b = 0;
        f.old = RProfstore::INIFetch(SYS, f.key, b) && b != 0;
        SetChecked(f.id, f.old);
        // LogInitLists is made explicit in the profile as soon as it is seen.
        if (f.id == ID::LogInitLists && !ReadOnly() && !RProfstore::KeyExists(SYS, f.key)) {
            std::uint8_t zero = 0;
            RProfstore::INIPut(SYS, f.key, zero);
        }
    }
    // An absent name counts as empty, so the default shown is written at the
    // first store.
    for (Name& n : names_) {
        std::string v;
        if (RProfstore::INIGetString(SYS, n.key, v, NameCapacity)) {
            n.old = v;
        } else {
            n.old.clear();
            v = n.dflt;
        }
        SetText(n.id, v);
    }
    std::uint32_t level = 0;
    if (RProfstore::INIFetch(SYS, "TransLevel", level)) {
        oldTransLevel_ = level;
    } else {
        level = DefaultTransLevel;
        // Matches no level: the first store writes whatever the boxes show,
        // all of them off included (the server's default is not "off").
        oldTransLevel_ = 0xFFFFFFFFu;
    }
    KVSINI::CloseINIFile();
    SetChecked(ID::Disk, level & ToDisk);
    SetChecked(ID::Screen, level & ToScreen);
    SetChecked(ID::Pipe, level & ToPipe);
    SetChecked(ID::Syslog, level & ToSyslog);
    SetChecked(ID::Detailed, level & MoreDetail);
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

std::uint32_t Page::TransLevel() const {
    return (Checked(ID::Disk) ? ToDisk : 0u) | (Checked(ID::Screen) ? ToScreen : 0u) |
           (Checked(ID::Pipe) ? ToPipe : 0u) | (Checked(ID::Syslog) ? ToSyslog : 0u) |
           (Checked(ID::Detailed) ? MoreDetail : 0u);
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    bool ok = true;
    KVSINI::OpenINIFile();
    for (Flag& f : flags_) {
        bool now = Checked(f.id);
        if (now == f.old) continue;
        std::uint8_t b = now ? 1 : 0;
        if (RProfstore::INIPut(SYS, f.key, b)) f.old = now;
        else ok = false;
    }
    for (Name& n : names_)
        ok = PutStringIfChanged(SYS, n.key, Text(n.id).substr(0, NameCapacity), n.old) && ok;
    ok = PutIfChanged(SYS, "TransLevel", TransLevel(), oldTransLevel_) && ok;
    KVSINI::CloseINIFile();
    RememberShown();
    return ok;
}

bool GlobalSuppressPOP() {
    if (Live() != nullptr && Live()->LoadCompleted()) return Live()->Checked(ID::NoPOPinTL);
    std::uint8_t b = 0;
    KVSINI::OpenINIFile();
    bool found = RProfstore::INIFetch(SYS, "NoPOPinTL", b);
    KVSINI::CloseINIFile();
    return found && b != 0;
}

}  // namespace SULogging
