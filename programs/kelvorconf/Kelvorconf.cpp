// kelvorconf: the server's settings from the command line, through the same
// page logic as Setup, so a value Setup would refuse is refused here too.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AtomicFile.h"
#include "BigFrame.h"
#include "CommonSettings.h"
#include "KVSINI.h"
#include "Paths.h"
#include "ProgName.h"
#include "ProgramOutput.h"
#include "RProfstore.h"
#include "Remote.h"
#include "Accounts.h"
#include "Settings.h"
#include "Setup.h"
#include "Prompt.h"
#include "Wipe.h"

namespace {

// These have the same values as the statuses in Accounts.cpp, because main returns the result of
// Accounts::Run as it is. A change to one set has to be made in the other, and in the usage text,
// which documents the numbers.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitRefused = 2;
constexpr const char* kProgram = "kelvorconf";

// Printed by Usage after an error and given to HelpOrVersion for --help. It is kept by hand, so a
// new option in ParseArguments, a verb in Accounts::Check or a field in UserFields has to be added
// here as well.
const char kUsage[] =
    "Usage:\n"
    "    kelvorconf [--dir DIR] [-n | -d] [--json] [NAME...]\n"
    "          list the settings as NAME = VALUE (all, or those named);\n"
    "          -n only those that differ from the default, -d the defaults\n"
    "    kelvorconf [--dir DIR] -e NAME=VALUE... | NAME+=ENTRY | NAME-=ENTRY\n"
    "          change settings, checked as Setup checks them; a list takes\n"
    "          a,b,c as a whole, += adds an entry and -= removes one\n"
    "    kelvorconf [--dir DIR] --domain DOMAIN [-n | -d] [--json] [NAME...]\n"
    "    kelvorconf [--dir DIR] --domain DOMAIN -e NAME=VALUE...\n"
    "          a domain's own settings in multi-domain mode: users.imap.default,\n"
    "          users.smtpauth.all, hosts.local, hosts.local.strict, dkim.*\n"
    "    kelvorconf [--dir DIR] user list [DOMAIN] | user show NAME [--json]\n"
    "    kelvorconf [--dir DIR] user add NAME [FIELD=VALUE...] [--password-stdin]\n"
    "    kelvorconf [--dir DIR] user set NAME FIELD=VALUE... | user delete NAME\n"
    "    kelvorconf [--dir DIR] user rename OLD NEW\n"
    "    kelvorconf [--dir DIR] user password NAME [--password-stdin]\n"
    "          the server's users (in multi-domain mode those of --domain DOMAIN,\n"
    "          or NAME@DOMAIN); FIELD is one of realname, comments, active, forward,\n"
    "          forwardto, keepcopy, forcefilter, imap, smtpauth, logpop,\n"
    "          overridefilter, filter. A password is asked on the terminal twice\n"
    "          with echo off, or read as one line of standard input\n"
    "    kelvorconf [--dir DIR] alias list | alias show NAME [--json]\n"
    "    kelvorconf [--dir DIR] alias add | set NAME [ADDRESS...]\n"
    "          [--private | --public]\n"
    "    kelvorconf [--dir DIR] alias delete NAME | alias rename OLD NEW\n"
    "          the aliases, in their order of precedence (--domain DOMAIN in\n"
    "          multi-domain mode)\n"
    "    kelvorconf [--dir DIR] domain list [--json] | domain add NAME\n"
    "    kelvorconf [--dir DIR] domain delete NAME | domain rename OLD NEW\n"
    "    kelvorconf [--dir DIR] domain mode [single | multi]\n"
    "          the domains of multi-domain mode, and the switch between the modes\n"
    "    kelvorconf --help | -h | --version\n"
    "\n"
    "DIR is the server directory holding Kelvor.INI or Kelvor.TNI (default: the\n"
    "current directory). After a change the running server is told to reread\n"
    "its settings.\n"
    "\n"
    "    --remote HOST:PORT\n"
    "          work on the profile of a remote-profile server, as Setup does; DIR\n"
    "          then holds Setup's own profile, whose stored password and remote\n"
    "          directory are used (the password is asked on the terminal when\n"
    "          none is stored for that server)\n"
    "\n"
    "A change of several steps (a rename, a deletion, the mode switch, a mail\n"
    "root move) is recorded before its first step; one left by an interrupted\n"
    "run of kelvorconf or Setup is finished or undone before any change, and\n"
    "before a user, alias or domain command.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  the profile could not be read or written\n"
    "  2  usage error, unknown name, refused value or refused change (nothing\n"
    "     was changed)\n";

// What the command line asked for, before anything is read. `words` holds setting names or
// assignments; for an account command ParseArguments moves them into `accounts` and leaves `words`
// empty. The domain is kept in `accounts` even when the run is about settings.
struct Options {
    std::string dir = ".";
    std::string remote;  // HOST:PORT
    bool changed = false, defaults = false, json = false, edit = false;
    std::vector<std::string> words;  // names, or assignments with -e
    Accounts::Request accounts;      // a user, alias or domain command
};

// Prints the reason first and then the whole usage text, and returns the refused status so that a
// caller can return the call directly.
int Usage(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, ProgramOutput::Escaped(why).c_str(), kUsage);
    return kExitRefused;
}

