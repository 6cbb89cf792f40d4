// kelvorconf's user, alias and domain commands on real server directories:
// each stores what Setup's own page logic stores for the same edit, a
// refusal changes nothing, and a change of several steps killed at any
// profile write is made whole by the next start of either program.
#include <poll.h>
#include <pty.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "PreloadFirst.h"
#include "AliasPage.h"
#include "BigFrame.h"
#include "DKIM.h"
#include "DomainPage.h"
#include "HostListPages.h"
#include "EditAlias.h"
#include "EditUser.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "SUDomains.h"
#include "SUPage1.h"
#include "ToolRun.h"
#include "UserPage.h"
#include "UserStore.h"
#include "UsersTestFixture.h"

using namespace UsersTest;
using ToolRun::Result;
using ToolRun::Tool;
namespace fs = std::filesystem;

namespace {

// The two domains Build makes in multi-domain mode. The refusal table adds "ONE.test" and expects
// "exists already", so names that differ only in case count as the same domain.
const std::string One = "one.test", Two = "two.test";

// A single-domain server: u01 and u02 with mail, an alias; or the same
// users in one.test of a multi-domain server, with two.test and its t01.
void Build(const Server& s, bool multi) {
    // The tests call Build again and again on one Server, so its directory is emptied but kept.
    // Anything left from the run before would turn up in Now and spoil the comparison.
    for (const auto& e : fs::directory_iterator(s.dir.Path())) fs::remove_all(e.path());
    fs::create_directories(s.dir / "MailRoot");
    const std::string where = multi ? One : "";
    if (multi) {
        // The directory comes before the user because a domain's profile, DOMAIN.INI, lies inside
        // the domain's own mail directory.
        fs::create_directories(s.dir / ("MailRoot/" + Two));
        s.User("t01", {{"Password", Bytes("pw-t01")}, {"RealName", Bytes("T One")}}, Two);
        s.Mail(Two + "/t01", "00000001.MSG", "mail of t01");
        ASSERT_TRUE(PutItem(s.profile, "$SYS", "Domains", StringList({One, Two})));
        // one.test is the original domain, the one that stays when the server goes back to
        // single-domain mode. That is why the refusal of "domain mode single" names two.test,
        // which still has a user.
        ASSERT_TRUE(PutItem(s.profile, "$SYS", "OriginalDomainName", Bytes(One)));
        ASSERT_TRUE(PutItem(s.profile, "$SYS", "MultiDomainEnabled", {1}));
    }
    // Mail lies in MailRoot/u01 in single-domain mode and in MailRoot/one.test/u01 in multi-domain
    // mode; the prefix is the whole difference.
    const std::string base = multi ? One + "/" : "";
    if (multi) fs::create_directories(s.dir / ("MailRoot/" + One));
    s.User("u01", {{"Password", Bytes("pw-u01")}, {"RealName", Bytes("U One")}, {"Active", {1}}}, where);
    s.User("u02", {{"Password", Bytes("pw-u02")}, {"Active", {1}}}, where);
    s.Mail(base + "u01", "00000001.MSG", "first mail of u01");
    s.Mail(base + "u01", "00000002.MSG", "second mail of u01");
    s.Mail(base + "u02", "00000001.MSG", "mail of u02");
    // Aliases belong to the profile that holds the users: the domain's own in multi-domain mode,
    // else the master's. "alias show" prints the record encoded here as addresses u01, private no,
    // position 1.
    const std::string aliases = multi ? s.Domain(One) : s.profile;
    ASSERT_TRUE(PutItem(aliases, "$ALIAS", "sales", EditAlias::Encode({true, 0, {"u01"}})));
}

// What the server holds: every profile item, every file (the time stamp in
// a "$deleted" folder's name left out: two runs differ in it).
struct State {
    // Holds the items of the master profile only. A domain's profile is a file below MailRoot, so
    // it is compared by content as part of `tree`.
    Snapshot master;
    std::map<std::string, std::string> tree;
    bool operator==(const State&) const = default;
};

// Reads the profile and the mail root from disk, so it must be called when neither the tool nor a
// SetupSide is still at work. Files elsewhere in the server directory, such as Kelvor.key, are not
// part of the result.
State Now(const Server& s) {
    State st{ReadSnapshot(s.profile), {}};
    // Turns a name such as "u02-20250102-030405-1" into "u02-STAMP"; the last group takes in a
    // running number when there is one. Two folders that differ in nothing but their stamp would
    // fall on the same key, and the later one would win.
    static const std::regex stamp("-[0-9]{8}-[0-9]{6}(-[0-9]+)?");
    for (const auto& [path, content] : Tree(s.dir / "MailRoot"))
        st.tree[std::regex_replace(path, stamp, "-STAMP")] = content;
    return st;
}

// GoogleTest finds this function by its name and argument type and uses it when an EXPECT_EQ on
// two States fails. It prints sizes, not contents, so two values of the same length look alike
// here although the comparison found them different.
void PrintTo(const State& st, std::ostream* os) {
    for (const auto& [app, keys] : st.master) {
        *os << "\n[" << app << "]";
        for (const auto& [k, v] : keys) *os << " " << k << "(" << v.size() << ")";
    }
    for (const auto& [p, c] : st.tree) *os << "\n" << p << ": " << (c == "<dir>" ? c : std::to_string(c.size()) + " bytes");
}

// Setup's logic in this process, opened as Setup opens the notebook: the
// profile prepared, the basic page read, the mail root it names given to
// the domain logic.
class SetupSide {
public:
    // The page logic runs in the test's own process and keeps module-wide state, whereas the tool
    // is a fresh process for each command. Hence the resets come first, then the profile, then the
    // basic page, and last whatever depends on the mail root.
    explicit SetupSide(const Server& s) : cd_(s.dir.Path()) {
        ResetModules();
        SUDomains::Reset();
        KVSINI::SetTNIMode(false);
        SUDomains::SetMasterININame("Kelvor", false);
        BigFrame::PrepareProfile();
        basic_.LoadValues();
        // The control shows the root only after LoadValues. The same text then goes to both KVSINI
        // and SUDomains, which must agree on where the domains' directories lie.
        root_ = basic_.Text(SUPage1::ID::MailRoot);
        KVSINI::SetMailroot(root_);
        SUDomains::SetMailRoot(root_);
        UserStore::Open master("");
        std::uint8_t b = 0;
        // Passwords count as enciphered when the key can be fetched and is not zero; a profile
        // without "PassEncr" means plain ones. The master profile is opened just above for this
        // fetch.
        SUDomains::SetPasswordsEncrypted(RProfstore::INIFetch("$SYS", "PassEncr", b) && b != 0);
    }
    // Clears the domain as well, because a helper whose ASSERT fails returns before its own
    // SetDomain("") and one test selects a domain without putting it back. The next SetupSide
    // would otherwise start on the wrong profile.
    ~SetupSide() {
        KVSINI::SetDomain("");
        SUDomains::Reset();
        ResetModules();
    }

