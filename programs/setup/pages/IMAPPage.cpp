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

using RProfstore::ServerApp;
using PageModel::Say;

}  // namespace

// Edits settings kept in two places: port, time-out, user limit and the enabled box belong to the
// basic page, while the log settings are profile keys handled by the base Model. Load fetches the
// first group from the current basic page, and StoreBasicParameters hands it back after loading,
// on each edit of those fields and before storing. Separately, MigrateOldSettings moves
// NextUIDValidity from the obsolete file into the server profile.
Page::Page() {
    DeclareNumber(ID::Port, 0, 65535);
    DeclareNumber(ID::Timeout, 0, 65535);
    DeclareNumber(ID::MaxUsers, 0, 65535);
    DeclareCheck(ID::Enabled);
    // Both written at the first store, all boxes off included (the server's
    // default is not "off").
    UseKeys({
        {.kind = PageModel::Kind::Bits, .key = "IMAPTransLevel", .dflt = DefaultTransLevel,
         .ids = {ID::Disk, ID::Screen}, .bits = {ToDisk, ToScreen}},
        {.kind = PageModel::Kind::Text, .id = ID::LogName, .key = "IMAPLogFileName", .text = DefaultLogName},
    });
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
    // Without a basic page the fields show the values of a default-constructed record.
    if (const SUPage1::Page* basic = SUPage1::Current()) p = basic->GetIMAPParameters();
    SetText(ID::Port, Misc::CardText(p.port));
    SetText(ID::Timeout, Misc::CardText(p.timeout));
    SetText(ID::MaxUsers, Misc::CardText(p.maxUsers));
    SetChecked(ID::Enabled, p.enabled);

    Model::Load();
    if (!ReadOnly()) StoreBasicParameters();
}

void Page::StoreBasicParameters() {
    SUPage1::Page* basic = SUPage1::Current();
    if (basic == nullptr) return;
    // Starting from the current record means that a field for which Number gives nothing goes back
    // with its old value.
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
    // The log settings are stored first, so an invalid number does not hold them back but still
    // makes the result false.
    return Model::StoreData() && InvalidFields().empty();
}

bool MigrateOldSettings() {
    // A missing file counts as success, which makes a repeated call after a finished migration
    // harmless.
    if (!RProfstore::Exists(ObsoleteFile)) return true;
    if (!RProfstore::OpenINIFile(ObsoleteFile)) {
        // Unreadable: kept for repair (the access layer said why).
        RProfstore::CloseINIFile();
        return false;
    }
    std::uint32_t next = 0;
    bool found = RProfstore::INIFetch(ServerApp, "NextUIDValidity", next);
    RProfstore::CloseINIFile();

    if (found) {
        // The value must be safe in the server profile before the old copy
        // goes: losing it makes every IMAP client resynchronise every mailbox.
        bool written = KVSINI::OpenINIFile() && RProfstore::INIPut(ServerApp, "NextUIDValidity", next);
        KVSINI::CloseINIFile();
        std::uint32_t check = 0;
        // The profile is closed and opened again, so the comparison does not rest on the opening
        // that did the writing.
        bool verified = written && KVSINI::OpenINIFile() &&
                        RProfstore::INIFetch(ServerApp, "NextUIDValidity", check) && check == next;
        KVSINI::CloseINIFile();
        if (!verified) {
            RProfstore::ReportFailure(
                Say("IMAP.migratefailed", ObsoleteFile, KVSINI::INIFilename()));
            return false;
        }
        // The key goes before the file does. If deleting then fails, the next run finds no value
        // in the leftover file and cannot overwrite the server profile's newer number with the old
        // one.
        bool removed = RProfstore::OpenINIFile(ObsoleteFile) &&
                       RProfstore::INIDeleteKey(ServerApp, "NextUIDValidity");
        RProfstore::CloseINIFile();
        bool deleted = RProfstore::DeleteFile(ObsoleteFile);
        // A leftover file without the value is not reported, though the result is still false.
        if (!deleted && !removed) RProfstore::ReportFailure(Say("IMAP.deletefailed", ObsoleteFile));
        return deleted;
    }
    return RProfstore::DeleteFile(ObsoleteFile);
}

}  // namespace IMAPPage
