// The user editor's logic.
#include "EditUser.h"

#include <algorithm>

#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "UserStore.h"

namespace EditUser {

namespace {

using UserStore::Bytes;

// Loads one user's record into a Record, checks an edited copy and writes it to the profile KVSINI
// has selected. Commit normalises the name, runs Check, and then either writes the keys in place
// or, when an existing user gets another name, goes through SUDomains::RenameUser. loaded_ is the
// reference for what was changed, above all the password, which is kept in its stored form unless
// a different one is typed. After a successful commit the editor carries on under the new name.
std::string T(std::string_view label, std::string_view fallback) { return Remote::Text(label, fallback); }

// Pairs the open with a close on every way out of a scope. The close also runs when the open
// failed, so callers only test ok and return.
struct Bracket {
    bool ok;
    Bracket() : ok(KVSINI::OpenINIFile()) {}
    ~Bracket() { KVSINI::CloseINIFile(); }
};

bool Flag(std::string_view app, std::string_view key, bool dflt) {
    std::uint8_t b = 0;
    if (!RProfstore::INIFetch(app, key, b)) return dflt;
    return b != 0;
}

Bytes One(bool b) { return Bytes{static_cast<std::uint8_t>(b ? 1 : 0)}; }

// Does nothing once the old key is gone, so loading the same user again is harmless.
void RenameObsolete(std::string_view app, std::string_view oldKey, std::string_view newKey) {
    if (RProfstore::KeyExists(app, oldKey)) RProfstore::INIRenameKey(app, oldKey, newKey);
}

}  // namespace

std::uint8_t ComputeActive(const Record& r) {
    // The order of the tests decides between boxes ticked together: inactive beats everything, and
    // keepCopy beats forceFilter, so forward with both gives 3, not 4.
    if (r.inactive) return 0;
    if (!r.forward) return 1;
    if (r.keepCopy) return 3;
    return r.forceFilter ? 4 : 2;
}

void SetActive(Record& r, std::uint8_t active) {
    r.inactive = active == 0;
    r.forward = active > 1;
    // Of the odd values only those above 1 keep a copy: 3 does, while 1 is plain local delivery.
    r.keepCopy = active % 2 == 1 && active > 1;
    r.forceFilter = active == 4;
}

std::string NormaliseName(std::string_view typed) {
    // Without an "@" find returns npos and the whole text is kept. " $Bob @example" is cut to "
    // $Bob ", loses the leading blank and "$", and ends as "bob".
    std::string_view n = typed.substr(0, typed.find('@'));
    while (!n.empty() && (n.front() == ' ' || n.front() == '$')) n.remove_prefix(1);
    return UserStore::Lower(UserStore::Trim(n));
}

Editor::Editor(std::string_view oldName, std::string userDirectory, Options options)
    : userDirectory_(std::move(userDirectory)), options_(options) {
    if (!oldName.empty() && oldName.front() == '*') oldName.remove_prefix(1);
    oldName_ = oldName;
}

bool Editor::Load() {
    Record r;
    r.name = oldName_;
    // These defaults stand for a new user; for an existing one the stored keys replace them below.
    r.useIMAP = options_.imapDefault;
    r.smtpAuth = !options_.suppressAUTH;
    Bracket b;
    // loaded_ keeps its earlier content when the profile cannot be opened.
    if (!b.ok) return false;
    exists_ = !oldName_.empty() && RProfstore::AppExists(oldName_);
    if (exists_) {
        const std::string& a = oldName_;
        RenameObsolete(a, "Filter2", "UserFilter");
        RenameObsolete(a, "OverrideFilter2", "OverrideFilter");
        // The password is kept exactly as stored: an encrypted form is not
        // touched unless the administrator types a new one.
        r.password = UserStore::GetString(a, "Password").value_or("");
        r.realName = UserStore::Trim(UserStore::GetString(a, "RealName").value_or(""));
        r.copyTo = UserStore::Trim(UserStore::GetString(a, "CopyTo").value_or(""));
        std::uint8_t active = 1;
        if (!RProfstore::INIFetch(a, "Active", active)) active = 1;
        // Values above 4 have no set of boxes, so a stored 7 is treated as 4.
        SetActive(r, std::min<std::uint8_t>(active, 4));
        r.useIMAP = Flag(a, "UseIMAP", options_.imapDefault);
        if (!options_.suppressAUTH) r.smtpAuth = Flag(a, "SMTPAuth", true);
        r.logPOP = Flag(a, "logPOP", false);
        r.comments = UserStore::Trim(UserStore::GetString(a, "Comments").value_or(""));
        r.overrideFilter = Flag(a, "OverrideFilter", false);
        r.userFilter = UserStore::Trim(UserStore::GetString(a, "UserFilter").value_or(""));
    }
    // When all users may use SMTP AUTH the box shows as on whatever the profile holds, and
    // EditorKeys leaves the key out.
    if (options_.suppressAUTH) r.smtpAuth = true;
    loaded_ = r;
    return true;
}

std::string Editor::Check(const Record& typed) const {
    std::string name = NormaliseName(typed.name);
    // An empty name is no error here; Commit turns it into Unchanged.
    if (name.empty()) return {};
    if (auto p = UserStore::NameProblem(name); !p.empty()) return p;
    if (typed.realName.size() > RealNameField || typed.copyTo.size() > CopyToField ||
        typed.userFilter.size() > FilterField)
        return T("Edituser.toolong", "A field holds more characters than can be stored; nothing was written");
    if (ComputeActive(typed) >= 2 && UserStore::Trim(typed.copyTo).empty())
        return T("Edituser.NoForwardingAddress", "You have specified forwarding but no forwarding address");
    // Only a changed password is tested. The stored form of an encrypted one is 64 digits long and
    // would fail the 32-character limit for typed passwords.
    if (typed.password != loaded_.password) {
        std::string why;
        if (!SUDomains::StoredPassword(typed.password, why)) return why;
    }
    Bracket b;
    if (!b.ok) return T("Edituser.noprofile", "The profile cannot be opened; nothing was written");
    // Clashes matter only for a name the user does not have yet; users and aliases share one set
    // of names.
    if (name != oldName_) {
        if (RProfstore::AppExists(name))
            return T("Aliases.UserExists", "There is already a user with this name");
        if (RProfstore::KeyExists("$ALIAS", name))
            return T("Aliases.AliasExists", "There is already an alias with this name");
        // Only a rename is stopped by an existing directory, since it has to move the old one
        // there. A new user may take over a directory that is already present.
        if (!oldName_.empty() && RProfstore::Exists(userDirectory_ + name))
            return T("Edituser.direxists", "A mail directory of that name exists already: ") +
                   userDirectory_ + name;
    }
    return {};
}

Editor::Outcome Editor::Commit(const Record& typed) {
    message_.clear();
    std::string name = NormaliseName(typed.name);
    if (name.empty()) return Outcome::Unchanged;
    message_ = Check(typed);
    if (!message_.empty()) return Outcome::Refused;
    // Rename needs a record to move. A new user, an unchanged name or an old name without a record
    // is written directly.
    bool ok = (oldName_.empty() || name == oldName_ || !exists_) ? WriteRecord(name, typed)
                                                                : Rename(name, typed);
    if (!ok) {
        if (message_.empty())
            message_ = T("Edituser.notwritten", "The user record could not be written; nothing was changed");
        RProfstore::ReportFailure(message_);
        return Outcome::Failed;
    }
    // From here a further Commit compares against the new name, so saving again is no second
    // rename.
    newName_ = name;
    oldName_ = name;
    exists_ = true;
    loaded_ = typed;
    loaded_.name = name;
    return Outcome::Written;
}

namespace {

// Builds the complete set of keys this editor owns. The password is a separate argument because it
// must already be in stored form, while r still holds what was typed.
UserStore::Keys EditorKeys(const Record& r, const std::string& password, bool suppressAUTH) {
    UserStore::Keys k;
    k.emplace_back("Password", UserStore::FromString(password));
    k.emplace_back("RealName", UserStore::FromString(UserStore::Trim(r.realName)));
    k.emplace_back("Active", Bytes{ComputeActive(r)});
    k.emplace_back("CopyTo", UserStore::FromString(UserStore::Trim(r.copyTo)));
    k.emplace_back("Comments", UserStore::FromString(UserStore::Trim(r.comments)));
    k.emplace_back("UseIMAP", One(r.useIMAP));
    if (!suppressAUTH) k.emplace_back("SMTPAuth", One(r.smtpAuth));
    k.emplace_back("logPOP", One(r.logPOP));
    k.emplace_back("OverrideFilter", One(r.overrideFilter));
    k.emplace_back("UserFilter", UserStore::FromString(UserStore::Trim(r.userFilter)));
    return k;
}

}  // namespace

bool Editor::WriteRecord(const std::string& app, const Record& r) {
    std::string why;
    // An untouched password is written back as it was; passing it through StoredPassword would
    // treat its encrypted form as plain text.
    std::optional<std::string> pw =
        r.password == loaded_.password ? std::optional<std::string>(loaded_.password)
                                       : SUDomains::StoredPassword(r.password, why);
    if (!pw) {
        message_ = why;
        return false;
    }
    Bracket b;
    if (!b.ok) return false;
    bool existed = RProfstore::AppExists(app);
    std::optional<UserStore::Keys> before;
    if (existed) {
        before = UserStore::ReadApp(app);
        // An existing record that cannot be read is not written over.
        if (!before) return false;
    }
    if (UserStore::WriteKeys(app, EditorKeys(r, *pw, options_.suppressAUTH), before)) return true;
    // A record that did not exist before is removed whole, so a failed write leaves no half-made
    // user.
    if (!existed) RProfstore::INIDeleteApp(app);
    return false;
}

bool Editor::Rename(const std::string& newName, const Record& r) {
    std::string why;
    std::optional<std::string> pw =
        r.password == loaded_.password ? std::optional<std::string>(loaded_.password)
                                       : SUDomains::StoredPassword(r.password, why);
    if (!pw) {
        message_ = why;
        return false;
    }
    // The edits go onto the old record first; the rename then moves the
    // whole record, every key also those this editor does not show.
    std::optional<UserStore::Keys> before;
    // RenameUser runs this after the change is recorded and before anything moves. It fills
    // before, which outlives the call and serves the undo below.
    auto firstStep = [&] {
        Bracket b;
        if (!b.ok) return false;
        before = UserStore::ReadApp(oldName_);
        return before && UserStore::WriteKeys(oldName_, EditorKeys(r, *pw, options_.suppressAUTH), before);
    };
    auto result = SUDomains::RenameUser(options_.domain, oldName_, newName, firstStep);
    if (!result.ok) {
        message_ = result.message;
        // Turned back: the old record gets its old values again too.
        Bracket b;
        // The old values go back only when the record is again under the old name alone. If the
        // new name exists, the rename may still be finished from the journal and the edits belong
        // to it.
        if (b.ok && before && RProfstore::AppExists(oldName_) && !RProfstore::AppExists(newName)) {
            UserStore::WriteKeys(oldName_, *before, std::nullopt);
            // Writing the old values does not take away keys the edit added, such as a UserFilter
            // the record never had, so keys missing from before are deleted.
            for (const auto& k : UserStore::KeyNames(oldName_))
                if (std::none_of(before->begin(), before->end(), [&](const auto& e) { return e.first == k; }))
                    RProfstore::INIDeleteKey(oldName_, k);
        }
    }
    return result.ok;
}

}  // namespace EditUser