    // The users page of a profile with the user editor: typed edits of
    // `entry` ("" for a new user), then the directory check the page
    // makes when it stores (the domain notebook's when it closes).
    void EditUser(const std::string& domain, const std::string& entry,
                  const std::function<void(EditUser::Record&)>& type) {
        // The domain is selected before the page is made, so that page and editor work on the same
        // profile. An ASSERT that fails below leaves only this helper: the failure is recorded and
        // the caller goes on.
        KVSINI::SetDomain(domain);
        UserPage::Page page(domain);
        page.LoadValues();
        EditUser::Editor editor = page.MakeEditor(entry);
        ASSERT_TRUE(editor.Load());
        // Starts from the record as loaded, so fields that `type` leaves alone are committed with
        // their old values, as when a person changes a single field in the dialog.
        EditUser::Record r = editor.Loaded();
        type(r);
        ASSERT_EQ(editor.Commit(r), EditUser::Editor::Outcome::Written) << editor.Message();
        // The page is given the name from before the edit. After a rename the editor holds the new
        // one, and the page needs the old one to know which entry changed.
        page.UserEdited(editor, entry);
        page.CheckUserDirectories(page.UserDirectory());
        KVSINI::SetDomain("");
    }
    // Users are deleted by name, while the alias and domain pages take a position in their list.
    void DeleteUser(const std::string& domain, const std::string& entry) {
        KVSINI::SetDomain(domain);
        UserPage::Page page(domain);
        page.LoadValues();
        ASSERT_TRUE(page.Delete(entry));
        KVSINI::SetDomain("");
    }
    // `edit` works on a loaded page with the domain selected. No store follows it, so an edit
    // passed here has to write its own change, as AddNew, Rename and Delete do.
    void Aliases(const std::string& domain, const std::function<void(AliasPage::Page&)>& edit) {
        KVSINI::SetDomain(domain);
        AliasPage::Page page;
        page.LoadValues();
        edit(page);
        KVSINI::SetDomain("");
    }
    // The domain list is in the master profile, so no domain is selected here. Close runs even
    // when an ASSERT inside `edit` failed, since that returns from the lambda alone.
    void Domains(const std::function<void(DomainPage::Page&)>& edit) {
        DomainPage::Page page;
        page.LoadValues();
        edit(page);
        page.Close();
    }

private:
    // Must stay the first member: members are built in this order and destroyed in reverse, so the
    // server directory is the working directory before the basic page exists and until after it is
    // gone.
    ChDir cd_;
    SUPage1::Page basic_;
    std::string root_;
};

// One change described twice: as the tool's command line and as the same steps on Setup's pages.
// Both start from the same Build, and the two results must be equal.
struct Edit {
    const char* what;
    bool multi;
    std::vector<std::string> args;
    std::string input;
    std::function<void(SetupSide&)> byPage;
    // Runs on the tool's side alone. `byPage` has to make the same preparation itself, as the
    // switch back to single-domain mode does by deleting two.test first.
    std::vector<std::string> first = {};  // a command run before
};

// Exact, case-sensitive match. A missing entry gives v.size(), a position past the end, so callers
// pass names that Build has put in the list.
std::size_t IndexOf(const std::vector<std::string>& v, const std::string& e) {
    return static_cast<std::size_t>(std::find(v.begin(), v.end(), e) - v.begin());
}

// To add a row, give the command without --dir, which Run puts in front, and make sure the page
// steps set the same fields and nothing more. A field set on one side only shows up as a
// difference between the two States.
std::vector<Edit> Edits() {
    return {
        {"a new user with a password", false,
         {"user", "add", "Carol", "realname=Carol C", "imap=no", "--password-stdin"}, "pw-carol\n",
         [](SetupSide& s) {
             s.EditUser("", "", [](EditUser::Record& r) {
                 r.name = "Carol";
                 r.realName = "Carol C";
                 // Corresponds to imap=no on the command line. The name keeps its capital on both
                 // sides, so the tool must treat it just as the editor does.
                 r.useIMAP = false;
                 r.password = "pw-carol";
             });
         }},
        {"forwarding", false, {"user", "set", "u01", "forward=yes", "forwardto=u01@example.org", "keepcopy=yes"}, "",
         [](SetupSide& s) {
             s.EditUser("", "u01", [](EditUser::Record& r) {
                 // Forwarding needs its address in the same edit: the refusal table has
                 // "forward=yes" alone turned down.
                 r.forward = true;
                 r.copyTo = "u01@example.org";
                 r.keepCopy = true;
             });
         }},
        {"a password", false, {"user", "password", "u02", "--password-stdin"}, "new secret\n",
         [](SetupSide& s) { s.EditUser("", "u02", [](EditUser::Record& r) { r.password = "new secret"; }); }},
        {"a rename", false, {"user", "rename", "u01", "renamed"}, "",
         [](SetupSide& s) { s.EditUser("", "u01", [](EditUser::Record& r) { r.name = "renamed"; }); }},
        {"a deletion, the mail set aside", false, {"user", "delete", "u02"}, "",
         [](SetupSide& s) { s.DeleteUser("", "u02"); }},
        {"an alias added", false, {"alias", "add", "team", "u01", "u02", "--private"}, "",
         [](SetupSide& s) {
             // The second argument is the place in the list. Entries().size() appends, here at
             // index 1, behind the "sales" that Build made.
             s.Aliases("", [](AliasPage::Page& p) { ASSERT_TRUE(p.AddNew("team", p.Entries().size(), {"u01", "u02"}, true)); });
         }},
        {"an alias renamed", false, {"alias", "rename", "sales", "sellers"}, "",
         [](SetupSide& s) { s.Aliases("", [](AliasPage::Page& p) { ASSERT_TRUE(p.Rename(0, "sellers")); }); }},
        {"an alias's addresses", false, {"alias", "set", "sales", "u02", "Boss@Example.org"}, "",
         [](SetupSide& s) {
             // The page goes unused because an alias's addresses are changed in the alias editor,
             // which loads and saves the record by the alias's name. Aliases still serves to
             // select the profile.
             s.Aliases("", [](AliasPage::Page&) {
                 EditAlias::Editor e("sales");
                 e.Load();
                 ASSERT_TRUE(e.Save({"u02", "Boss@Example.org"}, false));
             });
         }},
        {"an alias deleted", false, {"alias", "delete", "sales"}, "",
         [](SetupSide& s) { s.Aliases("", [](AliasPage::Page& p) { ASSERT_TRUE(p.Delete(0)); }); }},
        {"to multi-domain mode", false, {"domain", "mode", "multi"}, "",
         [](SetupSide&) { ASSERT_TRUE(BigFrame::SwitchMode(true, nullptr).ok); }},
        {"back to single-domain mode", true, {"domain", "mode", "single"}, "",
         [](SetupSide& s) {
             // two.test's user goes first: the switch is refused otherwise.
             s.Domains([](DomainPage::Page& p) { ASSERT_TRUE(p.Delete(IndexOf(p.Entries(), Two)).ok); });
             ASSERT_TRUE(BigFrame::SwitchMode(false, nullptr).ok);
         },
         {"domain", "delete", Two}},
        {"a user of a domain", true, {"user", "add", "bob@two.test", "comments=new here"}, "",
         [](SetupSide& s) {
             s.EditUser(Two, "", [](EditUser::Record& r) {
                 r.name = "bob";
                 r.comments = "new here";
             });
         }},
        {"a rename in a domain", true, {"--domain", One, "user", "rename", "u02", "u03"}, "",
         [](SetupSide& s) { s.EditUser(One, "u02", [](EditUser::Record& r) { r.name = "u03"; }); }},
        {"a domain's alias", true, {"--domain", Two, "alias", "add", "info", "t01"}, "",
         [](SetupSide& s) {
             s.Aliases(Two, [](AliasPage::Page& p) { ASSERT_TRUE(p.AddNew("info", p.Entries().size(), {"t01"}, false)); });
         }},
        {"a domain added", true, {"domain", "add", "Three.Test"}, "",
         [](SetupSide& s) { s.Domains([](DomainPage::Page& p) { ASSERT_TRUE(p.Add("Three.Test", p.Entries().size()).ok); }); }},
        {"a domain renamed", true, {"domain", "rename", Two, "deux.test"}, "",
         [](SetupSide& s) { s.Domains([](DomainPage::Page& p) { ASSERT_TRUE(p.Rename(IndexOf(p.Entries(), Two), "deux.test").ok); }); }},
        {"a domain deleted", true, {"domain", "delete", Two}, "",
         [](SetupSide& s) { s.Domains([](DomainPage::Page& p) { ASSERT_TRUE(p.Delete(IndexOf(p.Entries(), Two)).ok); }); }},
    };
}

// Each test gets a Server of its own. The modules are reset before and after, so state kept in
// this process does not pass from one test to the next.
class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override { ResetModules(); }
    void TearDown() override { ResetModules(); }
    // Puts --dir in front of the arguments, so rows may begin with options of their own such as
    // --domain or -e. `args` is taken by value and can be changed freely.
    Result Run(std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--dir", server.dir.Path()});
        return Tool(args, input);
    }
    Server server;
};

