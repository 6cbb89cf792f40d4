// Users, aliases and domains through Setup's page logic.
#include "Accounts.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>

#include "AliasPage.h"
#include "BigFrame.h"
#include "DomainPage.h"
#include "EditAlias.h"
#include "EditUser.h"
#include "KVSINI.h"
#include "Paths.h"
#include "ProgramOutput.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "SUPage1.h"
#include "Settings.h"
#include "Setup.h"
#include "Prompt.h"
#include "UserPage.h"
#include "UserStore.h"
#include "Wipe.h"

namespace Accounts {

namespace {

// These statuses travel unchanged from the command functions through Run to main, where they
// become the process exit status. Refused is for a request turned down before a change is made,
// failed for a profile or a store that did not work. Scripts can tell the two apart, so a new
// return path must pick the right one through Refuse or Failed.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kRefused = 2;
constexpr const char* kProgram = "kelvorconf";

// Everything said goes to standard error, which leaves standard output to the listings and the
// JSON. The text passes through Escaped because it may hold typed words or values out of the
// profile.
void Say(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kProgram, ProgramOutput::Escaped(text).c_str());
}

// The failures the logic reported, each once; `said` was told already.
void SayFailures(const std::string& said = {}) {
    // The reported failures are compared with the text already told, so a message that is both the
    // reason and a reported failure is printed once. With the default argument only an empty
    // failure text is skipped.
    for (const std::string& f : RProfstore::TakeFailures())
        if (f != said) Say(f);
}

// The failure list is fetched and its contents dropped, so a refusal prints its one reason and no
// failures that the checks reported on the way.
int Refuse(const std::string& why) {
    RProfstore::TakeFailures();
    Say(why);
    return kRefused;
}

// An empty reason means there is nothing to add to what the logic reported, so only the failures
// are printed. Run uses it that way when the notebook or the master profile does not open.
int Failed(const std::string& why) {
    if (!why.empty()) Say(why);
    SayFailures(why);
    return kFailed;
}

// The outcome of a change of the domain logic: its message (a warning when
// it went through, such as where deleted mail is kept) and the failures.
int Told(const SUDomains::Result& r) {
    // The message is printed whether or not the change succeeded, so text on standard error does
    // not by itself mean failure; only r.ok decides the status.
    if (!r.message.empty()) Say(r.message);
    SayFailures(r.message);
    return r.ok ? kOk : kFailed;
}

void Print(const std::string& name, const std::string& value) {
    std::printf("%s = %s\n", name.c_str(), ProgramOutput::Escaped(value).c_str());
}

// A leading '*' in a user list entry marks the user as inactive and is not part of the name:
// "*bob" gives "bob", and "bob" stays as it is. Only one star is taken off.
std::string Bare(std::string_view entry) {
    if (!entry.empty() && entry.front() == '*') entry.remove_prefix(1);
    return std::string(entry);
}

// What the commands work on: the mode, the mail root the basic page holds
// and the profile of the domain named (empty: the master profile).
struct Place {
    // Run fills in the mode and the root, ChooseDomain the domain, and the commands set `changed`
    // once something was written. The domain stays empty in single-domain mode.
    bool multi = false;
    std::string root;
    std::string domain;
    bool changed = false;  // the running server is to be told
};

// ---------------------------------------------------------------- users

// The editor's fields by name, in the order `user show` prints them.
struct UserField {
    // Each field carries its own getter and setter, so show, add and set all work from one table.
    // A setter gets both the typed text and the parsed flag and uses the one that fits its kind;
    // `on` means something only when `flag` is true.
    const char* name;
    bool flag;
    std::function<std::string(const EditUser::Record&)> get;
    std::function<void(EditUser::Record&, const std::string&, bool)> set;
};

std::string YesNo(bool on) { return on ? "yes" : "no"; }

// Builds the table once, at the first call, from pointers to members of the record. Callers get a
// reference to the same static vector each time, so iterators from find_if stay good between
// calls. A new field needs one line here and its name in the usage text.
const std::vector<UserField>& UserFields() {
    using R = EditUser::Record;
    auto text = [](std::string R::*m) {
        return UserField{"", false, [m](const R& r) { return r.*m; },
                         [m](R& r, const std::string& v, bool) { r.*m = v; }};
    };
    // An inverted flag is shown and set as the opposite of the stored member. For "active", stored
    // inactive = true gives true != true, so "no"; setting active=yes stores true != true, so
    // inactive = false. The same comparison serves both directions.
    auto flag = [](bool R::*m, bool inverted = false) {
        return UserField{"", true, [m, inverted](const R& r) { return YesNo((r.*m) != inverted); },
                         [m, inverted](R& r, const std::string&, bool on) { r.*m = on != inverted; }};
    };
    static const std::vector<UserField> fields = [&] {
        std::vector<std::pair<const char*, UserField>> named = {
            {"realname", text(&R::realName)},     {"comments", text(&R::comments)},
            {"active", flag(&R::inactive, true)}, {"forward", flag(&R::forward)},
            {"forwardto", text(&R::copyTo)},      {"keepcopy", flag(&R::keepCopy)},
            {"forcefilter", flag(&R::forceFilter)}, {"imap", flag(&R::useIMAP)},
            {"smtpauth", flag(&R::smtpAuth)},     {"logpop", flag(&R::logPOP)},
            {"overridefilter", flag(&R::overrideFilter)}, {"filter", text(&R::userFilter)},
        };
        std::vector<UserField> out;
        // The makers leave the name empty because they do not know it; it is filled in here from
        // the pair. The names are string literals, so the stored pointers stay valid.
        for (auto& [n, f] : named) {
            f.name = n;
            out.push_back(std::move(f));
        }
        return out;
    }();
    return fields;
}

// FIELD=VALUE words onto the record; the first reason to refuse, or "".
std::string SetFields(EditUser::Record& r, const std::vector<std::string>& words) {
    // Words are applied in order to the caller's record, so a field given twice keeps the last
    // value. A refusal can leave earlier words already set in that record, which does no harm
    // because callers return without committing it.
    for (const std::string& w : words) {
        std::string name, value;
        char op = '=';
        // ParseAssignment also reports another operator through `op`, and only a plain '=' is
        // accepted here, since the user fields are replaced as a whole and have no entries to add
        // or remove.
        if (!Settings::ParseAssignment(w, name, op, value) || op != '=') return "not FIELD=VALUE: " + w;
        const auto& fields = UserFields();
        auto f = std::find_if(fields.begin(), fields.end(), [&](const UserField& u) { return name == u.name; });
        if (f == fields.end()) return "no such user field: " + name;
        bool on = false;
        // Only flag fields go through ParseFlag; a text field takes its value as typed, and an
        // empty value such as "comments=" clears it.
        if (f->flag && !Settings::ParseFlag(value, on)) return name + ": not yes or no: \"" + value + "\"";
        f->set(r, value, on);
    }
    return {};
}

// The password, typed twice on the terminal or one line of standard input.
std::optional<std::string> NewPassword(const Request& q, std::string& why) {
    // Standard input is read once with no second entry to compare, as there is nobody at a
    // terminal to mistype. On the terminal the two entries must agree. In both cases an empty
    // optional means `why` holds the reason.
    if (q.passwordStdin) {
        auto line = Prompt::ReadLine(STDIN_FILENO, EditUser::PasswordField + 1);
        if (!line) why = "no password on standard input";
        return line;
    }
    auto first = Prompt::AskSecret("New password: ", EditUser::PasswordField + 1);
    if (!first) {
        why = "no terminal to ask for the password on (--password-stdin reads it from standard input)";
        return std::nullopt;
    }
    auto again = Prompt::AskSecret("Again: ", EditUser::PasswordField + 1);
    if (!again || *again != *first) {
        // The first entry is wiped before it is given up on a mismatch, and the second one once it
        // has matched, so that a typed password does not linger in freed memory. Only the returned
        // copy is left, and the caller wipes that after the commit.
        platform::SecureWipe(first->data(), first->size());
        why = "the passwords typed differ; nothing was changed";
        return std::nullopt;
    }
    platform::SecureWipe(again->data(), again->size());
    return first;
}

class Users {
public:
    // The page is built for the domain in `place`, so ChooseDomain must have filled that in before
    // this object is made. The reference also means `place` must outlive it.
    explicit Users(Place& place) : place_(place), page_(place.domain) {}