// Empty when the arguments are usable, else the reason.
std::string ParseArguments(int argc, char** argv, Options& o) {
    // Set by "--", after which words starting with '-' are taken as plain words and no longer as
    // options.
    bool names = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a(argv[i]);
        if (!names && a == "--") {
            names = true;
        } else if (!names && a == "--dir") {
            if (i + 1 >= argc) return "--dir needs a directory";
            // The value is the next argument, and stepping `i` keeps the loop from reading it
            // again as an option. The form with '=' cuts off the option's own length: "--dir=" has
            // 6 characters, so "--dir=/srv" gives "/srv".
            o.dir = argv[++i];
        } else if (!names && a.starts_with("--dir=")) {
            o.dir = std::string(a.substr(6));
        } else if (!names && a == "--remote") {
            if (i + 1 >= argc) return "--remote needs HOST:PORT";
            o.remote = argv[++i];
        } else if (!names && a.starts_with("--remote=")) {
            o.remote = std::string(a.substr(9));
        } else if (!names && a == "-n") {
            o.changed = true;
        } else if (!names && a == "-d") {
            o.defaults = true;
        } else if (!names && a == "-e") {
            o.edit = true;
        } else if (!names && a == "--json") {
            o.json = true;
        } else if (!names && a == "--domain") {
            if (i + 1 >= argc) return "--domain needs a domain";
            o.accounts.domain = argv[++i];
        } else if (!names && a.starts_with("--domain=")) {
            o.accounts.domain = std::string(a.substr(9));
        } else if (!names && a == "--password-stdin") {
            o.accounts.passwordStdin = true;
        } else if (!names && a == "--private") {
            o.accounts.makePrivate = true;
        } else if (!names && a == "--public") {
            o.accounts.makePublic = true;
        } else if (!names && a.size() > 1 && a[0] == '-') {
            return "unknown option " + std::string(a);
        } else if (o.accounts.command.empty() && o.words.empty() && !o.edit && Accounts::IsCommand(a)) {
            o.accounts.command = std::string(a);
        } else {
            o.words.emplace_back(a);
        }
    }
    if (!o.accounts.command.empty()) {
        // This covers -e given after the command word, which the test in the loop could not see
        // yet. Options may stand anywhere on the line, so their combinations are judged only after
        // the loop.
        if (o.edit || o.changed || o.defaults) return "-e, -n and -d are for settings, not for " + o.accounts.command;
        o.accounts.words = std::move(o.words);
        o.words.clear();
        // --json is one option for both kinds of run, so it is copied into the request here,
        // together with the directory, before Accounts::Check looks at it.
        o.accounts.json = o.json;
        o.accounts.directory = o.dir;
        if (std::string why = Accounts::Check(o.accounts); !why.empty()) return why;
    } else if (o.accounts.passwordStdin || o.accounts.makePrivate || o.accounts.makePublic) {
        return "--password-stdin, --private and --public go with user, alias and domain commands";
    }
    if (o.changed && o.defaults) return "-n and -d exclude each other";
    if (o.edit && (o.changed || o.defaults || o.json)) return "-e changes settings; it takes no listing option";
    if (o.edit && o.words.empty()) return "-e needs at least one NAME=VALUE";
    if (o.dir.empty()) return "--dir needs a directory";
    if (!o.remote.empty()) {
        // The last colon separates the port, so a host that has colons itself is kept whole:
        // "::1:106" gives the host "::1" and the port "106". A colon at position 0 means an empty
        // host. ConnectRemote splits the text the same way and relies on this check.
        const std::size_t colon = o.remote.rfind(':');
        if (colon == std::string::npos || colon == 0 || !Remote::ParsePort(o.remote.substr(colon + 1)))
            return "--remote needs HOST:PORT, the port from 1 to 65535";
    }
    return {};
}

