// The users page's logic.
#include "UserPage.h"

#include <algorithm>

#include "AliasPage.h"
#include "ChangeJournal.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "SUDomains.h"
#include "UserStore.h"

namespace UserPage {

namespace {
using RProfstore::ServerApp;
// Turns a list entry back into the user's name. Just one leading star goes: "*bob" gives "bob",
// "bob" stays "bob", and an empty entry stays empty.
std::string Bare(std::string_view entry) {
    if (!entry.empty() && entry.front() == '*') entry.remove_prefix(1);
    return std::string(entry);
}
}  // namespace

Page::Page(std::string domain) : domain_(std::move(domain)) {
    DeclareCheck(ID::IMAPForNewUsers);
    DeclareCheck(ID::SMTPAuthAllUsers);
}

std::string Page::UserDirectory() const {
    return UserStore::UserDirectory(KVSINI::CurrentMailRoot(), domain_);
}

// Relies on entries_ being sorted already, which holds because this is the one place that adds to
// it. The order is by plain character codes with the star counted in, so "*zed" stands before
// "adam" and inactive users gather ahead of names that begin with a letter or digit.
void Page::Insert(const std::string& entry) {
    auto pos = std::lower_bound(entries_.begin(), entries_.end(), entry);
    entries_.insert(pos, entry);
}

void Page::Load() {
    entries_.clear();
    // A profile that cannot be opened leaves the list empty and both switches at the values they
    // had. The close further down runs in either case, so each open call has its close.
    SetReadOnly(!KVSINI::OpenINIFile());
    if (!ReadOnly()) {
        for (const auto& app : UserStore::AppNames()) {
            if (!UserStore::IsUserName(app)) continue;
            std::uint8_t active = 1;
            // Only a stored 0 makes a user inactive; when "Active" is missing the fetch fails and
            // the user counts as active.
            bool inactive = RProfstore::INIFetch(app, "Active", active) && active == 0;
            Insert(inactive ? "*" + app : app);
        }
        std::uint8_t b = 1;
        // A missing key means the switch is on; the same holds for SMTPAuthAllUsers below.
        imapAsDefault_ = !RProfstore::INIFetch(ServerApp, "IMAPForNewUsers", b) || b != 0;
        b = 1;
        smtpAuthForAll_ = !RProfstore::INIFetch(ServerApp, "SMTPAuthAllUsers", b) || b != 0;
        // In the master profile the users' password form is known here; a
        // domain's follows the domains page.
        if (domain_.empty()) {
            // Here a missing key means the opposite: without PassEncr the passwords count as not
            // encrypted.
            b = 0;
            SUDomains::SetPasswordsEncrypted(RProfstore::INIFetch(ServerApp, "PassEncr", b) && b != 0);
        }
        std::size_t n = 0;
        // Removed only when the stored item is exactly one byte long; an item of another size
        // stays.
        if (RProfstore::ItemSize(ServerApp, "POPFetchLatest", n) && n == 1) RProfstore::INIDeleteKey(ServerApp, "POPFetchLatest");
    }
    KVSINI::CloseINIFile();
    SetChecked(ID::IMAPForNewUsers, imapAsDefault_);
    SetChecked(ID::SMTPAuthAllUsers, smtpAuthForAll_);
}

PageModel::Reaction Page::OnEdit(int id) {
    if (id == ID::IMAPForNewUsers || id == ID::SMTPAuthAllUsers) SaveIMAPandAUTHFlags();
    return PageModel::Reaction::None;
}

bool Page::SaveIMAPandAUTHFlags() {
    // Before loading has completed the boxes need not show what is stored, and writing them then
    // could overwrite good values.
    if (!LoadCompleted() || ReadOnly()) return false;
    bool imap = Checked(ID::IMAPForNewUsers), auth = Checked(ID::SMTPAuthAllUsers);
    if (imap == imapAsDefault_ && auth == smtpAuthForAll_) return true;
    bool ok = KVSINI::OpenINIFile();
    if (ok && imap != imapAsDefault_) {
        std::uint8_t b = imap;
        // The remembered value follows only a write that succeeded. After a failure the box and
        // the member still differ, so the next call, at the latest the one from Close, tries
        // again. A failure here also keeps the second switch from being written in this call.
        if (RProfstore::INIPut(ServerApp, "IMAPForNewUsers", b)) imapAsDefault_ = imap; else ok = false;
    }
    if (ok && auth != smtpAuthForAll_) {
        std::uint8_t b = auth;
        if (RProfstore::INIPut(ServerApp, "SMTPAuthAllUsers", b)) smtpAuthForAll_ = auth; else ok = false;
    }
    KVSINI::CloseINIFile();
    return ok;
}

EditUser::Editor Page::MakeEditor(std::string_view entry) const {
    EditUser::Options o;
    o.showIMAP = true;
    o.imapDefault = imapAsDefault_;
    o.suppressAUTH = smtpAuthForAll_;
    o.domain = domain_;
    return EditUser::Editor(entry, UserDirectory(), o);
}

// Removes the old entry with or without its star, then inserts the new form at its sorted place.
// When "*bob" becomes active and is renamed to "rob", "*bob" goes and "rob" comes in. For a new
// user the old entry is empty and nothing is removed.
void Page::UserEdited(const EditUser::Editor& editor, std::string_view oldEntry) {
    std::string old = Bare(oldEntry);
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::string& e) { return !old.empty() && Bare(e) == old; }),
                   entries_.end());
    bool inactive = editor.Loaded().inactive;
    Insert(inactive ? "*" + editor.NewName() : editor.NewName());
    Changed(ID::List);
}

