// Profile selection and the nested open/close bracket.
#include "KVSINI.h"

#include <vector>

#include "Paths.h"
#include "RProfstore.h"
#include "Remote.h"

namespace KVSINI {

namespace {

struct State {
    std::string currentMailRoot;
    std::string iniFilename = "Kelvor.INI";
    bool tniMode = false;
    bool badName = false;
    std::string domain;
    // SetDomain can change iniFilename while a profile is open; this keeps the name the outermost
    // open used, for nested opens to compare with.
    std::string openedName;
    bool openedOK = false;
    // One entry per open bracket, the innermost last; true means that bracket may not touch items.
    std::vector<bool> blockedLevels;
};

State& S() {
    static State s;
    return s;
}

const char* Ext() { return S().tniMode ? ".TNI" : ".INI"; }

// One blocked level also blocks the brackets nested inside it: {false, true, false} blocks the
// store, and access returns once the true entry is popped.
void UpdateBlock() {
    bool blocked = false;
    for (bool b : S().blockedLevels) blocked = blocked || b;
    RProfstore::BlockItems(blocked);
}

}  // namespace

// Also goes back to the global profile, so a domain has to be chosen again afterwards.
void SetTNIMode(bool useTNI) {
    S().tniMode = useTNI;
    S().iniFilename = std::string("Kelvor") + Ext();
    S().badName = false;
    S().domain.clear();
}

bool TNIMode() { return S().tniMode; }
void SetMailroot(std::string_view Mailroot) { S().currentMailRoot = Mailroot; }
std::string CurrentMailRoot() { return S().currentMailRoot; }

void SetDomain(std::string_view domain) {
    State& s = S();
    s.badName = false;
    s.domain = domain;
    if (domain.empty()) {
        s.iniFilename = std::string("Kelvor") + Ext();
        return;
    }
    if (!platform::IsSafeComponent(domain)) {
        s.badName = true;
        s.iniFilename.clear();
        RProfstore::ReportFailure(Remote::Text("Access.baddomain", "Not a usable domain name: ") +
                                  std::string(domain));
        return;
    }
    // Mail root "/srv/mail" and domain "a.org" give "/srv/mail/a.org/DOMAIN.INI". The root is read
    // here, so a later SetMailroot does not alter the name.
    std::string dir = RProfstore::MakeSubName(s.currentMailRoot, domain);
    s.iniFilename = RProfstore::MakeSubName(dir, std::string("DOMAIN") + Ext());
}

std::string INIFilename() { return S().iniFilename; }
std::string CurrentDomain() { return S().domain; }

bool OpenINIFile() {
    State& s = S();
    bool ok;
    if (s.blockedLevels.empty()) {
        s.openedName = s.iniFilename;
        s.openedOK = !s.badName && RProfstore::OpenINIFile(s.iniFilename);
        // A failed open still adds a level, so callers pair each open with a close whatever the
        // result.
        s.blockedLevels.push_back(!s.openedOK);
        ok = s.openedOK;
    } else {
        bool other = s.badName || s.iniFilename != s.openedName;
        if (other)
            RProfstore::ReportFailure(
                Remote::Text("Access.nested", "Cannot switch to another profile while one is open: ") +
                s.iniFilename);
        s.blockedLevels.push_back(other);
        ok = !other && s.openedOK;
    }
    UpdateBlock();
    return ok;
}

bool OpenINIforDomain(std::string_view domain) {
    SetDomain(domain);
    return OpenINIFile();
}

void CloseINIFile() {
    State& s = S();
    if (s.blockedLevels.empty()) return;
    s.blockedLevels.pop_back();
    if (s.blockedLevels.empty()) {
        RProfstore::CloseINIFile();
        s.openedName.clear();
        s.openedOK = false;
    }
    UpdateBlock();
}

std::uint32_t OpenCount() { return static_cast<std::uint32_t>(S().blockedLevels.size()); }

void Reset() {
    State& s = S();
    while (!s.blockedLevels.empty()) CloseINIFile();
    // The levels are closed first because that closes the profile and lifts the block in
    // RProfstore, which a fresh State alone would not do.
    s = State{};
}

}  // namespace KVSINI