    bool Load() {
        // ReadOnly is asked after LoadValues and is taken as the sign that the profile could not
        // be read. UserCommand stops there, before a verb can work on an incomplete list.
        page_.LoadValues();
        return !page_.ReadOnly();
    }
    // The list entry of a typed name, as the editor normalises it.
    std::optional<std::string> Entry(std::string_view typed) const {
        // The comparison is made without the inactive mark, but the entry is returned with it,
        // because MakeEditor and Delete are given the entry as the list holds it. A typed "bob"
        // therefore finds "*bob" and returns "*bob".
        const std::string name = EditUser::NormaliseName(typed);
        for (const std::string& e : page_.Entries())
            if (Bare(e) == name) return e;
        return std::nullopt;
    }
    UserPage::Page& Listing() { return page_; }

    // The editor's commit, with the check the users page makes when it
    // stores (every user a mail directory, the postmaster).
    int Commit(EditUser::Editor& editor, const EditUser::Record& typed) {
        // Only Written falls out of the switch; the other outcomes return with their own status.
        // The change is noted before the directory check, so the running server is told even when
        // that check reports trouble, and such trouble is printed without turning the written
        // change into a failure.
        switch (editor.Commit(typed)) {
            case EditUser::Editor::Outcome::Written: break;
            case EditUser::Editor::Outcome::Unchanged: return Refuse("a user needs a name");
            case EditUser::Editor::Outcome::Refused: return Refuse(editor.Message());
            case EditUser::Editor::Outcome::Failed: return Failed(editor.Message());
        }
        place_.changed = true;
        page_.CheckUserDirectories(page_.UserDirectory());
        SayFailures();
        return kOk;
    }

private:
    Place& place_;
    UserPage::Page page_;
};

int UserList(Users& users, const Request& q) {
    const auto& entries = users.Listing().Entries();
    if (q.json) {
        std::fputs("[", stdout);
        // The comma goes before each element but the first, and the closing line break is left out
        // for an empty list, so no users prints "[]" on one line. In JSON the star becomes
        // "active": false.
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::printf("%s\n  {\"name\": %s, \"active\": %s}", i ? "," : "",
                        Prompt::JsonString(Bare(entries[i])).c_str(),
                        entries[i].starts_with('*') ? "false" : "true");
        std::fputs(entries.empty() ? "]\n" : "\n]\n", stdout);
    } else {
        // The plain listing keeps the star in front of inactive users, which is the only place
        // this form shows it.
        for (const std::string& e : entries) std::printf("%s\n", ProgramOutput::Escaped(e).c_str());
    }
    return kOk;
}

int UserShow(Users& users, const std::string& entry, const Request& q) {
    EditUser::Editor editor = users.Listing().MakeEditor(entry);
    if (!editor.Load()) return Failed("the profile cannot be read");
    const EditUser::Record& r = editor.Loaded();
    // The password is never shown, only whether there is one.
    const std::string password = r.password.empty() ? "none" : "set";
    if (q.json) {
        std::printf("{\n  \"name\": %s,\n  \"password\": %s", Prompt::JsonString(editor.OldName()).c_str(),
                    Prompt::JsonString(password).c_str());
        for (const UserField& f : UserFields()) {
            const std::string v = f.get(r);
            // Flags become bare JSON true or false and the rest quoted strings. The test relies on
            // YesNo returning exactly "yes", so a change of that word must be made here as well.
            std::printf(",\n  %s: %s", Prompt::JsonString(f.name).c_str(),
                        f.flag ? (v == "yes" ? "true" : "false") : Prompt::JsonString(v).c_str());
        }
        std::fputs("\n}\n", stdout);
    } else {
        Print("name", editor.OldName());
        Print("password", password);
        for (const UserField& f : UserFields()) Print(f.name, f.get(r));
    }
    return kOk;
}

// The verbs use args.front() and args[1] without testing the size. That holds because
// Accounts::Check has already compared the word count with its table; a caller that skips Check
// would read past the end. "list" returns before its arguments are looked at, since its domain was
// taken up by ChooseDomain.
int UserCommand(Place& place, const Request& q) {
    const std::string verb = q.words.front();
    const std::vector<std::string> args(q.words.begin() + 1, q.words.end());
    Users users(place);
    if (!users.Load()) return Failed("the profile cannot be read");
    if (verb == "list") return UserList(users, q);
    if (verb == "add") {
        // A new user: the editor's check refuses a name taken by a user or
        // an alias, or one that cannot be a directory name.
        EditUser::Editor editor = users.Listing().MakeEditor("");
        if (!editor.Load()) return Failed("the profile cannot be read");
        EditUser::Record r = editor.Loaded();
        r.name = args.front();
        if (std::string why = SetFields(r, {args.begin() + 1, args.end()}); !why.empty()) return Refuse(why);
        // Adding a user asks for a password only with --password-stdin; otherwise the record goes
        // in with the password its loaded defaults hold, and "user password" can set one later.
        // Input is read after the fields are checked, so a bad field is refused first.
        if (q.passwordStdin) {
            std::string why;
            auto pw = NewPassword(q, why);
            if (!pw) return Refuse(why);
            r.password = std::move(*pw);
        }
        const int rc = users.Commit(editor, r);
        platform::SecureWipe(r.password.data(), r.password.size());
        return rc;
    }
    const std::optional<std::string> entry = users.Entry(args.front());
    if (!entry) return Refuse("no such user: " + args.front());
    if (verb == "show") return UserShow(users, *entry, q);
    if (verb == "delete") {
        // Mail is set aside, never left for a later user of the same name;
        // where it went is said.
        const bool ok = users.Listing().Delete(*entry);
        // The message is told on success as well as on failure, and then passed to SayFailures so
        // that the same text is not printed a second time as a failure.
        if (!users.Listing().Message().empty()) Say(users.Listing().Message());
        SayFailures(users.Listing().Message());
        if (ok) place.changed = true;
        return ok ? kOk : kFailed;
    }
    EditUser::Editor editor = users.Listing().MakeEditor(*entry);
    if (!editor.Load()) return Failed("the profile cannot be read");
    EditUser::Record r = editor.Loaded();
    if (verb == "rename") {
        r.name = args[1];
        // A new name that normalises to the present one is no change: it returns done without a
        // commit, and `place.changed` stays false, so the server is not told.
        if (EditUser::NormaliseName(args[1]) == editor.OldName()) return kOk;
        return users.Commit(editor, r);
    }
    if (verb == "set") {
        if (std::string why = SetFields(r, {args.begin() + 1, args.end()}); !why.empty()) return Refuse(why);
        return users.Commit(editor, r);
    }
    // password
    std::string why;
    // The last verb left is "password", as Check lets no unknown one through; a verb added to that
    // table needs its own branch above. The user is looked up and loaded first, so an unknown name
    // is refused before anyone is asked to type a password.
    auto pw = NewPassword(q, why);
    if (!pw) return Refuse(why);
    r.password = std::move(*pw);
    const int rc = users.Commit(editor, r);
    platform::SecureWipe(r.password.data(), r.password.size());
    return rc;
}

// ---------------------------------------------------------------- aliases

std::string Joined(const std::vector<std::string>& v, const char* between) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : between) + s;
    return out;
}

