// Every multi-step change, interrupted at each rename in turn (every profile
// write is one: the profile store replaces files by rename): the change runs
// in a child process under a preloaded shim that kills it there, then a
// fresh start takes the change up. After every point the server is whole:
// each mail file lies where the layout the profile names puts its user, no
// user is in two places or half made, every password reads under the
// PassEncr in force, and no record of the change is left. The same through
// the stand-in server, with the stand-in killed instead; and with a rename
// that fails from some point on (a full disk), the message must say what is
// true.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "PassEncrypt.h"
#include "PreloadFirst.h"
#include "Profile.h"
#include "UsersTestFixture.h"

using namespace UsersTest;
namespace fs = std::filesystem;

namespace {

const std::string D(SUDomains::Placeholder);
constexpr int Users = 4;

// Thousands of profile writes, each synced: on a memory file system the
// sweep tests the same steps without waiting for a disk.
void UseMemoryDisk() {
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
}

std::string Bin(const std::string& name) {
    const char* bin = std::getenv("KELVOR_BIN_DIR");
    return std::string(bin ? bin : ".") + "/" + name;
}

bool DeleteApp(const std::string& file, const std::string& app) {
    auto h = Profile::OpenINIFile(file);
    return Profile::INIValid(h) && Profile::INIDeleteApp(h, app);
}

struct ChildRun {
    int status = -1;
    std::string out;
    bool Killed() const { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
    bool Ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The driver in a child process; env: extra variables for it alone.
using kelvortest::LetThePreloadGoFirst;

ChildRun Drive(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int pipefd[2];
    ChildRun r;
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        LetThePreloadGoFirst();
        std::vector<std::string> a = {Bin("changedriver")};
        a.insert(a.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    ::waitpid(pid, &r.status, 0);
    return r;
}

// What each user must keep whatever happens.
struct Expect {
    std::map<std::string, Bytes8> keys;  // all but Password
    std::string password;                // plain
    std::map<std::string, std::string> mail;
    std::set<std::string> names;  // the names it may have (a rename: both)
    bool mayBeDeleted = false;    // then its mail lies under a "$deleted" folder
};

struct World {
    std::map<std::string, Expect> users;  // by original name
};

void AddUser(World& w, const Server& s, const std::string& name, const std::string& domain, int mails) {
    Expect e;
    e.keys = {{"RealName", Bytes("Real " + name)}, {"Custom", Bytes8{0, 1, 2, 3}}, {"Active", Bytes8{1}}};
    e.password = "pw-" + name;
    std::vector<std::pair<std::string, Bytes8>> keys(e.keys.begin(), e.keys.end());
    keys.emplace_back("Password", Bytes(e.password));
    s.User(name, keys, domain);
    std::string rel = domain.empty() ? name : domain + "/" + name;
    for (int i = 0; i < mails; ++i) {
        std::string f = "0000000" + std::to_string(i) + ".MSG";
        e.mail[f] = "mail " + std::to_string(i) + " of " + name;
        s.Mail(rel, f, e.mail[f]);
    }
    e.names = {name};
    w.users[name] = e;
}

// A single-domain server: users with mail (one without a directory), an
// alias, local host names.
World SingleDomain(const Server& s, const std::string& mailRoot) {
    World w;
    for (int i = 1; i <= Users; ++i) AddUser(w, s, "u0" + std::to_string(i), "", i == Users ? 0 : 3);
    EXPECT_TRUE(PutItem(s.profile, "$ALIAS", "sales", {1, 3, 0, 0, 'u', '0', '1', 0, 0}));
    EXPECT_TRUE(PutItem(s.profile, "$SYS", "Local", StringList({"mail.example.test"})));
    EXPECT_TRUE(PutItem(s.profile, "$SYS", "MailRoot", Bytes(mailRoot)));
    return w;
}

// Multi-domain: the original domain with the single-domain users, and
// (withSecond) two.test with its own.
World MultiDomain(const Server& s, const std::string& mailRoot, bool withSecond = true) {
    World w = SingleDomain(s, mailRoot);
    std::map<std::string, Expect> moved = w.users;
    fs::create_directories(s.dir / ("MailRoot/" + D));
    for (const auto& [name, e] : moved) {
        std::vector<std::pair<std::string, Bytes8>> keys(e.keys.begin(), e.keys.end());
        keys.emplace_back("Password", Bytes(e.password));
        s.User(name, keys, D);
        EXPECT_TRUE(DeleteApp(s.profile, name));
        if (Exists(s.dir / ("MailRoot/" + name)))
            fs::rename(s.dir / ("MailRoot/" + name), s.dir / ("MailRoot/" + D + "/" + name));
    }
    EXPECT_TRUE(DeleteApp(s.profile, "$ALIAS"));
    if (withSecond) {
        fs::create_directories(s.dir / "MailRoot/two.test");
        AddUser(w, s, "t01", "two.test", 2);
        AddUser(w, s, "t02", "two.test", 1);
    }
    EXPECT_TRUE(PutItem(s.profile, "$SYS", "Domains", withSecond ? StringList({D, "two.test"}) : StringList({D})));
    EXPECT_TRUE(PutItem(s.profile, "$SYS", "OriginalDomainName", Bytes(D)));
    EXPECT_TRUE(PutItem(s.profile, "$SYS", "MultiDomainEnabled", {1}));
    return w;
}

World Multi(const Server& s, const std::string& mailRoot) { return MultiDomain(s, mailRoot, true); }

bool IsHex64(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string Plain(const std::string& stored, bool encrypted) {
    if (!encrypted) return stored;
    PassEncrypt::State st;
    PassEncrypt::SetInstallationKey(st, TestKey);
    std::string out;
    if (!IsHex64(stored) || !PassEncrypt::DecryptPassword(st, stored, out)) return "<unreadable " + stored + ">";
    return out;
}

std::string Text(const Bytes8& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> ListOf(const std::optional<Bytes8>& b) {
    std::vector<std::string> out;
    if (!b) return out;
    std::string cur;
    for (auto c : *b) {
        if (c == 0) {
            if (cur.empty()) break;
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Everything the server must be after a start; empty when it is whole.
std::vector<std::string> Problems(const Server& s, const World& w) {
    std::vector<std::string> bad;
    auto master = ReadSnapshot(s.profile);
    if (master["$SYS"].count("ChangeJournal")) bad.push_back("the record of the change remains");
    const bool multi = master["$SYS"]["MultiDomainEnabled"] == Bytes8{1};
    const bool encrypted = master["$SYS"]["PassEncr"] == Bytes8{1};
    std::string root = Text(master["$SYS"]["MailRoot"]);
    if (!root.empty() && root.front() != '/') root = s.dir / root;
    if (!root.empty() && root.back() != '/') root += '/';
    std::vector<std::pair<std::string, std::string>> places;  // profile, user directory base
    if (!multi) {
        places.emplace_back(s.profile, root);
    } else {
        for (const auto& d : ListOf(GetItem(s.profile, "$SYS", "Domains")))
            places.emplace_back(root + d + "/DOMAIN.INI", root + d + "/");
        for (const auto& [app, keys] : master)
            if (!app.empty() && app.front() != '$') bad.push_back("user " + app + " left in the master profile");
    }
    std::map<std::string, std::string> found;  // name -> user directory
    for (const auto& [profile, base] : places) {
        if (!Exists(profile)) continue;
        for (const auto& [app, keys] : ReadSnapshot(profile)) {
            if (app.empty() || app.front() == '$') continue;
            if (found.count(app)) bad.push_back("user " + app + " in two places");
            found[app] = base + app;
        }
    }
    std::set<std::string> claimed;
    for (const auto& [original, e] : w.users) {
        std::vector<std::string> here;
        for (const auto& n : e.names)
            if (found.count(n)) here.push_back(n);
        if (here.size() > 1) bad.push_back(original + " exists under two names");
        if (here.empty()) {
            if (!e.mayBeDeleted) {
                bad.push_back("user " + original + " is missing");
                continue;
            }
            // Deleted: the mail is kept in a "$deleted" folder.
            for (const auto& [f, text] : e.mail) {
                bool kept = false;
                for (auto it = fs::recursive_directory_iterator(s.dir / "MailRoot");
                     it != fs::recursive_directory_iterator(); ++it)
                    if (it->path().string().find("$deleted") != std::string::npos && it->path().filename() == f &&
                        (it->path().parent_path().filename() == original ||
                         it->path().parent_path().filename().string().starts_with(original + "-")) &&
                        Text(FileBytes(it->path())) == text)
                        kept = true;
                if (!kept) bad.push_back("deleted " + original + ": " + f + " was lost");
            }
            continue;
        }
        const std::string name = here.front();
        claimed.insert(name);
        std::string profile;
        for (const auto& [p, base] : places)
            if (found[name] == base + name) profile = p;
        auto snap = ReadSnapshot(profile)[name];
        for (const auto& [k, v] : e.keys)
            if (snap[k] != v) bad.push_back(name + "/" + k + " is missing or wrong (half made)");
        if (Plain(Text(snap["Password"]), encrypted) != e.password)
            bad.push_back(name + "'s password does not read under PassEncr=" + (encrypted ? "1" : "0"));
        for (const auto& [f, text] : e.mail)
            if (!Exists(found[name] + "/" + f) || Text(FileBytes(found[name] + "/" + f)) != text)
                bad.push_back(name + ": " + f + " not where the profile's layout puts it (" + found[name] + ")");
    }
    for (const auto& [name, dir] : found)
        if (!claimed.count(name) && name != "postmaster") bad.push_back("unexpected user " + name);
    return bad;
}

struct Operation {
    const char* name;
    std::function<World(const Server&, const std::string&)> fixture;
    std::vector<std::string> args;
    std::function<void(World&)> expect;  // what the change may do to the users
};

std::vector<Operation> Operations(const std::string& newRoot) {
    return {
        {"to multi-domain", SingleDomain, {"to-multi"}, nullptr},
        {"to single-domain", [](const Server& s, const std::string& r) { return MultiDomain(s, r, false); },
         {"to-single"}, nullptr},
        {"encrypt all", Multi, {"encrypt"}, nullptr},
        {"rename a domain", Multi, {"rename-domain", "two.test", "three.test"}, nullptr},
        {"delete a domain", Multi, {"delete-domain", "two.test"},
         [](World& w) {
             w.users["t01"].mayBeDeleted = true;
             w.users["t02"].mayBeDeleted = true;
         }},
        {"rename a user", Multi, {"rename-user", D, "u01", "renamed"},
         [](World& w) { w.users["u01"].names.insert("renamed"); }},
        {"delete a user", SingleDomain, {"delete-user", "-", "u02"},
         [](World& w) { w.users["u02"].mayBeDeleted = true; }},
        {"move the mail root", SingleDomain, {"mailroot", newRoot}, nullptr},
    };
}

// One server directory per point, made from the operation's fixture.
struct Point {
    Server server;
    World world;
};

std::unique_ptr<Point> Make(const Operation& op, bool remote) {
    auto p = std::make_unique<Point>();
    std::string root = remote ? "MailRoot/" : p->server.dir / "MailRoot/";
    p->world = op.fixture(p->server, root);
    if (op.expect) op.expect(p->world);
    return p;
}

std::vector<std::string> WithRoot(const Operation& op, const Point& p, bool remote) {
    std::vector<std::string> a = {p.server.dir.Path()};
    for (auto s : op.args) {
        if (s == "@newroot") s = remote ? "NewRoot" : p.server.dir / "NewRoot";
        a.push_back(s);
    }
    return a;
}

std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += "\n  " + s;
    return out;
}

int Renames(const Operation& op) {
    auto p = Make(op, false);
    TempDir countDir;
    std::string count = countDir / "count";
    ChildRun r = Drive(WithRoot(op, *p, false), {{"LD_PRELOAD", Bin("libkillshim.so")}, {"KELVOR_SHIM_COUNT", count}});
    EXPECT_TRUE(r.Ok()) << op.name << ": the uninterrupted change fails:\n" << r.out;
    EXPECT_TRUE(Problems(p->server, p->world).empty()) << op.name << Joined(Problems(p->server, p->world));
    std::ifstream in(count);
    int n = 0;
    in >> n;
    return n;
}

std::string CaseName(const ::testing::TestParamInfo<int>& p) {
    std::string n = Operations("")[static_cast<std::size_t>(p.param)].name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
}

class KillSweep : public ::testing::TestWithParam<int> {};

TEST_P(KillSweep, EveryInterruptionIsFinishedOrUndoneAtTheNextStart) {
    UseMemoryDisk();
    const Operation op = Operations("@newroot")[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(op.name);
    const int total = Renames(op);
    ASSERT_GT(total, 3);
    std::cout << op.name << ": " << total << " renames\n";
    // Every point up to 40 of them; beyond, evenly spread ones and the last.
    const int step = std::max(1, total / 40);
    for (int n = 1; n <= total; n = n + step > total && n != total ? total : n + step) {
        auto p = Make(op, false);
        ChildRun killed = Drive(WithRoot(op, *p, false),
                           {{"LD_PRELOAD", Bin("libkillshim.so")}, {"KELVOR_SHIM_KILL_AT", std::to_string(n)}});
        ASSERT_TRUE(killed.Killed()) << "rename " << n << " of " << total << "\n" << killed.out;
        ChildRun start = Drive({p->server.dir.Path(), "start"});
        EXPECT_TRUE(start.Ok()) << "rename " << n << ":\n" << start.out;
        auto bad = Problems(p->server, p->world);
        EXPECT_TRUE(bad.empty()) << "killed at rename " << n << " of " << total << Joined(bad) << "\n" << start.out;
        // A second start finds nothing to do.
        ChildRun again = Drive({p->server.dir.Path(), "start"});
        EXPECT_EQ(again.out, "OK\n\n") << "rename " << n;
        if (HasFailure()) return;
    }
}

// The rename fails from the Nth on, through the undo too (a full disk):
// the message is true, and a start with the disk usable repairs the rest.
TEST_P(KillSweep, APersistentFailureIsReportedTrulyAndRepairedAtTheNextStart) {
    UseMemoryDisk();
    const Operation op = Operations("@newroot")[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(op.name);
    const int total = Renames(op);
    for (int n : {2, total / 2, total - 1}) {
        auto p = Make(op, false);
        auto before = ReadSnapshot(p->server.profile);
        auto tree = Tree(p->server.dir.Path() + "/MailRoot");
        ChildRun failed = Drive(WithRoot(op, *p, false),
                                {{"LD_PRELOAD", Bin("libkillshim.so")}, {"KELVOR_SHIM_FAIL_FROM", std::to_string(n)}});
        EXPECT_FALSE(failed.Ok()) << "failing from rename " << n << "\n" << failed.out;
        auto now = ReadSnapshot(p->server.profile);
        const bool recorded = now["$SYS"].count("ChangeJournal") != 0;
        now["$SYS"].erase("ChangeJournal");
        if (Contains(failed.out, "nothing changed") || Contains(failed.out, "nothing was changed")) {
            EXPECT_EQ(now, before) << "said unchanged at " << n << ":\n" << failed.out;
            EXPECT_EQ(Tree(p->server.dir.Path() + "/MailRoot"), tree) << "said unchanged at " << n << ":\n"
                                                                      << failed.out;
        }
        if (recorded) {
            // Left for the next start: the message says so, and what it will do.
            EXPECT_TRUE(Contains(failed.out, "next start")) << n << ":\n" << failed.out;
        } else {
            // Nothing left to repair: the server must be whole as it is.
            auto bad = Problems(p->server, p->world);
            EXPECT_TRUE(bad.empty()) << "no record left after failing from " << n << Joined(bad) << "\n"
                                     << failed.out;
        }
        ChildRun start = Drive({p->server.dir.Path(), "start"});
        EXPECT_TRUE(start.Ok()) << start.out;
        auto bad = Problems(p->server, p->world);
        EXPECT_TRUE(bad.empty()) << "failing from rename " << n << Joined(bad) << "\n" << failed.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, KillSweep, ::testing::Range(0, 8), CaseName);

// Through the stand-in: the stand-in dies at each of its renames; a new
// stand-in and a fresh start take the change up.
class RemoteKillSweep : public ::testing::TestWithParam<int> {};

TEST_P(RemoteKillSweep, TheStandInKilledAtEachRename) {
    UseMemoryDisk();
    const Operation op = Operations("@newroot")[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(op.name);
    TempDir client;
    int total = 0;
    {
        auto p = Make(op, true);
        TempDir countDir;
        LetThePreloadGoFirst();
        ::setenv("LD_PRELOAD", Bin("libkillshim.so").c_str(), 1);
        ::setenv("KELVOR_SHIM_COUNT", (countDir / "count").c_str(), 1);
        StandIn standin(p->server.dir.Path(), "pw", {"--create-profiles"});
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("KELVOR_SHIM_COUNT");
        ASSERT_TRUE(standin.Running());
        auto args = WithRoot(op, *p, true);
        args.insert(args.end(), {"--remote", std::to_string(standin.Port()), "pw", client.Path()});
        ChildRun r = Drive(args);
        ASSERT_TRUE(r.Ok()) << r.out;
        std::ifstream in(countDir / "count");
        in >> total;
    }
    ASSERT_GT(total, 3);
    // Every point is tried up to 24 of them; beyond, evenly spread ones.
    const int step = std::max(1, total / 24);
    for (int n = 1; n <= total; n += step) {
        auto p = Make(op, true);
        {
            LetThePreloadGoFirst();
            ::setenv("LD_PRELOAD", Bin("libkillshim.so").c_str(), 1);
            ::setenv("KELVOR_SHIM_KILL_AT", std::to_string(n).c_str(), 1);
            StandIn standin(p->server.dir.Path(), "pw", {"--create-profiles"});
            ::unsetenv("LD_PRELOAD");
            ::unsetenv("KELVOR_SHIM_KILL_AT");
            ASSERT_TRUE(standin.Running());
            auto args = WithRoot(op, *p, true);
            args.insert(args.end(), {"--remote", std::to_string(standin.Port()), "pw", client.Path()});
            ChildRun r = Drive(args);
            // Killed at the last rename (the record's removal) the change is
            // done; the record stays, and the message says so.
            EXPECT_TRUE(!r.Ok() || Contains(r.out, "next start")) << "killed at " << n << " of " << total << "\n"
                                                                   << r.out;
            EXPECT_FALSE(Contains(r.out, "was undone")) << n << "\n" << r.out;
        }
        StandIn standin(p->server.dir.Path(), "pw", {"--create-profiles"});
        ASSERT_TRUE(standin.Running());
        ChildRun start = Drive({p->server.dir.Path(), "start", "--remote", std::to_string(standin.Port()), "pw",
                           client.Path()});
        EXPECT_TRUE(start.Ok()) << n << ":\n" << start.out;
        auto bad = Problems(p->server, p->world);
        EXPECT_TRUE(bad.empty()) << "stand-in killed at rename " << n << " of " << total << Joined(bad) << "\n"
                                 << start.out;
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, RemoteKillSweep, ::testing::Range(0, 8), CaseName);

}  // namespace
