// Domains and WINI on real profile files in a temporary server directory:
// single- and multi-domain layouts, user searches, stored passwords, the
// machine's addresses, and refreshes racing with searches.
#include "Domains.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "PassEncrypt.h"
#include "ServerTestUtil.h"

using namespace servertest;
using Domains::IPAddress;
namespace fs = std::filesystem;

namespace {

// Yields the address as `inet_pton` stores it, in network byte order. A malformed literal is
// reported through EXPECT because ASSERT macros can't be used in a function that returns a value.
IPAddress A(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

// The adapter list that Domains is made to see. It has no lock, so a test may replace it only
// while no other thread can be refreshing addresses.
std::vector<Domains::InterfaceRecord>& Interfaces() {
    static std::vector<Domains::InterfaceRecord> v;
    return v;
}
// Hands out a copy through a plain function, which SetUp installs as the interface source, so a
// later assignment to Interfaces() shows up at the next refresh.
std::vector<Domains::InterfaceRecord> FixedInterfaces() { return Interfaces(); }

// Fails each look-up in both directions, which keeps the results independent of the name service
// and host table of the machine running the tests.
class NoNames : public HostLists::Resolver {
public:
    std::optional<HostLists::HostEntry> ByName(std::string_view) override { return std::nullopt; }
    std::optional<HostLists::HostEntry> ByAddress(IPAddress) override { return std::nullopt; }
};

// Builds the list layout of the profile: each item ends in a null and one more null ends the list.
// {"a", "bc"} gives the six bytes a, 0, b, c, 0, 0; an empty list gives a single null.
std::string List(std::initializer_list<const char*> items) {
    std::string s;
    for (const char* i : items) {
        s += i;
        s += '\0';
    }
    s += '\0';
    return s;
}

struct User {
    std::string name, password;
    int active = -1;  // -1: no "Active" item
    // Same convention as `active`: at -1 PutUsers writes no item, so a test can tell a missing
    // setting from one stored as 0.
    int smtpAuth = -1, logPOP = -1;
};

class DomainsTest : public ::testing::Test {
protected:
    // Logging comes first because CreateLogID and Domains::Start depend on it, and the resolver
    // and interface source are in place before Domains starts. No profile exists yet: each test
    // writes its own and then refreshes.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        TransLog::StartOptions o;
        o.initialDirectory = dir.path();
        TransLog::Start(o);
        TransLog::StartTransactionLogging(dir / "dom.log", 1);
        logID = TransLog::CreateLogID("domains");
        HostLists::SetResolver(std::make_shared<NoNames>());
        // One loopback, one private and one public address. The tests below use these literals in
        // their Local lists and searches, so a change here must be carried through to them.
        Interfaces() = {{"lo", true, A("127.0.0.1")},
                        {"eth0", true, A("192.168.1.10")},
                        {"eth1", true, A("198.51.100.20")}};
        Domains::SetInterfaceSource(FixedInterfaces);
        WINI::Start();
        WINI::SetServerDirectory(dir.path());
        Domains::Start(logID);
        // The trailing slash matters: domain and mailbox names are appended to this string
        // directly, as in mailRoot + "one.example".
        mailRoot = dir / "mail/";
        fs::create_directories(mailRoot);
    }
    // Undoes SetUp with logging last, so that the modules shut down before it can still write to
    // the log.
    void TearDown() override {
        Domains::Finish();
        WINI::Finish();
        // WINI::Start and WINI::Finish leave the directory alone, so without this it would go on
        // naming this test's temporary directory.
        WINI::SetServerDirectory("");
        Domains::SetInterfaceSource(nullptr);
        HostLists::SetResolver(nullptr);
        TransLog::Finish();
    }

    // Flags are stored as a single byte. A failed ASSERT in these helpers leaves only the helper;
    // the calling test runs on, already marked as failed.
    static void PutFlag(Profile::Handle& h, const char* key, bool v) {
        std::uint8_t b = v ? 1 : 0;
        ASSERT_TRUE(Profile::INIPut(h, "$SYS", key, b));
    }
    // Written as binary with an explicit size because the list contains nulls, which a
    // null-terminated string could not carry.
    static void PutList(Profile::Handle& h, const char* key, const std::string& list) {
        ASSERT_TRUE(Profile::INIPutBinary(h, "$SYS", key, list.data(), list.size()));
    }
    // Each user gets a section of their own, named after them. The password is written as given,
    // so a test of encrypted passwords must pass the stored form.
    void PutUsers(Profile::Handle& h, const std::vector<User>& users) {
        for (const User& u : users) {
            ASSERT_TRUE(Profile::INIPutString(h, u.name, "Password", u.password));
            if (u.active >= 0) {
                ASSERT_TRUE(Profile::INIPut(h, u.name, "Active", std::uint8_t(u.active)));
            }
            if (u.smtpAuth >= 0) {
                ASSERT_TRUE(Profile::INIPut(h, u.name, "SMTPAuth", std::uint8_t(u.smtpAuth)));
            }
            if (u.logPOP >= 0) {
                ASSERT_TRUE(Profile::INIPut(h, u.name, "logPOP", std::uint8_t(u.logPOP)));
            }
        }
    }

    // Master profile of single-domain mode.
    void SingleDomainProfile(const std::vector<User>& users, const std::string& local,
                             bool relayEverything = false) {
        auto h = Profile::CreateINIFile(dir / "Kelvor.INI", true);
        ASSERT_TRUE(Profile::INIValid(h));
        ASSERT_TRUE(Profile::INIPutString(h, "$SYS", "MailRoot", mailRoot));
        PutFlag(h, "RelayEverything", relayEverything);
        PutList(h, "Local", local);
        std::uint8_t all = 0;
        ASSERT_TRUE(Profile::INIPut(h, "$SYS", "SMTPAuthAllUsers", all));
        PutUsers(h, users);
        // Closed before the test refreshes, so that Domains reads a finished file.
        Profile::CloseINIFile(h);
    }

    // `name` serves both as the entry in the master list and as the directory below the mail root;
    // `local` must already be in the layout that List() makes.
    struct DomainSetup {
        std::string name;
        std::string local;
        std::vector<User> users;
        bool strict = false;
    };

    // Writes the master profile with the domain names, then one DOMAIN.INI per domain in the
    // directory mailRoot + name. The order of `domains` is the list order, on which the expected
    // search results depend.
    void MultiDomainProfile(const std::vector<DomainSetup>& domains, bool singleMatch = false,
                            bool encrypted = false) {
        {
            auto h = Profile::CreateINIFile(dir / "Kelvor.INI", true);
            ASSERT_TRUE(Profile::INIValid(h));
            ASSERT_TRUE(Profile::INIPutString(h, "$SYS", "MailRoot", mailRoot));
            PutFlag(h, "MultiDomainEnabled", true);
            PutFlag(h, "SingleMatch", singleMatch);
            PutFlag(h, "PassEncr", encrypted);
            std::string names;
            // Same layout as List(): "one.example" and "two.example" give 12 + 12 bytes, and the
            // null added after the loop makes 25.
            for (const auto& d : domains) names += d.name + '\0';
            names += '\0';
            PutList(h, "Domains", names);
            Profile::CloseINIFile(h);
        }
        for (const auto& d : domains) {
            // The name is joined unchecked on purpose: "../outside" ends up beside the mail root,
            // which the test of refused names needs.
            fs::create_directories(mailRoot + d.name);
            auto h = Profile::CreateINIFile(mailRoot + d.name + "/DOMAIN.INI", true);
            ASSERT_TRUE(Profile::INIValid(h));
            PutList(h, "Local", d.local);
            PutFlag(h, "StrictMatching", d.strict);
            PutUsers(h, d.users);
            Profile::CloseINIFile(h);
        }
    }

    // Runs a whole search; returns "domain:password" of each success.
    std::vector<std::string> Search(const std::string& user, const std::string& domain,
                                    IPAddress addr) {
        std::vector<std::string> found;
        auto st = Domains::StartDomainSearch(user, domain, addr);
        Domains::Domain D;
        std::string pw;
        // At most ten results are taken, so a search that never ended would show up as a wrong
        // list and not as a hang.
        for (int guard = 0; guard < 10 && Domains::NextDomain(st, D, pw); ++guard)
            found.push_back(Domains::NameOfDomain(D) + ":" + pw);
        // Ending the search must also leave the state null, which the next line checks for each
        // search made through this helper.
        Domains::EndDomainSearch(st);
        EXPECT_FALSE(st);
        return found;
    }

    TempDir dir;
    std::string mailRoot;
    TransLog::TransactionLogID logID;
};

TEST_F(DomainsTest, SingleDomainModeHasOneUnnamedDomain) {
    // bob has Active stored as 0 and no SMTPAuth or logPOP item, while alice has all three set to
    // 1.
    SingleDomainProfile({{"alice", "secret", 1, 1, 1}, {"bob", "hidden", 0}},
                        List({"mail.example.org", "*.lan.example"}));
    Domains::RefreshMasterDomainList();
    EXPECT_FALSE(Domains::MultidomainMode());
    EXPECT_EQ(Domains::NameOfFirstDomain(), "");
    Domains::Domain D = Domains::NameToDomain("");
    ASSERT_TRUE(D);
    // The unnamed domain yields "/" but a null domain yields "", so callers can tell the two apart
    // here; MailDirectoryFor gives the mail root for both.
    EXPECT_EQ(Domains::ShortMailDirectoryFor(D), "/");
    EXPECT_EQ(Domains::ShortMailDirectoryFor(nullptr), "");
    EXPECT_EQ(Domains::MailDirectoryFor(D), mailRoot);
    EXPECT_EQ(Domains::MailDirectoryFor(nullptr), mailRoot);

    struct Case {
        const char* name;
        bool local;
    } cases[] = {
        {"", true},
        {"mail.example.org", true},
        {"MAIL.example.org", true},
        {"x.lan.example", true},
        {"other.example", false},
        {"[192.168.1.10]", true},  // the machine's own addresses are always in the list
        {"198.51.100.20", true},
        {"192.168.1.11", false},
    };
    // `got` starts null in each round and D is not null, so the second check proves both that a
    // local name delivers the one domain and that a foreign name does not.
    for (const auto& c : cases) {
        Domains::Domain got;
        EXPECT_EQ(Domains::DomainIsLocal(c.name, got), c.local) << c.name;
        EXPECT_EQ(got == D, c.local) << c.name;
    }
    EXPECT_TRUE(Domains::AddressIsLocal(A("198.51.100.20")));
    EXPECT_FALSE(Domains::AddressIsLocal(A("198.51.100.21")));

    EXPECT_TRUE(Domains::IsValidUsername("alice", D));
    EXPECT_FALSE(Domains::IsValidUsername("bob", D));  // inactive
    EXPECT_FALSE(Domains::IsValidUsername("carol", D));
    EXPECT_TRUE(Domains::SMTPAuthAllowed("alice", D));
    EXPECT_FALSE(Domains::SMTPAuthAllowed("bob", D));
    EXPECT_TRUE(Domains::LogPOPsessions("alice", D));
    EXPECT_FALSE(Domains::LogPOPsessions("bob", D));

    EXPECT_EQ(Search("alice", "", A("10.9.9.9")), std::vector<std::string>{":secret"});
    EXPECT_TRUE(Search("bob", "", A("127.0.0.1")).empty());
}

TEST_F(DomainsTest, RelayEverythingMakesNothingLocal) {
    SingleDomainProfile({}, List({"mail.example.org"}), true);
    Domains::RefreshMasterDomainList();
    for (const char* n : {"", "mail.example.org", "127.0.0.1"}) {
        // D comes from a look-up and not from a fresh null handle, so the check after the call
        // also covers an argument that was filled beforehand.
        Domains::Domain D = Domains::NameToDomain("");
        EXPECT_FALSE(Domains::DomainIsLocal(n, D)) << n;
        EXPECT_FALSE(D);
    }
}

TEST_F(DomainsTest, MultiDomainSearchesFollowTheAddressAndTheUsers) {
    MultiDomainProfile({
        {"one.example", List({"[192.168.1.10]", "mx.one.example"}),
         {{"carol", "c-one", 0}, {"dave", "d-one"}, {"erin", "e-one"}}},
        {"two.example", List({"192.168.1.10", "198.51.100.20", "mx.two.example"}),
         {{"carol", "c-two"}, {"erin", "e-two"}}, true},
    });
    Domains::RefreshMasterDomainList();
    ASSERT_TRUE(Domains::MultidomainMode());
    EXPECT_EQ(Domains::NameOfFirstDomain(), "one.example");
    // An entry of the Local list leads to its domain even though two.example matches strictly; the
    // next look-up shows that case is ignored and the configured spelling returned.
    EXPECT_EQ(Domains::NameOfDomain(Domains::NameToDomain("mx.two.example")), "two.example");
    EXPECT_EQ(Domains::NameOfDomain(Domains::NameToDomain("ONE.example")), "one.example");
    EXPECT_FALSE(Domains::NameToDomain("three.example"));
    auto two = Domains::NameToDomain("two.example");
    EXPECT_EQ(Domains::MailDirectoryFor(two), mailRoot + "two.example/");
    EXPECT_EQ(Domains::ShortMailDirectoryFor(two), "two.example/");

    // Strict matching: only the domain's own name counts for two.example.
    Domains::Domain D;
    // Both names stand in their domain's Local list; only the StrictMatching flag makes the
    // difference.
    EXPECT_TRUE(Domains::DomainIsLocal("mx.one.example", D));
    EXPECT_FALSE(Domains::DomainIsLocal("mx.two.example", D));

    struct Case {
        const char* user;
        const char* domain;
        const char* addr;
        std::vector<std::string> found;
    } cases[] = {
        // The address map lists a shared address's domains in reverse list order.
        {"erin", "", "192.168.1.10", {"two.example:e-two", "one.example:e-one"}},
        {"carol", "", "192.168.1.10", {"two.example:c-two"}},  // inactive in one.example
        {"dave", "", "192.168.1.10", {"one.example:d-one"}},
        {"dave", "", "198.51.100.20", {}},                     // not served on that address
        {"erin", "one.example", "192.168.1.10", {"one.example:e-one"}},
        {"erin", "", "203.0.113.1", {}},                       // not our address
        {"nobody", "", "192.168.1.10", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Search(c.user, c.domain, A(c.addr)), c.found) << c.user << "@" << c.addr;

    // Flushed first, since the message may still be waiting to be written. The log was started as
    // dom.log and is read back as DOM.LOG.
    TransLog::FlushLog();
    EXPECT_NE(ReadFile(dir / "DOM.LOG").find("domains  Multidomain mode is enabled"),
              std::string::npos);
}

TEST_F(DomainsTest, SingleMatchStopsAfterTheFirstCandidate) {
    MultiDomainProfile({{"one.example", List({"192.168.1.10"}), {{"erin", "e-one"}}},
                        {"two.example", List({"192.168.1.10"}), {{"erin", "e-two"}}}},
                       true);
    Domains::RefreshMasterDomainList();
    // erin exists in both domains on this address. Candidates come in reverse list order, so
    // two.example is tried first and one.example is never reached.
    EXPECT_EQ(Search("erin", "", A("192.168.1.10")), std::vector<std::string>{"two.example:e-two"});
}

TEST_F(DomainsTest, StoredPasswordsAreDecryptedWithTheInstallationKey) {
    PassEncrypt::State key;
    // The key file goes into the directory SetUp gave to WINI as the server directory, and it must
    // exist before the refresh and the search that need it.
    ASSERT_EQ(PassEncrypt::LoadKey(key, dir.path(), PassEncrypt::KeyFileMode::createIfAbsent),
              PassEncrypt::KeyStatus::created);
    std::string stored;
    ASSERT_TRUE(PassEncrypt::EncryptPassword(key, "s3cret!", stored));
    ASSERT_EQ(stored.size(), 64u);
    MultiDomainProfile({{"one.example", List({"192.168.1.10"}), {{"frank", stored}}}}, false, true);
    Domains::RefreshMasterDomainList();
    EXPECT_EQ(Search("frank", "", A("192.168.1.10")),
              std::vector<std::string>{"one.example:s3cret!"});
}

TEST_F(DomainsTest, EncryptedPasswordsWithoutKeyFileAreNotFound) {
    // No key file is created in this test. The stored value has the 64 characters of an encrypted
    // password, so its length is not what makes the search fail.
    MultiDomainProfile({{"one.example", List({"192.168.1.10"}), {{"frank", std::string(64, 'a')}}}},
                       false, true);
    Domains::RefreshMasterDomainList();
    EXPECT_TRUE(Search("frank", "", A("192.168.1.10")).empty());
}

TEST_F(DomainsTest, DomainNamesThatLeaveTheMailRootAreRefused) {
    // The profile exists where the name points, outside the mail root.
    MultiDomainProfile({{"../outside", List({"192.168.1.10"}), {{"mallory", "x"}}}});
    // With the mail root at dir/mail/, "../outside" resolves to dir/outside. Confirming that the
    // profile is there rules out a missing file as the reason for the refusals below.
    ASSERT_TRUE(Exists(dir / "outside/DOMAIN.INI"));
    Domains::RefreshMasterDomainList();
    auto D = Domains::NameToDomain("../outside");
    // The domain keeps its record; it is the empty mail directory, the unknown user and the empty
    // search that make it unusable.
    ASSERT_TRUE(D);
    EXPECT_EQ(Domains::MailDirectoryFor(D), "");
    EXPECT_FALSE(Domains::IsValidUsername("mallory", D));
    EXPECT_TRUE(Search("mallory", "", A("192.168.1.10")).empty());
}

TEST_F(DomainsTest, ClearMailboxLocksDeletesLockFilesOnly) {
    // No user is configured, so the lock files must be found through the directories themselves.
    // The two locks differ in letter case, and one lies in a directory whose name starts with a
    // dot.
    SingleDomainProfile({}, List({}));
    Domains::RefreshMasterDomainList();
    fs::create_directories(mailRoot + "alice");
    fs::create_directories(mailRoot + ".hidden");
    { std::ofstream(mailRoot + "alice/LOCK.!!!") << "x"; }
    { std::ofstream(mailRoot + "alice/keep.msg") << "x"; }
    { std::ofstream(mailRoot + ".hidden/lock.!!!") << "x"; }
    Domains::ClearMailboxLocks();
    EXPECT_FALSE(Exists(mailRoot + "alice/LOCK.!!!"));
    EXPECT_FALSE(Exists(mailRoot + ".hidden/lock.!!!"));
    EXPECT_TRUE(Exists(mailRoot + "alice/keep.msg"));
}

TEST_F(DomainsTest, MainAddressPrefersDialupThenNormalThenInternalThenLoopback) {
    using R = Domains::InterfaceRecord;
    // Nine ordinary adapters come before the dial-up one, so ppp0 is the tenth record and must be
    // found however far down the list it stands.
    std::vector<R> tenRecords;
    for (int i = 0; i < 9; ++i) tenRecords.push_back({"eth" + std::to_string(i), true, A("10.0.0.1")});
    tenRecords.push_back({"ppp0", true, A("100.64.1.1")});
    struct Case {
        std::vector<R> ifs;
        const char* main;
        bool dialup;
    } cases[] = {
        {{{"lo", true, A("127.0.0.1")}}, "127.0.0.1", false},
        {{{"lo", true, A("127.0.0.1")}, {"eth0", true, A("192.168.1.10")}}, "192.168.1.10", false},
        {{{"eth0", true, A("192.168.1.10")}, {"eth1", true, A("198.51.100.20")}, {"lo", true, A("127.0.0.1")}},
         "198.51.100.20", false},
        {tenRecords, "100.64.1.1", true},
        {{{"eth0", false, 0}, {"lo", true, A("127.0.0.1")}}, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        // Started anew for each row, so that no row builds on the main address the previous one
        // left. The last row has an adapter that is down with address 0, which must not be chosen
        // over loopback.
        Domains::Start(logID);
        Interfaces() = c.ifs;
        EXPECT_EQ(Domains::RefreshOurIPAddresses(), c.dialup) << c.main;
        EXPECT_EQ(Domains::OurMainAddress(), A(c.main)) << c.main;
    }
    // A principal address once set stays across refreshes.
    Domains::SetPrincipalIPAddress(A("192.0.2.1"));
    SingleDomainProfile({}, List({}));
    EXPECT_EQ(Domains::RecomputeLocalDomainNames(), A("192.0.2.1"));
}

TEST_F(DomainsTest, AtMost43AddressesAreKept) {
    std::vector<Domains::InterfaceRecord> many;
    for (int i = 0; i < 60; ++i)
        many.push_back({"e" + std::to_string(i), true, A(("10.1.0." + std::to_string(i + 1)).c_str())});
    Interfaces() = many;
    Domains::RefreshOurIPAddresses();
    EXPECT_EQ(Domains::OurAddresses().size(), 43u);
}

// Searches and look-ups keep working, on live records, while the domain
// list is rebuilt under them (run under ThreadSanitizer and AddressSanitizer).
TEST_F(DomainsTest, RefreshRacesWithSearchesSafely) {
    MultiDomainProfile({{"one.example", List({"192.168.1.10", "one.example"}), {{"erin", "e-one"}}},
                        {"two.example", List({"192.168.1.10", "mx.two.example"}), {{"erin", "e-two"}}}});
    Domains::RefreshMasterDomainList();
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    // All three threads look names up, but only thread 0 runs searches and raises `found`. Each
    // has its own `held`, so only `stop` and `found` are shared between them, and both are atomic.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::vector<Domains::Domain> held;
            while (!stop) {
                Domains::Domain D;
                if (Domains::DomainIsLocal("mx.two.example", D)) held.push_back(D);
                held.push_back(Domains::NameToDomain("one.example"));
                if (t == 0) {
                    auto st = Domains::StartDomainSearch("erin", "", A("192.168.1.10"));
                    std::string pw;
                    while (Domains::NextDomain(st, D, pw)) {
                        held.push_back(D);
                        ++found;
                    }
                    Domains::EndDomainSearch(st);
                }
                // Held records stay usable after the list they came from is gone.
                for (const auto& h : held)
                    if (h) (void)HostLists::MatchHostName(*h->hosts, h->name);
                // Bounds the memory used and also lets go of old records while refreshes are
                // running, so that their release takes part in the race too.
                if (held.size() > 50) held.clear();
            }
        });
    }
    // Keep refreshing until the searching thread has also had its turn, so a
    // busy machine cannot end the race before it began (bounded as a hang guard).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Makes at least 30 refreshes, then goes on only while nothing has been found and the 60
    // seconds last.
    for (int i = 0; i < 30 || (found.load() == 0 && std::chrono::steady_clock::now() < give_up); ++i)
        Domains::RefreshMasterDomainList();
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_GT(found.load(), 0);
}