// `first` decides whether a comma goes before the JSON object, so the caller must pass true for
// the first alias only and print the brackets itself. In the plain form, the private mark is left
// out and the addresses are joined with commas on one line.
void PrintAlias(const std::string& name, const EditAlias::Record& r, bool json, bool first) {
    if (json) {
        std::string list;
        for (const std::string& a : r.addresses) list += (list.empty() ? "" : ", ") + Prompt::JsonString(a);
        std::printf("%s\n  {\"name\": %s, \"addresses\": [%s], \"private\": %s}", first ? "" : ",",
                    Prompt::JsonString(name).c_str(), list.c_str(), r.isPublic ? "false" : "true");
    } else {
        Print(name, Joined(r.addresses, ","));
    }
}

EditAlias::Record AliasRecord(const std::string& name) {
    // The editor lives only in this function, so the record is returned by value; a reference to
    // Loaded() would not outlive the return.
    EditAlias::Editor editor(name);
    editor.Load();
    return editor.Loaded();
}

int AliasCommand(Place& place, const Request& q) {
    const std::string verb = q.words.front();
    const std::vector<std::string> args(q.words.begin() + 1, q.words.end());
    // No domain is handed to the page or to the alias editors. They work on the one Run has set
    // with KVSINI::SetDomain, so this function must be called between Run's two SetDomain calls.
    AliasPage::Page page;
    page.LoadValues();
    if (page.ReadOnly()) return Failed("the profile cannot be read");
    const auto& entries = page.Entries();
    if (verb == "list") {
        if (q.json) std::fputs("[", stdout);
        for (std::size_t i = 0; i < entries.size(); ++i) PrintAlias(entries[i], AliasRecord(entries[i]), q.json, i == 0);
        if (q.json) std::fputs(entries.empty() ? "]\n" : "\n]\n", stdout);
        return kOk;
    }
    if (verb == "add") {
        // The name and the addresses are both checked before AddNew writes, so a bad value is
        // status 2 with nothing changed, and only a failing write is status 1. An alias may be
        // added without addresses if the editor's check accepts an empty list.
        if (std::string why = page.CheckNewName(args.front()); !why.empty()) return Refuse(why);
        const std::vector<std::string> addresses(args.begin() + 1, args.end());
        if (std::string why = EditAlias::Editor(args.front()).Check(addresses); !why.empty()) return Refuse(why);
        std::string why;
        // Last in precedence, as Setup adds below the last entry.
        if (!page.AddNew(args.front(), entries.size(), addresses, q.makePrivate, &why)) return Failed(why);
        place.changed = true;
        return kOk;
    }
    // A typed name is trimmed and put in lower case before it is searched, so " Sales " finds
    // "sales". The refusal shows the name as it was typed.
    const std::string name = UserStore::Lower(UserStore::Trim(args.front()));
    const auto at = std::find(entries.begin(), entries.end(), name);
    if (at == entries.end()) return Refuse("no such alias: " + args.front());
    const auto index = static_cast<std::size_t>(at - entries.begin());
    if (verb == "show") {
        const EditAlias::Record r = AliasRecord(name);
        if (q.json) {
            std::string list;
            for (const std::string& a : r.addresses) list += (list.empty() ? "" : ", ") + Prompt::JsonString(a);
            // Order matters for aliases, so the position is shown, counted from 1: the entry at
            // index 0 has position 1.
            std::printf("{\n  \"name\": %s,\n  \"addresses\": [%s],\n  \"private\": %s,\n  \"position\": %zu\n}\n",
                        Prompt::JsonString(name).c_str(), list.c_str(), r.isPublic ? "false" : "true", index + 1);
        } else {
            Print("name", name);
            Print("addresses", Joined(r.addresses, ","));
            Print("private", YesNo(!r.isPublic));
            Print("position", std::to_string(index + 1));
        }
        return kOk;
    }
    if (verb == "delete") {
        if (!page.Delete(index)) return Failed("the alias could not be deleted: " + name);
        place.changed = true;
        return kOk;
    }
    if (verb == "rename") {
        // A rename that changes only capitals or outer blanks is no change and returns before
        // CheckNewName, which would otherwise be asked about a name that is already in the list.
        if (UserStore::Lower(UserStore::Trim(args[1])) == name) return kOk;
        if (std::string why = page.CheckNewName(args[1]); !why.empty()) return Refuse(why);
        std::string why;
        if (!page.Rename(index, args[1], &why)) return Failed(why);
        place.changed = true;
        return kOk;
    }
    // set: the addresses replaced, the flag kept unless named.
    EditAlias::Editor editor(name);
    editor.Load();
    const std::vector<std::string> addresses(args.begin() + 1, args.end());
    if (std::string why = editor.Check(addresses); !why.empty()) return Refuse(why);
    // --private gives true and --public gives false. With neither, the stored setting decides:
    // isPublic = false keeps the alias private and isPublic = true keeps it public. Check has
    // refused both options together, so their order here does not matter.
    const bool isPrivate = q.makePrivate || (!q.makePublic && !editor.Loaded().isPublic);
    std::string why;
    if (!editor.Save(addresses, isPrivate, &why)) return Failed(why.empty() ? "the alias could not be written" : why);
    place.changed = true;
    return kOk;
}