TEST_F(AccountsTest, EachEditStoresWhatSetupsPagesStore) {
    for (const Edit& e : Edits()) {
        SCOPED_TRACE(e.what);
        Build(server, e.multi);
        if (!e.first.empty()) {
            ASSERT_EQ(Run(e.first).rc, 0);
        }
        const Result r = Run(e.args, e.input);
        ASSERT_EQ(r.rc, 0) << r.err;
        // Taken now because the next Build wipes the directory. Using the same directory for both
        // sides keeps absolute paths, where they are stored, from making a difference.
        const State byTool = Now(server);
        Build(server, e.multi);
        { SetupSide setup(server); e.byPage(setup); }
        // The braces above have ended the SetupSide, so whatever its pages write on closing is on
        // disk before the second State is read.
        EXPECT_EQ(byTool, Now(server));
        // The password is never printed, whatever was done.
        for (const char* pw : {"pw-carol", "new secret", "pw-u0"}) {
            // "pw-u0" is the common start of pw-u01 and pw-u02 and so finds either. The search is
            // made for every edit, also for those that have nothing to do with passwords.
            EXPECT_EQ(r.out.find(pw), std::string::npos);
            EXPECT_EQ(r.err.find(pw), std::string::npos);
        }
    }
}

TEST_F(AccountsTest, ListsAndShowsForPeopleAndScripts) {
    Build(server, false);
    // Makes the star visible and changes the order: "*u02" sorts before "postmaster" because '*'
    // comes before the letters. With all users active, u02 would stand last. The JSON list keeps
    // the same order although it shows no star.
    ASSERT_EQ(Run({"user", "set", "u02", "active=no"}).rc, 0);
    struct Row {
        std::vector<std::string> args;
        std::string out;
    } rows[] = {
        // Setup's list: sorted, "*" before an inactive user.
        {{"user", "list"}, "*u02\npostmaster\nu01\n"},
        {{"user", "list", "--json"},
         "[\n  {\"name\": \"u02\", \"active\": false},\n  {\"name\": \"postmaster\", \"active\": true},\n"
         "  {\"name\": \"u01\", \"active\": true}\n]\n"},
        {{"user", "show", "U01"},
         "name = u01\npassword = set\nrealname = U One\ncomments = \nactive = yes\nforward = no\nforwardto = \n"
         "keepcopy = no\nforcefilter = no\nimap = yes\nsmtpauth = yes\nlogpop = no\noverridefilter = no\nfilter = \n"},
        {{"alias", "list"}, "sales = u01\n"},
        {{"alias", "show", "sales", "--json"},
         "{\n  \"name\": \"sales\",\n  \"addresses\": [\"u01\"],\n  \"private\": false,\n  \"position\": 1\n}\n"},
        {{"alias", "list", "--json"},
         "[\n  {\"name\": \"sales\", \"addresses\": [\"u01\"], \"private\": false}\n]\n"},
        {{"domain", "mode"}, "single\n"},
        {{"domain", "list", "--json"}, "[]\n"},
    };
    // Output is compared whole, so a new field in "user show" or a change of spacing must be made
    // here too. The trace uses the second argument, so a row needs at least two.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[1]);
        const Result r = Run(row.args);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
    // The original domain made by the switch keeps its placeholder name
    // until it is renamed; it is named as listed.
    ASSERT_EQ(Run({"domain", "mode", "multi"}).rc, 0);
    // The same list as before the switch, star included: the users moved into the original domain
    // with their active flag.
    EXPECT_EQ(Run({"user", "list", std::string(SUDomains::Placeholder)}).out, "*u02\npostmaster\nu01\n");
    // Typed with capitals and listed as "main.test": the tool shows domain names in lower case.
    ASSERT_EQ(Run({"domain", "rename", std::string(SUDomains::Placeholder), "Main.Test"}).rc, 0);
    EXPECT_EQ(Run({"domain", "list"}).out, "main.test\n");
    Build(server, true);
    // Only the users Build made are counted, two and one. The postmaster seen in the single-domain
    // lists does not appear in these domains.
    EXPECT_EQ(Run({"domain", "list", "--json"}).out,
              "[\n  {\"name\": \"one.test\", \"users\": 2},\n  {\"name\": \"two.test\", \"users\": 1}\n]\n");
    EXPECT_EQ(Run({"user", "list", Two}).out, "t01\n");
    EXPECT_EQ(Run({"--domain", One, "alias", "list"}).out, "sales = u01\n");
}