// Asked on the controlling terminal, never taken from the command line;
// nothing when there is no terminal to ask on.
std::optional<std::string> AskPassword(const std::string& server) {
    return Prompt::AskSecret("Password for " + ProgramOutput::Escaped(server) + ": ", Remote::PasswordCapacity);
}

// Connects to the remote-profile server as Setup does: Setup's own profile
// in the working directory gives the remote directory and, for the same
// server, the password.
bool ConnectRemote(const std::string& server, bool useTNI) {
    Remote::InitialSetup(CommonSettings::CurrentLanguage(), "Kelvor", "Setup", "", useTNI);
    const std::size_t colon = server.rfind(':');
    // Setup's stored details are the starting point, so what is not replaced below, such as the
    // remote directory, is kept from there.
    Remote::Details d = Remote::CurrentDetails();
    const std::string host = server.substr(0, colon);
    // ParsePort is used without a test for an empty result because ParseArguments has already
    // refused a port that does not parse.
    const std::uint16_t port = *Remote::ParsePort(server.substr(colon + 1));
    // The stored password is used only when both host and port are the ones it was stored for.
    // Otherwise one is asked for, so that the password of one server is not sent to another.
    if (d.host != host || d.port != port || d.password.empty()) {
        std::optional<std::string> typed = AskPassword(server);
        if (!typed) {
            std::fprintf(stderr, "%s: no password stored for %s in Setup's profile, and no terminal to ask on\n",
                         kProgram, ProgramOutput::Escaped(server).c_str());
            return false;
        }
        // The old password is wiped before the typed one takes its place, and the one in use is
        // wiped as soon as UseDetails has been given it, so this function keeps no readable copy
        // while it connects.
        platform::SecureWipe(d.password.data(), d.password.size());
        d.password = std::move(*typed);
    }
    d.host = host;
    d.port = port;
    std::string why;
    const bool usable = Remote::UseDetails(d, &why);
    platform::SecureWipe(d.password.data(), d.password.size());
    std::string said;
    // No connection is tried when the details were not accepted. The remote mode is set only after
    // the connection stands, so a failure does not leave the profile calls directed at a server
    // that is not there.
    if (usable && Remote::ConnectToServer([&](const std::string& text) { said = text; })) {
        RProfstore::SetRemote(true);
        return true;
    }
    const std::string failure = Remote::LastFailure();
    // The most specific reason is printed: why the details were refused, else the recorded
    // failure, else the last text the connection reported.
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, ProgramOutput::Escaped(server).c_str(),
                 ProgramOutput::Escaped(!why.empty() ? why : !failure.empty() ? failure : said).c_str());
    return false;
}

void SayFailures() {
    for (const std::string& f : RProfstore::TakeFailures())
        std::fprintf(stderr, "%s: %s\n", kProgram, ProgramOutput::Escaped(f).c_str());
}

using Prompt::JsonString;