TEST_F(DomainsTest, SharedMasterProfileIsCountedAndSurvivesAModeChange) {
    SingleDomainProfile({}, List({}));
    {
        // The TNI profile has to exist before the mode changes, or the third open would have no
        // valid file. The block ends this handle's life before WINI opens the file.
        auto h = Profile::CreateINIFile(dir / "Kelvor.TNI");
        ASSERT_TRUE(Profile::INIValid(h));
    }
    auto first = WINI::OpenINI();
    auto second = WINI::OpenINI();
    ASSERT_TRUE(first.Valid());
    // The second open finds the first profile still alive under the same name and shares it, so
    // both handles point to one SharedProfile.
    EXPECT_EQ(first.Identity(), second.Identity());
    EXPECT_EQ(WINI::INIFromMailRoot("/m/d/"), "/m/d/DOMAIN.INI");
    WINI::SetTNIMode(true);
    EXPECT_EQ(WINI::INIFilename(), dir / "Kelvor.TNI");
    EXPECT_EQ(WINI::INIFromMailRoot("/m/d/"), "/m/d/DOMAIN.TNI");
    // The full name now ends in Kelvor.TNI and no longer equals the remembered one, so a new
    // profile is opened although the old one is still in use.
    auto third = WINI::OpenINI();
    ASSERT_TRUE(third.Valid());
    EXPECT_NE(third.Identity(), first.Identity());
    // The uses opened before the change still read their own file.
    {
        // The guard refers to the SharedProfile without owning it, so it must be gone before the
        // closes below; otherwise the last one would destroy a mutex that is still locked.
        auto g = first.Use();
        std::string root;
        EXPECT_TRUE(Profile::INIGetString(*g, "$SYS", "MailRoot", root));
    }
    WINI::CloseINI(first);
    // This ends the last use of the INI profile; after the previous close `second` still kept it
    // open.
    WINI::CloseINI(second);
    WINI::CloseINI(first);  // nothing outstanding: no effect
    EXPECT_TRUE(first.IsNull());
    WINI::CloseINI(third);
    WINI::SetTNIMode(false);
}

}  // namespace