// A refusal says why, exits 2 and leaves every profile and file as it was.
TEST_F(AccountsTest, ARefusalChangesNothing) {
    // `says` is a part of the message, looked for in the error output, so the wording around it
    // may change freely.
    struct Refusal {
        bool multi;
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {false, {"user", "add", "u01"}, "already a user"},
        {false, {"user", "add", "sales"}, "already an alias"},
        {false, {"user", "add", "a/b"}, "a/b"},
        {false, {"user", "set", "nobody", "realname=x"}, "no such user"},
        {false, {"user", "set", "u01", "colour=red"}, "no such user field"},
        {false, {"user", "set", "u01", "imap=perhaps"}, "not yes or no"},
        {false, {"user", "set", "u01", "forward=yes"}, "forwarding"},
        {false, {"user", "rename", "u01", "u02"}, "already a user"},
        {false, {"user", "rename", "u01", "sales"}, "already an alias"},
        {false, {"user", "delete", "nobody"}, "no such user"},
        {false, {"user", "password", "u01"}, "no terminal"},
        {false, {"user", "password", "u01", "--password-stdin"}, "no password"},
        {false, {"--domain", One, "user", "list"}, "single-domain mode has no domains"},
        {false, {"alias", "add", "u01", "x"}, "already a user"},
        {false, {"alias", "add", "sales", "x"}, "already an alias"},
        {false, {"alias", "add", "long", std::string(300, 'a')}, ""},
        {false, {"alias", "delete", "nothing"}, "no such alias"},
        {false, {"domain", "add", "x.test"}, "multi-domain mode only"},
        {false, {"-e", "relay.everything=yes"}, "users are defined"},
        {true, {"user", "add", "bob"}, "name the domain"},
        {true, {"user", "add", "bob@nowhere.test"}, "no such domain"},
        {true, {"domain", "add", "ONE.test"}, "exists already"},
        {true, {"domain", "add", "$x"}, "$"},
        {true, {"domain", "rename", Two, One}, "exists already"},
        {true, {"domain", "delete", "nowhere.test"}, "no such domain"},
        {true, {"domain", "mode", "single"}, Two},
        // Usage errors are refused before anything is read.
        {false, {"user"}, "needs a command"},
        {false, {"user", "frob"}, "unknown command"},
        {false, {"user", "rename", "u01"}, "user rename OLD NEW"},
        {false, {"user", "list", "--password-stdin"}, "--password-stdin"},
        {false, {"domain", "mode", "sideways"}, "single | multi"},
        {false, {"-n", "user", "list"}, "settings"},
    };
    for (const Refusal& f : refusals) {
        std::string trace;
        // Cuts each argument to 40 characters, which keeps the alias address of 300 letters from
        // flooding the trace.
        for (const std::string& a : f.args) trace += a.substr(0, 40) + " ";
        SCOPED_TRACE(trace);
        Build(server, f.multi);
        const State before = Now(server);
        // Stricter than the State: a profile written anew with the same items in another
        // arrangement would compare equal as a snapshot, but not byte for byte. A refused command
        // must not write the profile at all.
        const std::vector<std::uint8_t> bytes = FileBytes(server.profile);
        const Result r = Run(f.args);
        EXPECT_EQ(r.rc, 2) << r.err;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
        EXPECT_EQ(Now(server), before);
        EXPECT_EQ(FileBytes(server.profile), bytes);
    }
}