std::string JsonValue(const Settings::Setting& s, const std::string& v) {
    using Settings::Form;
    switch (s.control.form) {
        case Form::Flag: return v == "yes" ? "true" : "false";
        case Form::Number:
        case Form::Bounce:
            // Only plain digits are written as a JSON number: "25" becomes 25, while an empty
            // value or "-1" is quoted as a string. This keeps the output valid JSON whatever text
            // the field holds.
            if (!v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return v;
            return JsonString(v);
        case Form::List: {
            std::string out = "[";
            // The list is cut at its commas: "a,b" takes "a", removes two characters, takes "b"
            // and stops, giving ["a", "b"]. An empty value gives []. A separator is added once
            // `out` is longer than the opening bracket.
            std::string_view rest = v;
            while (!rest.empty()) {
                const std::size_t comma = rest.find(',');
                if (out.size() > 1) out += ", ";
                out += JsonString(rest.substr(0, comma));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            return out + "]";
        }
        default: return JsonString(v);
    }
}

int List(Settings::Notebook& book, const std::vector<Settings::Setting>& all, const Options& o) {
    // The pointers lead into `all`, which must stay unchanged until the end. Every name is looked
    // up before anything is printed, so one unknown name gives no listing at all, and the named
    // settings come out in the order typed.
    std::vector<const Settings::Setting*> chosen;
    if (o.words.empty()) {
        for (const auto& s : all) chosen.push_back(&s);
    } else {
        for (const std::string& n : o.words) {
            const Settings::Setting* s = Settings::Find(all, n);
            if (s == nullptr) {
                std::fprintf(stderr, "%s: unknown setting %s\n", kProgram, ProgramOutput::Escaped(n).c_str());
                return kExitRefused;
            }
            chosen.push_back(s);
        }
    }
    // The pages are read before anything is printed, so a profile that
    // cannot be read gives no partial listing.
    if (!o.defaults) {
        // Page is called for its loading alone. With -d this is skipped, as the defaults come from
        // the control tables and need no profile.
        for (const Settings::Setting* s : chosen) book.Page(s->page);
        if (book.Unreadable()) {
            SayFailures();
            return kExitFailed;
        }
    }
    const bool whole = o.words.empty();
    if (o.json) std::fputs("{", stdout);
    bool first = true;
    for (const Settings::Setting* s : chosen) {
        std::string v = o.defaults ? s->control.dflt : Settings::Value(book, *s);
        // The comparison is made with the real value, before a secret is masked below, so -n
        // judges passwords correctly too.
        if (o.changed && v == s->control.dflt) continue;
        // A password is shown only when asked for by name.
        if (whole && s->control.secret && !v.empty()) v = "********";
        if (o.json) {
            std::printf("%s\n  %s: %s", first ? "" : ",", JsonString(s->name).c_str(), JsonValue(*s, v).c_str());
        } else {
            std::printf("%s = %s\n", s->name.c_str(), ProgramOutput::Escaped(v).c_str());
        }
        first = false;
    }
    // `first` is still true when -n left out every setting, and then "{}" is printed on one line.
    // It is cleared only after something was printed, so a skipped first setting leaves no stray
    // comma.
    if (o.json) std::fputs(first ? "}\n" : "\n}\n", stdout);
    return ProgramOutput::StdoutDelivered(kProgram) ? kExitOk : kExitFailed;
}

// Works in passes: parse all words, settle an interrupted change, try every assignment on a
// throwaway notebook, repeat them on a second one, check the pages touched, then store. Nothing
// typed reaches the profile before Store, so each refusal until then leaves the settings as they
// were.
int Edit(const Options& o) {
    std::vector<std::string> names;
    std::vector<char> ops;
    std::vector<std::string> values;
    for (const std::string& w : o.words) {
        std::string name, value;
        char op = '=';
        // A word without an operator is a usage error and stops here, before the profile is
        // touched. The three vectors run in parallel: index i is the name, operator and value of
        // one word.
        if (!Settings::ParseAssignment(w, name, op, value))
            return Usage("not NAME=VALUE: " + w);
        names.push_back(std::move(name));
        ops.push_back(op);
        values.push_back(std::move(value));
    }
    // Reading a directory without a profile makes an empty one (and the
    // mail root): a refusal there takes them away again.
    const bool fresh = !RProfstore::RemoteOperation() && !platform::FindCaseInsensitive(".", "Kelvor.INI") &&
                       !platform::FindCaseInsensitive(".", "Kelvor.TNI") && !platform::FindCaseInsensitive(".", "MailRoot");
    auto refusedHere = [fresh] {
        if (fresh) {
            // The profile is let go before its file is deleted, so that it is not written again
            // afterwards. rmdir removes the mail root only while it is empty, so a directory that
            // holds something stays.
            KVSINI::Reset();
            for (const char* name : {"Kelvor.INI", "Kelvor.TNI"})
                if (auto made = platform::FindCaseInsensitive(".", name)) ::unlink(made->c_str());
            if (auto made = platform::FindCaseInsensitive(".", "MailRoot")) ::rmdir(made->c_str());
        }
        return kExitRefused;
    };
    // A multi-step change an interrupted Setup left is settled first, as
    // Setup settles it before its notebook opens; pages are never edited
    // over half a change.
    if (!Accounts::Settle(KVSINI::TNIMode())) return kExitFailed;
    // Every assignment is checked on a notebook that is then dropped, so a
    // refusal leaves the profile as it was; only then are they made for real.
    {
        Settings::Notebook check;
        if (!check.Open(true, o.accounts.domain)) {
            SayFailures();
            return kExitFailed;
        }
        if (!check.DomainProblem().empty()) {
            std::fprintf(stderr, "%s: %s\n", kProgram, ProgramOutput::Escaped(check.DomainProblem()).c_str());
            return refusedHere();
        }
        const std::vector<Settings::Setting> all = Settings::All(check);
        bool refused = false;
        // A refusal is noted and the loop goes on, so all bad assignments of the command line are
        // reported in one run instead of one at a time.
        auto refuse = [&](const std::string& name, const std::string& why) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, ProgramOutput::Escaped(name).c_str(),
                         ProgramOutput::Escaped(why).c_str());
            refused = true;
        };
        std::vector<Settings::Assignment> assignments;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const Settings::Setting* s = Settings::Find(all, names[i]);
            if (s == nullptr) {
                std::fprintf(stderr, "%s: unknown setting %s\n", kProgram, ProgramOutput::Escaped(names[i]).c_str());
                refused = true;
                continue;
            }
            const Settings::Assignment a{s, ops[i], values[i]};
            // Precheck looks at the assignment without the notebook, and only those that pass are
            // applied. The final false marks the trial run; the second pass applies with true. The
            // assignments point into `all` and so must not leave this block.
            if (const std::string why = Settings::Precheck(a); !why.empty()) refuse(s->name, why);
            else assignments.push_back(a);
        }
        // Only the pages concerned are read (the basic page always is).
        for (const Settings::Assignment& a : assignments)
            if (const std::string why = Settings::Apply(check, a, false); !why.empty()) refuse(a.setting->name, why);
        // An unreadable page is tested before the refusals, because a value judged against a page
        // that did not load says nothing; the status is then 1 and not 2.
        if (check.Unreadable()) {
            SayFailures();
            return kExitFailed;
        }
        if (refused) return refusedHere();
    }
    Settings::Notebook book;
    if (!book.Open(true, o.accounts.domain)) {
        SayFailures();
        return kExitFailed;
    }
    // The settings are listed anew for the second notebook, as the first list went with the
    // notebook it was made from. The names were all found in the trial, so the lookup is used
    // without a null test.
    const std::vector<Settings::Setting> all = Settings::All(book);
    std::vector<Settings::PageId> touched;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Settings::Setting* s = Settings::Find(all, names[i]);
        const std::string why = Settings::Apply(book, {s, ops[i], values[i]}, true);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: %s: %s\n", kProgram, s->name.c_str(), ProgramOutput::Escaped(why).c_str());
            return kExitRefused;
        }
        // Each page is noted once however many of its settings are named, so it is checked and
        // stored once.
        if (std::find(touched.begin(), touched.end(), s->page) == touched.end()) touched.push_back(s->page);
    }
    // An edit can make another field of its page unstorable (a bind address
    // typed earlier, now in use): nothing is stored then either.
    for (Settings::PageId id : touched) {
        PageModel::Model& p = book.Page(id);
        const std::vector<int> bad = p.InvalidFields();
        if (!bad.empty()) {
            // All bad fields of the page are named before returning, including ones that were not
            // on the command line, since the user must correct those too before the page can be
            // stored.
            for (int f : bad)
                std::fprintf(stderr, "%s: %s\n", kProgram, ProgramOutput::Escaped(p.Problem(f)).c_str());
            return kExitRefused;
        }
    }
    // The pages are stored in the order of their ids and not in the order typed, so the same set
    // of changes is stored the same way each time.
    std::sort(touched.begin(), touched.end());
    const bool stored = book.Store(touched);
    if (!stored) {
        SayFailures();
        std::fprintf(stderr, "%s: not every change could be stored\n", kProgram);
    }
    for (const std::string& n : names) {
        const Settings::Setting* s = Settings::Find(all, n);
        // The value is read back from the notebook instead of repeating the typed word, so after
        // "+=" the whole list is shown. This happens after a failed store too, where the status
        // and the message tell that not everything was kept.
        std::string v = Settings::Value(book, *s);
        std::printf("%s = %s\n", s->name.c_str(), ProgramOutput::Escaped(v).c_str());
    }
    // As Setup at close: a running server rereads its settings (none
    // running: nothing to tell).
    Setup::NotifyServer(RProfstore::RemoteOperation());
    if (!ProgramOutput::StdoutDelivered(kProgram)) return kExitFailed;
    return stored ? kExitOk : kExitFailed;
}