bool Page::Delete(std::string_view entry) {
    std::string user = Bare(entry);
    if (user.empty()) return false;
    // Mail in the directory is set aside, never left for a later user of
    // the same name; where it went is said.
    auto r = SUDomains::DeleteUser(domain_, user);
    message_ = r.message;
    // A success can still carry a message, namely where mail was put; reporting it here lets the
    // view show it with its next ShowFailures.
    if (r.ok && !r.message.empty()) RProfstore::ReportFailure(r.message);
    if (r.ok) {
        // The comparison uses the entry as listed, star included, unlike the deletion above, which
        // needs the bare name.
        entries_.erase(std::remove(entries_.begin(), entries_.end(), std::string(entry)), entries_.end());
        Changed(ID::List);
    }
    return r.ok;
}

void Page::CheckUserDirectories(const std::string& userDirectory) {
    // A user an unfinished change is moving gets no new, empty mailbox:
    // new mail would then split from the old.
    const std::vector<std::string> moving = ChangeJournal::NamesInMotion();
    const bool unsettled = ChangeJournal::Pending();
    if (!KVSINI::OpenINIFile()) {
        KVSINI::CloseINIFile();
        return;
    }
    std::uint8_t relay = 0;
    bool relayEverything = RProfstore::INIFetch(ServerApp, "RelayEverything", relay) && relay != 0;
    // Done before the names are listed, so that a postmaster made here gets its directory in the
    // same pass. An alias that matches the name is enough to do without the user.
    if (!relayEverything && !RProfstore::AppExists("postmaster") && !AliasPage::AliasMatch("postmaster"))
        RProfstore::INIPutString("postmaster", "Comments", "Postmaster account");
    for (const auto& app : UserStore::AppNames())
        if (UserStore::IsUserName(app) && UserStore::NameProblem(app).empty()) {
            // With a change pending and "ann" named as moving, "ann" is skipped and "bob" still
            // gets a directory. When the change is pending but names nobody, it is not known who
            // is affected, so every user is skipped.
            if (unsettled && (moving.empty() || std::find(moving.begin(), moving.end(), app) != moving.end()))
                continue;
            // Plain joining: the directory passed in must end with its separator, as the result of
            // UserDirectory() does.
            std::string d = userDirectory + app;
            if (!RProfstore::Exists(d)) RProfstore::MakeDirectory(d);
        }
    KVSINI::CloseINIFile();
}

}  // namespace UserPage