// A domain's own settings are those of Setup's domain notebook, stored in
// the domain's profile as its pages store them.
TEST_F(AccountsTest, ADomainsSettingsAreItsNotebooksPages) {
    Build(server, true);
    // Five assignments in one command reach three pages: users, local host names and DKIM. The
    // page side further down has to store all three to match.
    const Result r = Run({"--domain", Two, "-e", "users.imap.default=no", "hosts.local+=mail.two.test",
                          "hosts.local.strict=yes", "dkim.sign=yes", "dkim.domain=two.test"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const State byTool = Now(server);
    EXPECT_EQ(Run({"--domain", Two, "hosts.local", "users.imap.default"}).out,
              "hosts.local = mail.two.test\nusers.imap.default = no\n");
    // The other domain and the master profile's own lists are untouched.
    EXPECT_EQ(Run({"--domain", One, "hosts.local"}).out, "hosts.local = \n");
    // "Local" is the master profile's own list. Finding it there would mean that the domain's
    // entry had gone to the wrong profile.
    EXPECT_FALSE(GetItem(server.profile, "$SYS", "Local"));
    Build(server, true);
    {
        SetupSide setup(server);
        // Selected before any of the three pages is made and not put back here; the SetupSide's
        // destructor does that at the closing brace.
        KVSINI::SetDomain(Two);
        UserPage::Page users(Two);
        users.LoadValues();
        // Each change takes two calls, as in the window: the control gets its new state, then
        // Edited tells the page, which may react to it. Leaving out Edited would test something a
        // person at the window cannot do.
        users.SetChecked(UserPage::ID::IMAPForNewUsers, false);
        users.Edited(UserPage::ID::IMAPForNewUsers);
        DKIM::Page dkim(Two);
        dkim.LoadValues();
        dkim.SetChecked(DKIM::ID::SignEnable, true);
        dkim.Edited(DKIM::ID::SignEnable);
        dkim.SetText(DKIM::ID::Signing, "two.test");
        dkim.Edited(DKIM::ID::Signing);
        HostListPages::Page local(HostListPages::Category::local, true);
        local.LoadValues();
        int at = -1;
        // Add returns the page's refusal, so an empty text means that the entry was taken.
        ASSERT_EQ(local.Add("mail.two.test", -1, at), "");
        local.SetChecked(HostListPages::ID::StrictChecking, true);
        local.Edited(HostListPages::ID::StrictChecking);
        ASSERT_TRUE(dkim.StoreData());
        ASSERT_TRUE(users.StoreData());
        ASSERT_TRUE(local.StoreData());
    }
    EXPECT_EQ(byTool, Now(server));

    // Which settings exist depends on the notebook. smtp.port is a page of the main one and
    // unknown with a domain; users.imap.default belongs to the domain's and is unknown without one
    // in multi-domain mode.
    struct Refusal {
        bool multi;
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {true, {"--domain", Two, "-e", "smtp.port=2525"}, "unknown setting smtp.port"},
        {true, {"--domain", Two, "smtp.port"}, "unknown setting smtp.port"},
        {true, {"--domain", "nowhere.test", "-e", "hosts.local+=x.test"}, "no such domain"},
        {true, {"--domain", Two, "-e", "hosts.local+=10.0.0.0/40"}, "10.0.0.0/40"},
        {false, {"--domain", Two, "-e", "hosts.local+=x.test"}, "single-domain mode"},
        {true, {"-e", "users.imap.default=no"}, "unknown setting"},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.args[1] + " " + f.args.back());
        Build(server, f.multi);
        const State before = Now(server);
        const Result res = Run(f.args);
        EXPECT_EQ(res.rc, 2) << res.err;
        EXPECT_NE(res.err.find(f.says), std::string::npos) << res.err;
        EXPECT_EQ(Now(server), before);
    }
}

// What the terminal shows until `want` (or until the program is gone).
void ReadUntil(int fd, const std::string& want, std::string& seen) {
    char buf[256];
    // `seen` grows over all calls and is searched whole, so a prompt that arrives in two pieces is
    // still found, and one that has already arrived returns at once. With nothing to wait for, the
    // loop reads until the program ends.
    while (want.empty() || seen.find(want) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // Only a guard against a program that never asks: not a measure.
        if (::poll(&p, 1, 30000) <= 0) return;
        // On Linux, reading the master side fails with EIO once the program has gone, rather than
        // returning 0; both end the loop.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        seen.append(buf, static_cast<std::size_t>(n));
    }
}

// The password is typed on the terminal twice, never echoed; two that
// differ change nothing.
TEST_F(AccountsTest, APasswordIsTypedTwiceOnTheTerminalWithoutEcho) {
    // The second row differs in the case of its last letter only, so the two entries must be
    // compared exactly; u01 then keeps "pw-u01".
    struct Typing {
        std::string first, second;
        int rc;
        std::string stored;
    } rows[] = {
        {"typed secret", "typed secret", 0, "typed secret"},
        {"typed secret", "typed secreT", 2, "pw-u01"},
    };
    for (const Typing& t : rows) {
        SCOPED_TRACE(t.second);
        Build(server, false);
        int master = -1;
        // Both strings are made before the fork, so the child has nothing to do but exec.
        const std::string exe = ToolRun::Bin("kelvorconf"), dir = server.dir.Path();
        // A pseudo-terminal is needed because the command refuses to ask without one, as the "no
        // terminal" row of the refusals shows. The child gets it as its controlling terminal.
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        // If the exec fails the child must leave by _exit: a normal return would carry on with the
        // test in a second process and run its destructors, on the same directory as the parent's.
        if (pid == 0) {
            ::execl(exe.c_str(), exe.c_str(), "--dir", dir.c_str(), "user", "password", "u01", nullptr);
            ::_exit(127);
        }
        std::string seen;
        // Typing has to wait for the prompt. Sent earlier, the password could be echoed by the
        // terminal before the program has turned echo off, and the check on `seen` would fail.
        ReadUntil(master, "New password: ", seen);
        ASSERT_TRUE(::write(master, (t.first + "\n").data(), t.first.size() + 1) > 0);
        ReadUntil(master, "Again: ", seen);
        ASSERT_TRUE(::write(master, (t.second + "\n").data(), t.second.size() + 1) > 0);
        // Reads on to the program's end before the master side is closed; closing it earlier would
        // hang up the terminal and could kill the program before it has stored anything.
        ReadUntil(master, {}, seen);
        ::close(master);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == t.rc) << seen;
        // Covers everything the terminal showed, both prompts and any message. The first entry is
        // "typed secret" in both rows, so the search means something in the refused case too.
        EXPECT_EQ(seen.find("typed secret"), std::string::npos) << seen;
        EXPECT_EQ(GetItem(server.profile, "u01", "Password"), Bytes(t.stored));
    }
}