// An unknown name is a usage error whether or not a profile is there: the
// pages' tables are read without loading anything.
bool KnownNames(const std::vector<std::string>& names, const std::string& domain) {
    // With no names there is nothing to look up. When the notebook does not open, true lets main
    // go on to its own opening, which reports the reason; false would wrongly blame the names.
    if (names.empty()) return true;
    Settings::Notebook tables;
    if (!tables.Open(false, domain)) return true;  // the listing says why
    const std::vector<Settings::Setting> all = Settings::All(tables);
    bool known = true;
    // The loop does not stop at the first unknown name, so each one is reported.
    for (const std::string& n : names) {
        if (Settings::Find(all, n) != nullptr) continue;
        std::fprintf(stderr, "%s: unknown setting %s\n", kProgram, ProgramOutput::Escaped(n).c_str());
        known = false;
    }
    return known;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before the arguments are parsed, so help and version work without a usable
    // directory or profile.
    if (const auto answered =
            ProgramOutput::HelpOrVersion(argc, argv, kProgram, kUsage, ProgName::GetProgramName(), kExitFailed))
        return *answered;
    Options o;
    if (const std::string why = ParseArguments(argc, argv, o); !why.empty()) return Usage(why);
    // From here on "." is the server directory, and all profile lookups depend on it. Relative
    // paths are resolved against the old directory only up to this call.
    if (::chdir(o.dir.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot use the directory %s: %s\n", kProgram,
                     ProgramOutput::Escaped(o.dir).c_str(), std::strerror(errno));
        return kExitFailed;
    }
    // The returns above all come before this call. From here on each path sets `rc` and runs down
    // to the end, so that Remote::Finish and the resets are reached.
    Remote::Start();
    // The form is decided after the change of directory and before ConnectRemote, which passes it
    // on to read Setup's own profile.
    const bool useTNI = Setup::DecideForm(Setup::CommandLine{});
    KVSINI::SetTNIMode(useTNI);
    int rc = kExitOk;
    // The connection comes first, as the other branches ask RemoteOperation whether the profile is
    // local. When it fails, the branch is taken and no command runs on the local directory by
    // mistake.
    if (!o.remote.empty() && !ConnectRemote(o.remote, useTNI)) {
        rc = kExitFailed;
    } else if (!o.accounts.command.empty()) {
        rc = Accounts::Run(o.accounts);
    } else if (o.edit) {
        rc = Edit(o);
    } else if (!KnownNames(o.words, o.accounts.domain)) {
        rc = kExitRefused;
    } else if (!o.defaults && !RProfstore::RemoteOperation() && !platform::FindCaseInsensitive(".", "Kelvor.INI") &&
               !platform::FindCaseInsensitive(".", "Kelvor.TNI")) {
        // Reading would make an empty profile and a mail root in a directory
        // that may be no server's at all.
        std::fprintf(stderr, "%s: no server profile (Kelvor.INI or Kelvor.TNI) in %s\n", kProgram,
                     ProgramOutput::Escaped(o.dir).c_str());
        rc = kExitFailed;
    } else {
        Settings::Notebook book;
        // With -d the notebook is opened without loading, so the defaults can be listed anywhere.
        // A problem with the domain is a refusal with status 2, unlike a failed opening, which is
        // status 1.
        if (!book.Open(!o.defaults, o.accounts.domain)) {
            SayFailures();
            rc = kExitFailed;
        } else if (!book.DomainProblem().empty()) {
            std::fprintf(stderr, "%s: %s\n", kProgram, ProgramOutput::Escaped(book.DomainProblem()).c_str());
            rc = kExitRefused;
        } else {
            rc = List(book, Settings::All(book), o);
        }
    }
    // The connection is closed only if one stands, and the profile state is reset after it.
    // Remote::Finish comes last, as the counterpart of Remote::Start.
    if (Remote::Connected()) Remote::Disconnect();
    KVSINI::Reset();
    RProfstore::Reset();
    Remote::Finish();
    return rc;
}