// ---------------------------------------------------------------- domains

// A domain as listed: typed exactly, or as the domains page stores a typed
// name (the original domain's placeholder name has capitals and blanks).
std::string ListedDomain(const std::vector<std::string>& entries, std::string_view typed) {
    // The exact spelling is tried first, because normalising would change a listed name that has
    // capitals or blanks and it would no longer be found. The result need not be in the list;
    // callers have to test that themselves.
    const std::string exact = UserStore::Trim(typed);
    if (std::find(entries.begin(), entries.end(), exact) != entries.end()) return exact;
    return DomainPage::Page::Normalised(typed);
}

int DomainMode(Place& place, const Request& q) {
    // Without an argument the mode is only reported. With one, Check has made sure it is "single"
    // or "multi", so comparing with "multi" alone is enough.
    if (q.words.size() == 1) {
        std::printf("%s\n", place.multi ? "multi" : "single");
        return kOk;
    }
    const bool multi = q.words[1] == "multi";
    // Asking for the mode already in force returns before the users are examined or the switch is
    // started, and the server is not told.
    if (multi == place.multi) return kOk;
    if (!multi) {
        // Users of a domain other than the original one would be lost to
        // a single-domain server.
        const std::vector<std::string> busy = SUDomains::DomainsKeepingMultiDomain();
        if (!busy.empty())
            return Refuse(Remote::Text("Domains.otherusers", "Single-domain mode would leave their users unreachable; "
                                                             "move or delete the users of") +
                          ": " + Joined(busy, ", "));
    }
    const BigFrame::SwitchResult r = BigFrame::SwitchMode(multi, nullptr);
    if (!r.message.empty()) Say(r.message);
    SayFailures(r.message);
    if (!r.ok) return kFailed;
    place.changed = true;
    place.multi = multi;
    return kOk;
}