// With the server's passwords enciphered, a new one is stored enciphered
// under the installation key, as the user editor stores it.
TEST_F(AccountsTest, AnEncipheredPasswordIsStoredAsSetupStoresIt) {
    Build(server, false);
    // The flag and the key file must both be there before the tool starts, since it finds out by
    // itself that passwords are to be enciphered.
    ASSERT_TRUE(PutItem(server.profile, "$SYS", "PassEncr", {1}));
    WriteFile(server.dir / "Kelvor.key", std::string(TestKey) + "\n");
    const Result r = Run({"user", "add", "carol", "--password-stdin"}, "pw-carol\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    const auto stored = GetItem(server.profile, "carol", "Password");
    ASSERT_TRUE(stored);
    const std::string text(stored->begin(), stored->end());
    // A state of the test's own, set up from the same key: the stored text must open with nothing
    // but that key, whatever the tool's process held.
    PassEncrypt::State st;
    ASSERT_EQ(PassEncrypt::SetInstallationKey(st, TestKey), PassEncrypt::KeyStatus::ok);
    std::string plain;
    ASSERT_EQ(text.size(), 64u);
    ASSERT_TRUE(PassEncrypt::DecryptPassword(st, text, plain));
    EXPECT_EQ(plain, "pw-carol");
    // Longer than the enciphered form holds: refused, as the editor refuses it.
    const auto before = Now(server);
    // 33 characters is one more than the 32 that the message must name.
    const Result tooLong = Run({"user", "password", "carol", "--password-stdin"}, std::string(33, 'p') + "\n");
    EXPECT_EQ(tooLong.rc, 2);
    EXPECT_NE(tooLong.err.find("32"), std::string::npos) << tooLong.err;
    EXPECT_EQ(Now(server), before);
    // Not even the enciphered text may be shown by "user show", which prints "set" for a password.
    EXPECT_EQ(Run({"user", "show", "carol"}).out.find(text), std::string::npos);
}

TEST_F(AccountsTest, ThroughTheRemoteProfileServer) {
    Build(server, false);
    TempDir client;
    // A server that makes a domain's profile when it is first named.
    StandIn standin(server.dir.Path(), "pw-remote", {"--create-profiles"});
    ASSERT_TRUE(standin.Running());
    {
        // The connection is made once from the client's directory, with the password. The commands
        // below pass that directory and the address but no password.
        ChDir cd(client.Path());
        ASSERT_TRUE(ConnectRemote(standin.Port(), "pw-remote", server.dir.Path()));
        // Ends this process's own connection, so that the later GetItem and FileBytes calls read
        // the server's files directly and not through the remote server.
        Remote::Disconnect();
        ResetModules();
    }
    const std::string remote = "127.0.0.1:" + std::to_string(standin.Port());
    // Works like Run, but with the client's directory and the server's address. Run itself stays
    // the view from the server's machine, and the test uses both on the same data.
    auto remotely = [&](std::vector<std::string> args, const std::string& input = {}) {
        args.insert(args.begin(), {"--dir", client.Path(), "--remote", remote});
        return Tool(args, input);
    };
    Result r = remotely({"user", "add", "carol", "--password-stdin"}, "pw-carol\n");
    ASSERT_EQ(r.rc, 0) << r.err;
    r = remotely({"user", "rename", "u01", "renamed"});
    ASSERT_EQ(r.rc, 0) << r.err;
    r = remotely({"alias", "set", "sales", "renamed"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(remotely({"user", "list"}).out, "carol\npostmaster\nrenamed\nu02\n");
    // On the server's machine: the records and the mail where Setup puts them.
    EXPECT_EQ(GetItem(server.profile, "carol", "Password"), Bytes("pw-carol"));
    // The old record must be gone, not just copied: a rename that left u01 behind would give the
    // user two entries.
    EXPECT_FALSE(GetItem(server.profile, "u01", "Password"));
    EXPECT_EQ(FileBytes(server.dir / "MailRoot/renamed/00000002.MSG"), Bytes("second mail of u01"));
    EXPECT_EQ(Run({"alias", "show", "sales"}).out, "name = sales\naddresses = renamed\nprivate = no\nposition = 1\n");
    EXPECT_EQ(remotely({"user", "add", "u02"}).rc, 2);
    // The mode switch, as Setup makes it remotely: the users move into the
    // original domain on the server's machine.
    r = remotely({"domain", "mode", "multi"});
    ASSERT_EQ(r.rc, 0) << r.err;
    const std::string original(SUDomains::Placeholder);
    EXPECT_EQ(remotely({"user", "list", original}).out, "carol\npostmaster\nrenamed\nu02\n");
    // The mail follows the users: renamed/ moves from MailRoot into the original domain's
    // directory, and the file still holds what was u01's second message.
    EXPECT_EQ(FileBytes(server.dir / ("MailRoot/" + original + "/renamed/00000002.MSG")), Bytes("second mail of u01"));
    EXPECT_EQ(Run({"domain", "mode"}).out, "multi\n");
}

// ---------------------------------------------------------------- kill sweep

// Whole: no record of a change left; every user once, in the profile the
// mode puts users in, with its keys, and its mail in the directory beside.
std::vector<std::string> Problems(const Server& s, const std::set<std::string>& names,
                                  const std::map<std::string, std::string>& renamed) {
    std::vector<std::string> bad;
    // A copy that may be changed, because operator[] adds an empty item for a missing key. An
    // absent MultiDomainEnabled thus compares unequal to {1} and counts as single-domain mode.
    auto master = ReadSnapshot(s.profile);
    if (master["$SYS"].count("ChangeJournal")) bad.push_back("the record of the change remains");
    const bool multi = master["$SYS"]["MultiDomainEnabled"] == Bytes8{1};
    // The mail root the profile names (relative: to the server directory).
    std::string root = s.Root();
    // After "mailroot=NewRoot" a stored relative "NewRoot" becomes the server directory plus
    // "NewRoot/". An absolute path is kept, a missing final slash is added, and without the key
    // the fixture's own root stands.
    if (const Bytes8& named = master["$SYS"]["MailRoot"]; !named.empty()) {
        root.assign(named.begin(), named.end());
        if (root.front() != '/') root = s.dir / root;
        if (root.back() != '/') root += '/';
    }
    // The sweeps switch the mode but do not rename the domain afterwards, so the original domain
    // still bears its placeholder name.
    const std::string domain(SUDomains::Placeholder);
    const std::string profile = multi ? root + domain + "/DOMAIN.INI" : s.profile;
    const std::string dir = multi ? root + domain + "/" : root;
    auto users = ReadSnapshot(profile);
    // Sections that begin with '$' are not users. Any other one in the master profile after a
    // switch to multi-domain mode is a user that was not moved.
    for (const auto& [app, keys] : master)
        if (multi && !app.starts_with('$')) bad.push_back(app + " left in the master profile");
    for (const std::string& original : names) {
        // A killed rename may end either way, undone or completed, so u02 is looked for as
        // "renamed" when that record exists and as "u02" otherwise. Having both records at once is
        // a problem of its own.
        std::string name = original;
        if (renamed.count(original) && users.count(renamed.at(original))) name = renamed.at(original);
        if (renamed.count(original) && users.count(original) && users.count(renamed.at(original)))
            bad.push_back(original + " under both names");
        if (!users.count(name)) {
            // The checks below are skipped for a missing user, since users[name] would create an
            // empty record and report the same loss again.
            bad.push_back(original + " is missing");
            continue;
        }
        // Compared with the original name, because SweepFixture derived the password from it: the
        // user now called "renamed" must still have "pw-u02".
        if (users[name]["Password"] != Bytes("pw-" + original)) bad.push_back(name + " lost its password");
        if (users[name]["RealName"] != Bytes("Real " + original)) bad.push_back(name + " is half made");
        // Exactly the two messages of the fixture: one lost, one doubled or a stray file changes
        // the count.
        if (Tree(dir + name).size() != 2 || !Exists(dir + name + "/00000001.MSG"))
            bad.push_back(name + "'s mail is not in " + dir + name);
    }
    return bad;
}

// Must agree with Problems, which expects for each user a password "pw-" and a real name "Real "
// followed by the name, and two messages of which one is 00000001.MSG.
void SweepFixture(const Server& s) {
    for (const auto& e : fs::directory_iterator(s.dir.Path())) fs::remove_all(e.path());
    fs::create_directories(s.dir / "MailRoot");
    for (const char* u : {"u01", "u02", "u03"}) {
        s.User(u, {{"Password", Bytes(std::string("pw-") + u)}, {"RealName", Bytes(std::string("Real ") + u)}});
        s.Mail(u, "00000001.MSG", std::string("mail of ") + u);
        s.Mail(u, "00000002.MSG", std::string("more mail of ") + u);
    }
}

// `renamed` maps an old user name to the new one for Problems; it stays empty where the change
// leaves the names alone.
struct Sweep {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> renamed;
};

class KillSweep : public ::testing::TestWithParam<Sweep> {};

// kelvorconf killed at each profile write or file move in turn (the
// profile store writes by rename; a preloaded shim kills at the Nth
// rename), then started again:
// by kelvorconf itself at odd points, by Setup's start at even ones.
TEST_P(KillSweep, KilledAtEveryWriteTheNextStartMakesItWhole) {
    const Sweep& sweep = GetParam();
    kelvortest::LetThePreloadGoFirst();
    // Set before the Server and the other temporary directories are made, so that the many
    // rebuilds can run in memory where /dev/shm is writable.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    Server s;
    const std::set<std::string> names = {"u01", "u02", "u03"};
    std::vector<std::string> args = {"--dir", s.dir.Path()};
    args.insert(args.end(), sweep.args.begin(), sweep.args.end());
    const std::string shim = ToolRun::Bin("libkillshim.so");
    int total = 0;
    {
        // First an undisturbed run, in which the shim only counts the renames into a file. It must
        // leave everything whole by itself, or the failures after a kill would say nothing.
        SweepFixture(s);
        TempDir count;
        const Result r = Tool(args, {}, {{"LD_PRELOAD", shim}, {"KELVOR_SHIM_COUNT", count / "n"}});
        ASSERT_EQ(r.rc, 0) << r.err;
        const auto bad = Problems(s, names, sweep.renamed);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(bad.empty()) << bad.front();
        total = std::stoi(ToolRun::Slurp(count / "n"));
    }
    // Guards against a sweep that proves nothing: if the shim were not loaded or counted too
    // little, the loop below would pass after hardly a kill.
    ASSERT_GT(total, 3);
    // Every point gets a fresh fixture and the same command, so the Nth rename is the same step as
    // in the counted run.
    for (int n = 1; n <= total; ++n) {
        SCOPED_TRACE("killed at write " + std::to_string(n) + " of " + std::to_string(total));
        SweepFixture(s);
        const Result killed = Tool(args, {}, {{"LD_PRELOAD", shim}, {"KELVOR_SHIM_KILL_AT", std::to_string(n)}});
        // Each n up to the total must really kill the tool. A run that finished would mean that
        // the number of writes varies from run to run.
        ASSERT_TRUE(killed.killed) << killed.err;
        // "domain mode" without an argument just prints the mode, so whatever is repaired is the
        // work of the program's start and not of the command.
        const Result start = n % 2 == 1 ? Tool({"--dir", s.dir.Path(), "domain", "mode"})
                                        : ToolRun::Run(ToolRun::Bin("changedriver"), {s.dir.Path(), "start"});
        EXPECT_EQ(start.rc, 0) << start.out << start.err;
        const auto bad = Problems(s, names, sweep.renamed);
        for (const std::string& b : bad) ADD_FAILURE() << b << "\n" << start.out << start.err;
        // Nothing is left for a later start.
        EXPECT_EQ(Tool({"--dir", s.dir.Path(), "domain", "mode"}).err, "");
        // Stops at the first point that fails; the trace names it, and later points would mostly
        // repeat the same failure.
        if (HasFailure()) return;
    }
}

// The label becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Changes, KillSweep,
                         ::testing::Values(Sweep{"rename", {"user", "rename", "u02", "renamed"}, {{"u02", "renamed"}}},
                                           Sweep{"multi", {"domain", "mode", "multi"}, {}},
                                           Sweep{"mailroot", {"-e", "mailroot=NewRoot"}, {}}),
                         [](const ::testing::TestParamInfo<Sweep>& p) { return std::string(p.param.what); });

}  // namespace
