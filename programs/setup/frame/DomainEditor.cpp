// The per-domain notebook's logic.
#include "DomainEditor.h"

#include "KVSINI.h"
#include "Paths.h"
#include "RProfstore.h"
#include "Remote.h"
#include "UserPage.h"

namespace DomainEditor {

// Runs an editing session for one domain between Begin and End, which belong together because both
// work through KVSINI's one current domain and a remembered domain name. Begin switches KVSINI to
// the domain before it opens the profile; End keeps that setting until the directory check has run
// and then clears both. A function stored through the reference returned here replaces the users
// page's own check.
std::function<void(const std::string&)>& CheckUserDirectories() {
    static std::function<void(const std::string&)> f;
    return f;
}

namespace {
std::string& Current() {
    static std::string d;
    return d;
}
}  // namespace

std::string CurrentDomain() { return Current(); }

bool Begin(std::string_view DomainName, std::string_view GlobalMailRoot, std::uint8_t& startingPage) {
    startingPage = 0;
    // Tested before anything is changed, so a refused name leaves KVSINI and Current as they were.
    if (!platform::IsSafeComponent(DomainName)) {
        RProfstore::ReportFailure(Remote::Text("Access.baddomain", "Not a usable domain name: ") +
                                  std::string(DomainName));
        return false;
    }
    RProfstore::MakeDirectory(RProfstore::MakeSubName(GlobalMailRoot, DomainName));
    KVSINI::SetMailroot(GlobalMailRoot);
    KVSINI::SetDomain(DomainName);
    std::uint8_t page = 0;
    if (KVSINI::OpenINIFile()) {
        if (!RProfstore::INIFetch(RProfstore::ServerApp, "StartingPage", page) || page >= DomainPageCount) page = 0;
    }
    KVSINI::CloseINIFile();
    startingPage = page;
    Current() = DomainName;
    return true;
}

void End(std::string_view DomainName, std::string_view GlobalMailRoot, std::uint8_t topPage) {
    // A page number out of range is stored as 0, so the value written here passes Begin's range
    // test.
    if (topPage >= DomainPageCount) topPage = 0;
    if (KVSINI::OpenINIFile()) RProfstore::INIPut(RProfstore::ServerApp, "StartingPage", topPage);
    KVSINI::CloseINIFile();
    std::string dir = RProfstore::MakeSubName(GlobalMailRoot, DomainName);
    dir += RProfstore::SeparatorOf(dir);
    if (CheckUserDirectories()) {
        CheckUserDirectories()(dir);
    } else {
        // The domain's users page is gone with its window; its check needs
        // only the domain's profile, which KVSINI still names here.
        UserPage::Page users{std::string(DomainName)};
        users.LoadValues();
        users.CheckUserDirectories(dir);
    }
    KVSINI::SetDomain("");
    Current().clear();
}

}  // namespace DomainEditor