int DomainCommand(Place& place, const Request& q) {
    const std::string verb = q.words.front();
    // The mode is handled before the domains page is loaded and before the multi-domain test
    // below, as it must work in single-domain mode in order to leave it.
    if (verb == "mode") return DomainMode(place, q);
    const std::vector<std::string> args(q.words.begin() + 1, q.words.end());
    DomainPage::Page page;
    page.LoadValues();
    if (page.ReadOnly()) return Failed("the profile cannot be read");
    const auto& entries = page.Entries();
    if (verb == "list") {
        if (q.json) std::fputs("[", stdout);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (q.json)
                std::printf("%s\n  {\"name\": %s, \"users\": %u}", i ? "," : "",
                            Prompt::JsonString(entries[i]).c_str(), static_cast<unsigned>(page.UsersOf(i)));
            else
                std::printf("%s\n", ProgramOutput::Escaped(entries[i]).c_str());
        }
        if (q.json) std::fputs(entries.empty() ? "]\n" : "\n]\n", stdout);
        return kOk;
    }
    // The domains page exists in multi-domain mode only.
    if (!place.multi) return Refuse("domains are kept in multi-domain mode only (kelvorconf domain mode multi)");
    if (verb == "add") {
        const std::string name = DomainPage::Page::Normalised(args.front());
        if (name.empty()) return Refuse("a domain needs a name");
        if (std::string why = page.CheckNewName(name); !why.empty()) return Refuse(why);
        // The new domain goes below the last entry. Told turns the result into a status and prints
        // its message, which can also be a warning on success, so `changed` follows the status and
        // not the presence of a message.
        const int rc = Told(page.Add(name, entries.size()));
        if (rc == kOk) place.changed = true;
        return rc;
    }
    const std::string name = ListedDomain(entries, args.front());
    const auto at = std::find(entries.begin(), entries.end(), name);
    if (at == entries.end()) return Refuse("no such domain: " + args.front());
    const auto index = static_cast<std::size_t>(at - entries.begin());
    if (verb == "delete") {
        const int rc = Told(page.Delete(index));
        if (rc == kOk) place.changed = true;
        return rc;
    }
    // rename
    const std::string to = DomainPage::Page::Normalised(args[1]);
    // Renaming a domain to the name it is listed under is done at once, before CheckNewName sees a
    // name already in use. The test comes after normalising, so a different spelling of the same
    // stored name ends here too.
    if (to == name) return kOk;
    if (to.empty()) return Refuse("a domain needs a name");
    if (std::string why = page.CheckNewName(to); !why.empty()) return Refuse(why);
    const int rc = Told(page.Rename(index, to));
    if (rc == kOk) place.changed = true;
    return rc;
}

