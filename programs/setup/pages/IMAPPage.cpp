// The IMAP page and the carrying over of the obsolete IMAP.ini.
#include "IMAPPage.h"

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "Misc.h"
#include "RProfstore.h"
#include "SUPage1.h"

namespace IMAPPage {

namespace {

constexpr std::string_view SYS = "$SYS";
constexpr std::size_t NameCapacity = 511;

std::string Say(std::string_view label, std::string_view a = {}, std::string_view b = {}) {
    return Languages::StrToBufferAB(CommonSettings::CurrentLanguage(), label, a, b);
}

}  // namespace

Page::Page() {
    DeclareNumber(ID::Port, 0, 65535);
    DeclareNumber(ID::Timeout, 0, 65535);
    DeclareNumber(ID::MaxUsers, 0, 65535);
    DeclareCheck(ID::Enabled);
    DeclareCheck(ID::Disk);
    DeclareCheck(ID::Screen);
    DeclareText(ID::LogName);
}

std::string Page::FieldName(int id) const {
    switch (id) {
        case ID::Port: return "IMAP " + Say("Page1.Port");
        case ID::Timeout: return "IMAP " + Say("Page1.Timeout");
        case ID::MaxUsers: return "IMAP " + Say("Page1.MaxUsers");
        default: return std::to_string(id);
    }
}

void Page::Load() {
    SUPage1::IMAPParameters p;
    if (const SUPage1::Page* basic = SUPage1::Current()) p = basic->GetIMAPParameters();
    SetText(ID::Port, Misc::CardText(p.port));
    SetText(ID::Timeout, Misc::CardText(p.timeout));
    SetText(ID::MaxUsers, Misc::CardText(p.maxUsers));
    SetChecked(ID::Enabled, p.enabled);

    // A profile that cannot be read shows the defaults and takes no edits.
    SetReadOnly(!KVSINI::OpenINIFile());
    std::uint32_t level = 0;
    if (RProfstore::INIFetch(SYS, "IMAPTransLevel", level)) {
        oldTransLevel_ = level;
    } else {
        level = DefaultTransLevel;
        // Matches no level: the first store writes whatever the boxes show,
        // all of them off included (the server's default is not "off").
        oldTransLevel_ = 0xFFFFFFFFu;
    }
    std::string name;
    if (RProfstore::INIGetString(SYS, "IMAPLogFileName", name, NameCapacity)) {
        oldLogName_ = name;
    } else {
        oldLogName_.clear();
        name = DefaultLogName;
    }
    KVSINI::CloseINIFile();
    SetChecked(ID::Disk, level & ToDisk);
    SetChecked(ID::Screen, level & ToScreen);
    SetText(ID::LogName, name);
    if (!ReadOnly()) StoreBasicParameters();
}

void Page::StoreBasicParameters() {
    SUPage1::Page* basic = SUPage1::Current();
    if (basic == nullptr) return;
    SUPage1::IMAPParameters p = basic->GetIMAPParameters();
    if (auto n = Number(ID::Port)) p.port = *n;
    if (auto n = Number(ID::Timeout)) p.timeout = *n;
    if (auto n = Number(ID::MaxUsers)) p.maxUsers = *n;
    p.enabled = Checked(ID::Enabled);
    basic->SetIMAPParameters(p);
}

PageModel::Reaction Page::OnEdit(int id) {
    switch (id) {
        case ID::Port:
        case ID::Timeout:
        case ID::MaxUsers:
        case ID::Enabled:
            StoreBasicParameters();
            break;
        default:
            break;
    }
    return PageModel::Reaction::None;
}

bool Page::StoreData() {
    if (!LoadCompleted() || ReadOnly()) return false;
    StoreBasicParameters();
    bool ok = InvalidFields().empty();
    for (int id : InvalidFields()) Report(Problem(id));
    std::uint32_t level = (Checked(ID::Disk) ? ToDisk : 0u) | (Checked(ID::Screen) ? ToScreen : 0u);
    KVSINI::OpenINIFile();
    ok = PutIfChanged(SYS, "IMAPTransLevel", level, oldTransLevel_) && ok;
    ok = PutStringIfChanged(SYS, "IMAPLogFileName", Text(ID::LogName).substr(0, NameCapacity),
                            oldLogName_) && ok;
    KVSINI::CloseINIFile();
    RememberShown();
    return ok;
}

bool MigrateOldSettings() {
    if (!RProfstore::Exists(ObsoleteFile)) return true;
    if (!RProfstore::OpenINIFile(ObsoleteFile)) {
        // Unreadable: kept for repair (the access layer said why).
        RProfstore::CloseINIFile();
        return false;
    }
    std::uint32_t next = 0;
    bool found = RProfstore::INIFetch(SYS, "NextUIDValidity", next);
    RProfstore::CloseINIFile();

    if (found) {
        // The value must be safe in the server profile before the old copy
        // goes: losing it makes every IMAP client resynchronise every mailbox.
        bool written = KVSINI::OpenINIFile() && RProfstore::INIPut(SYS, "NextUIDValidity", next);
        KVSINI::CloseINIFile();
        std::uint32_t check = 0;
        bool verified = written && KVSINI::OpenINIFile() &&
                        RProfstore::INIFetch(SYS, "NextUIDValidity", check) && check == next;
        KVSINI::CloseINIFile();
        if (!verified) {
            RProfstore::ReportFailure(
                Say("IMAP.migratefailed", ObsoleteFile, KVSINI::INIFilename()));
            return false;
        }
        bool removed = RProfstore::OpenINIFile(ObsoleteFile) &&
                       RProfstore::INIDeleteKey(SYS, "NextUIDValidity");
        RProfstore::CloseINIFile();
        bool deleted = RProfstore::DeleteFile(ObsoleteFile);
        if (!deleted && !removed) RProfstore::ReportFailure(Say("IMAP.deletefailed", ObsoleteFile));
        return deleted;
    }
    return RProfstore::DeleteFile(ObsoleteFile);
}

}  // namespace IMAPPage