// ---------------------------------------------------------------- places

// The domain a user or alias command works in: named in multi-domain mode
// (--domain, NAME@DOMAIN or user list's argument), none in single-domain
// mode. "" when fine, else the reason to refuse.
std::string ChooseDomain(Place& place, const Request& q) {
    std::string d = q.domain;
    if (d.empty() && q.command == "user" && q.words.front() == "list" && q.words.size() > 1) d = q.words[1];
    if (d.empty() && q.command == "user" && q.words.size() > 1 && q.words.front() != "list") {
        const std::string& name = q.words[1];
        if (const auto atSign = name.find('@'); atSign != std::string::npos) d = name.substr(atSign + 1);
    }
    d = ListedDomain(SUDomains::ListDomains(), d);
    if (!place.multi) {
        // A domain named in single-domain mode is refused instead of ignored, so that a command
        // meant for one domain does not change the server's own users.
        if (!d.empty())
            return "single-domain mode has no domains (" + d + "); the users and aliases are the server's own";
        return {};
    }
    if (d.empty()) return "multi-domain mode: name the domain (--domain DOMAIN, or NAME@DOMAIN)";
    if (!SUDomains::DomainExists(d)) return "no such domain: " + d;
    // The domain is stored only after it was found to exist, so the commands never start on a
    // domain that is not there.
    place.domain = d;
    return {};
}

}  // namespace

// ParseArguments asks this of the first plain word to tell an account command from a setting name.
// A command added here also needs rows in the table of Check and a branch in Run.
bool IsCommand(std::string_view word) { return word == "user" || word == "alias" || word == "domain"; }

std::string Check(const Request& r) {
    if (r.words.empty()) return r.command + " needs a command";
    const std::string& verb = r.words.front();
    // The verb itself is not counted. "user set bob" has n = 1, below the least of 2, and gets the
    // usage line; "user set bob imap=yes" has n = 2 and passes. SIZE_MAX stands for no upper
    // limit.
    const std::size_t n = r.words.size() - 1;
    struct Verb {
        const char* command;
        const char* verb;
        std::size_t least, most;
        const char* usage;
    };
    static const Verb verbs[] = {
        {"user", "list", 0, 1, "user list [DOMAIN]"},
        {"user", "show", 1, 1, "user show NAME"},
        {"user", "add", 1, SIZE_MAX, "user add NAME [FIELD=VALUE...]"},
        {"user", "set", 2, SIZE_MAX, "user set NAME FIELD=VALUE..."},
        {"user", "delete", 1, 1, "user delete NAME"},
        {"user", "rename", 2, 2, "user rename OLD NEW"},
        {"user", "password", 1, 1, "user password NAME"},
        {"alias", "list", 0, 0, "alias list"},
        {"alias", "show", 1, 1, "alias show NAME"},
        {"alias", "add", 1, SIZE_MAX, "alias add NAME [ADDRESS...]"},
        {"alias", "set", 1, SIZE_MAX, "alias set NAME [ADDRESS...]"},
        {"alias", "delete", 1, 1, "alias delete NAME"},
        {"alias", "rename", 2, 2, "alias rename OLD NEW"},
        {"domain", "list", 0, 0, "domain list"},
        {"domain", "add", 1, 1, "domain add NAME"},
        {"domain", "delete", 1, 1, "domain delete NAME"},
        {"domain", "rename", 2, 2, "domain rename OLD NEW"},
        {"domain", "mode", 0, 1, "domain mode [single | multi]"},
    };
    const Verb* v = nullptr;
    for (const Verb& c : verbs)
        if (r.command == c.command && verb == c.verb) v = &c;
    if (v == nullptr) return "unknown command: " + r.command + " " + verb;
    if (n < v->least || n > v->most) return "usage: kelvorconf " + std::string(v->usage);
    // The table knows only counts, so the one argument with fixed words is checked here.
    // DomainMode relies on it and takes anything other than "multi" as single.
    if (r.command == "domain" && verb == "mode" && n == 1 && r.words[1] != "single" && r.words[1] != "multi")
        return "usage: kelvorconf domain mode [single | multi]";
    // An option that the chosen verb would not use is refused, so a user does not believe that it
    // had an effect. These tests come after the verb is known, and an unknown command is therefore
    // reported first.
    if (r.passwordStdin && !(r.command == "user" && (verb == "password" || verb == "add")))
        return "--password-stdin goes with user password and user add";
    if ((r.makePrivate || r.makePublic) && !(r.command == "alias" && (verb == "add" || verb == "set")))
        return "--private and --public go with alias add and alias set";
    if (r.makePrivate && r.makePublic) return "--private and --public exclude each other";
    if (r.json && verb != "list" && verb != "show") return "--json goes with list and show";
    if (!r.domain.empty() && r.command == "domain") return "--domain goes with user and alias commands";
    return {};
}

bool Settle(bool useTNI) {
    // Domain profiles are of the master profile's form.
    SUDomains::SetMasterININame("Kelvor", useTNI);
    const BigFrame::Recovery recovery = BigFrame::RecoverInterruptedChange();
    if (!recovery.message.empty()) {
        RProfstore::TakeFailures();
        Say(recovery.message);
    }
    KVSINI::SetDomain("");
    return !recovery.pending;
}

int Run(const Request& q) {
    // main has already changed into the server directory, so "." is searched and q.directory
    // serves only for the message. The test keeps a command from creating a profile in a directory
    // that has none; a remote profile is not looked for on the local disk.
    if (!RProfstore::RemoteOperation() && !platform::FindCaseInsensitive(".", "Kelvor.INI") &&
        !platform::FindCaseInsensitive(".", "Kelvor.TNI")) {
        Say("no server profile (Kelvor.INI or Kelvor.TNI) in " + q.directory);
        return kFailed;
    }
    // Setup settles an interrupted change before anything else is read;
    // the lists shown here are whole too.
    if (!Settle(KVSINI::TNIMode())) return kFailed;
    // The basic page names the mail root and the mode, as in Setup's notebook.
    Settings::Notebook book;
    if (!book.Open()) return Failed("");
    Place place;
    place.multi = book.MultiDomain();
    place.root = book.Page(Settings::PageId::Basic).Text(SUPage1::ID::MailRoot);
    // Both modules get the mail root from the basic page before any command runs, since creating,
    // renaming and deleting users or domains also concerns their mail.
    KVSINI::SetMailroot(place.root);
    SUDomains::SetMailRoot(place.root);
    {
        // The master profile is opened for this block only and is closed at its end, before a
        // domain is selected. A missing PassEncr value counts as 0, so passwords are then treated
        // as not encrypted.
        UserStore::Open master("");
        if (!master.ok()) return Failed("");
        SUDomains::LoadOriginalDomainName();
        std::uint8_t b = 0;
        SUDomains::SetPasswordsEncrypted(RProfstore::INIFetch(RProfstore::ServerApp, "PassEncr", b) && b != 0);
    }
    int rc = kOk;
    if (q.command == "domain") {
        rc = DomainCommand(place, q);
    } else if (const std::string why = ChooseDomain(place, q); !why.empty()) {
        rc = Refuse(why);
    } else {
        // The domain is selected around the command and the master profile put back afterwards,
        // before the server is told. An empty domain, as in single-domain mode, selects the master
        // profile.
        KVSINI::SetDomain(place.domain);
        rc = q.command == "user" ? UserCommand(place, q) : AliasCommand(place, q);
        KVSINI::SetDomain("");
    }
    // As Setup at close: a running server rereads its settings.
    if (place.changed) Setup::NotifyServer(RProfstore::RemoteOperation());
    // Output that could not be written out, such as to a full disk, makes the status 1 even when
    // the change itself went through. The server has been told by then, so it still picks up the
    // change.
    if (!ProgramOutput::StdoutDelivered(kProgram)) return kFailed;
    return rc;
}

}  // namespace Accounts
