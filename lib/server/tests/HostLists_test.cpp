// Host lists: the stored entry forms against the addresses and names they
// must (and must not) match, with a resolver of fixed answers.
#include "HostLists.h"

#include <arpa/inet.h>

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "ServerTestUtil.h"

using namespace servertest;
using HostLists::IPAddress;

namespace {

// The result stays in network byte order, as inet_pton writes it, so it can be handed to HostLists
// or used as a table key but not compared by size or counted up as a plain integer. Malformed text
// records a failure without stopping the test, since EXPECT does not return.
IPAddress A(const char* dotted) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, dotted, &a), 1) << dotted;
    return a.s_addr;
}

std::string D(IPAddress a) {
    char buf[INET_ADDRSTRLEN];
    in_addr x{};
    x.s_addr = a;
    return ::inet_ntop(AF_INET, &x, buf, sizeof buf);
}

// Fixed name service: forward and reverse tables given by the test.
class FixedResolver : public HostLists::Resolver {
public:
    // Keys are compared exactly, case included, so a test must enter a name in the spelling in
    // which it will be asked for.
    std::map<std::string, HostLists::HostEntry> forward;
    // Holds only a name per address. ByAddress builds the rest of its answer from the address
    // asked for, so a reverse answer always seems to fit; whether the name is genuine shows only
    // in the forward table.
    std::map<IPAddress, std::string> reverse;
    // Counts forward and reverse questions alike, and counts them before the table is searched, so
    // a question without an answer is included.
    int lookups = 0;

    std::optional<HostLists::HostEntry> ByName(std::string_view name) override {
        std::lock_guard lk(m);
        ++lookups;
        auto it = forward.find(std::string(name));
        if (it == forward.end()) return std::nullopt;
        return it->second;
    }
    std::optional<HostLists::HostEntry> ByAddress(IPAddress a) override {
        std::lock_guard lk(m);
        ++lookups;
        auto it = reverse.find(a);
        if (it == reverse.end()) return std::nullopt;
        HostLists::HostEntry e;
        e.officialName = it->second;
        e.addresses = {a};
        return e;
    }
    // Guards the counter and the table searches inside the two look-ups. Tests fill the tables and
    // read the counter without it, so they must do so while no look-up is running.
    std::mutex m;
};

class HostListsTest : public ::testing::Test {
protected:
    // The fixture keeps its own pointer to the resolver it installs, which lets each test fill the
    // tables after SetUp. The resolver setting is shared by all lists, so TearDown has to take it
    // out again.
    void SetUp() override {
        resolver = std::make_shared<FixedResolver>();
        HostLists::SetResolver(resolver);
    }
    void TearDown() override { HostLists::SetResolver(nullptr); }

    // Names are looked up while the entries are being loaded, so a test must fill the resolver's
    // tables before it calls this. The two flags go to different places: local belongs to the list
    // itself, expandNumeric only to this one load.
    HostLists::HostList Load(std::vector<std::string> entries, bool expandNumeric = false,
                             bool local = false) {
        auto list = HostLists::CreateHostList("test", local);
        HostLists::LoadEntries(*list, entries, expandNumeric);
        return list;
    }

    std::shared_ptr<FixedResolver> resolver;
};

// What each stored entry decodes to. The "/N" suffix is a prefix length,
// with or without the older "CIDR" word, as the host-list pages store it.
TEST_F(HostListsTest, EntryFormsDecodeToTheirRange) {
    struct Case {
        const char* entry;
        bool numeric;
        const char* first;
        const char* last;
        const char* name;
    } cases[] = {
        {"[10.0.0.1]", true, "10.0.0.1", "10.0.0.1", ""},
        {"10.0.0.1", true, "10.0.0.1", "10.0.0.1", ""},
        {"10.*", true, "10.0.0.0", "10.255.255.255", ""},
        {"10.1", true, "10.1.0.0", "10.1.255.255", ""},
        {"10.*.5", false, "", "", "10.*.5"},
        {"192.168.1.1-20", true, "192.168.1.1", "192.168.1.20", ""},
        {"192.168.1-3", true, "192.168.1.0", "192.168.3.255", ""},
        {"CIDR 192.168.0.0/16", true, "192.168.0.0", "192.168.255.255", ""},
        {"cidr 10.9.8.7/24", true, "10.9.8.0", "10.9.8.255", ""},
        {"192.168.0.0/16", true, "192.168.0.0", "192.168.255.255", ""},
        // What Setup stores for "10.1.2.3/8 office", and the same unnormalised.
        {"10.0.0.0/8 office", true, "10.0.0.0", "10.255.255.255", ""},
        {"10.1.2.3/8", true, "10.0.0.0", "10.255.255.255", ""},
        {"192.168.0.0/8", true, "192.0.0.0", "192.255.255.255", ""},
        {"[192.168.7.0/24]", true, "192.168.7.0", "192.168.7.255", ""},
        {"10.0.0.5/32", true, "10.0.0.5", "10.0.0.5", ""},
        {"10.0.0.5/40", true, "10.0.0.5", "10.0.0.5", ""},
        {"10.0.0.5/0", true, "0.0.0.0", "255.255.255.255", ""},
        {"300.1.1.1", false, "", "", "300.1.1.1"},
        {"1.2.", false, "", "", "1.2."},
        {"[10.0.0.1", false, "", "", "[10.0.0.1"},
        {"10.0.0.20-1", false, "", "", "10.0.0.20-1"},
        {"10.0.0.1-300", false, "", "", "10.0.0.1-300"},
        {".example.org", false, "", "", "*example.org"},
        {"*.example.org", false, "", "", "*.example.org"},
        {"host followed by a comment", false, "", "", "host"},
        {"  \thost.example;comment", false, "", "", "host.example"},
        {"mail.example#x", false, "", "", "mail.example"},
        {"cidrhost.example", false, "", "", "cidrhost.example"},
        {"", false, "", "", ""},
        {"   # only a comment", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto d = HostLists::DecodeEntry(c.entry);
        EXPECT_EQ(d.numeric, c.numeric) << c.entry;
        // The range of a name entry is left unchecked, because the table gives no addresses for
        // it.
        if (c.numeric) {
            EXPECT_EQ(D(d.first), c.first) << c.entry;
            EXPECT_EQ(D(d.last), c.last) << c.entry;
        } else {
            EXPECT_EQ(d.name, c.name) << c.entry;
        }
    }
}

TEST_F(HostListsTest, AddressesMatchTheRangesTheEntriesName) {
    auto list = Load({"[10.0.0.1]", "172.16.*", "192.168.1.1-20", "CIDR 192.168.100.0/22",
                      "10.200.0.0/16 branch"});
    struct Case {
        const char* addr;
        bool match;
    } cases[] = {
        {"10.0.0.1", true},        {"10.0.0.2", false},       {"172.16.0.0", true},
        {"172.16.255.255", true},  {"172.17.0.0", false},     {"192.168.1.1", true},
        {"192.168.1.20", true},    {"192.168.1.21", false},   {"192.168.1.0", false},
        {"192.168.100.0", true},   {"192.168.103.255", true}, {"192.168.104.0", false},
        {"10.200.255.1", true},    {"10.201.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HostLists::MatchAnAddress(*list, A(c.addr)), c.match) << c.addr;
        // An address given as text must get the same answer as its binary form, so the name
        // matcher has to recognise dotted text and test it against the ranges.
        EXPECT_EQ(HostLists::MatchHostName(*list, c.addr), c.match) << c.addr;
    }
    EXPECT_TRUE(HostLists::MatchHostName(*list, "[192.168.1.5]"));
}

TEST_F(HostListsTest, NamesMatchPatternsWithoutCase) {
    // The leading dot of ".example.com" is not required in a match: the entry decodes to
    // "*example.com", which also accepts "badexample.com". In "*.example.net" the dot counts, so
    // the bare "example.net" fails. A "?" stands for exactly one character, which admits host1 but
    // not host12.
    auto list = Load({"mail.example.org", "*.example.net", ".example.com", "host?.lan"});
    struct Case {
        const char* name;
        bool match;
    } cases[] = {
        {"MAIL.Example.ORG", true}, {"www.example.org", false}, {"a.b.example.net", true},
        {"example.net", false},     {"www.example.com", true},  {"badexample.com", true},
        {"host1.lan", true},        {"host12.lan", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostLists::MatchHostName(*list, c.name), c.match) << c.name;
}

TEST_F(HostListsTest, NamesAreWidenedByForwardLookUp) {
    // The three parts are the official name, the aliases and the addresses. Each of them must
    // match afterwards, although the list itself names only mx.example.org.
    resolver->forward["mx.example.org"] = {"mx1.example.org", {"mail.example.org"},
                                           {A("198.51.100.7"), A("198.51.100.8")}};
    auto list = Load({"mx.example.org"}, false, true);
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("198.51.100.7")));
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("198.51.100.8")));
    EXPECT_TRUE(HostLists::MatchHostName(*list, "mx1.example.org"));
    EXPECT_TRUE(HostLists::MatchHostName(*list, "mail.example.org"));
    // A local list also knows the machine's short names.
    EXPECT_TRUE(HostLists::MatchHostName(*list, "mx1"));
    EXPECT_TRUE(HostLists::MatchHostName(*list, "mail"));
    // Same entry and same answer from the resolver, but without the local flag: the short name is
    // then not added, so "mx1" no longer matches.
    auto notLocal = Load({"mx.example.org"}, false, false);
    EXPECT_FALSE(HostLists::MatchHostName(*notLocal, "mx1"));
}

// A match through a reverse-DNS name holds only when the name resolves back.
TEST_F(HostListsTest, ReverseNamesMustBeForwardConfirmed) {
    resolver->reverse[A("203.0.113.5")] = "good.example.org";
    resolver->forward["good.example.org"] = {"good.example.org", {}, {A("203.0.113.5")}};
    resolver->reverse[A("203.0.113.6")] = "liar.example.org";  // claims a name ...
    resolver->forward["liar.example.org"] = {"liar.example.org", {}, {A("192.0.2.99")}};  // ... not its own
    resolver->reverse[A("203.0.113.7")] = "ghost.example.org";  // no forward record at all
    auto list = Load({"*.example.org"});
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("203.0.113.5")));
    EXPECT_FALSE(HostLists::MatchAnAddress(*list, A("203.0.113.6")));
    EXPECT_FALSE(HostLists::MatchAnAddress(*list, A("203.0.113.7")));
    EXPECT_FALSE(HostLists::MatchAnAddress(*list, A("203.0.113.8")));  // no reverse name
}

// Numeric expansion adds the reverse names of single addresses, again only
// those that resolve back.
TEST_F(HostListsTest, NumericExpansionAddsOnlyConfirmedReverseNames) {
    resolver->reverse[A("203.0.113.5")] = "good.example.org";
    resolver->forward["good.example.org"] = {"good.example.org", {}, {A("203.0.113.5")}};
    resolver->reverse[A("203.0.113.6")] = "trusted.example.org";
    resolver->forward["trusted.example.org"] = {"trusted.example.org", {}, {A("192.0.2.1")}};
    auto list = Load({"203.0.113.5", "203.0.113.6"}, true);
    EXPECT_TRUE(HostLists::MatchHostName(*list, "good.example.org"));
    EXPECT_FALSE(HostLists::MatchHostName(*list, "trusted.example.org"));
    // Without expansion the name stays unknown, even though the resolver would confirm it.
    auto noExpand = Load({"203.0.113.5"}, false);
    EXPECT_FALSE(HostLists::MatchHostName(*noExpand, "good.example.org"));
}

TEST_F(HostListsTest, RecordsCoveredByEarlierOnesAreNotAdded) {
    // A single address inside a range adds nothing; a range around a single does.
    auto list = Load({"10.0.0.1-3", "10.0.0.2", "192.168.5.5", "192.168.5.4-6"});
    auto all = HostLists::FindAllAddresses(*list, 43);
    std::vector<std::string> got;
    for (auto a : all) got.push_back(D(a));
    EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3", "192.168.5.5",
                                             "192.168.5.4", "192.168.5.5", "192.168.5.6"}));
}

TEST_F(HostListsTest, FindAllAddressesStopsWhenFull) {
    // A /8 covers 16,777,216 addresses, so the limit must end the unrolling itself, not just trim
    // a finished result.
    auto list = Load({"10.0.0.0/8"});
    EXPECT_EQ(HostLists::FindAllAddresses(*list, 43).size(), 43u);
    // The range ends at the highest 32-bit value. A loop that steps past its end before comparing
    // would wrap to 0 and go on until the limit, giving 43 addresses instead of two.
    auto last = Load({"255.255.255.254-255"});
    auto all = HostLists::FindAllAddresses(*last, 43);
    ASSERT_EQ(all.size(), 2u);  // no wrap past the last address
    EXPECT_EQ(D(all[1]), "255.255.255.255");
}

TEST_F(HostListsTest, ExpansionLooksUpOnceAndNotAfterwards) {
    auto list = Load({"nowhere.example", "*.pattern.example"});
    EXPECT_EQ(resolver->lookups, 1);  // patterns are never looked up
    // The look-up during loading found nothing, yet the name as written still has to match. The
    // unchanged counter then shows that matching a listed name asks the resolver nothing.
    EXPECT_TRUE(HostLists::MatchHostName(*list, "nowhere.example"));
    EXPECT_EQ(resolver->lookups, 1);
}

TEST_F(HostListsTest, ListsAreReadFromTheMasterProfile) {
    TempDir dir;
    WINI::Start();
    WINI::SetServerDirectory(dir.path());
    {
        auto h = Profile::CreateINIFile(dir / "Kelvor.INI");
        ASSERT_TRUE(Profile::INIValid(h));
        // The stored form is a run of strings, each closed by a zero byte, with one more zero
        // ending the list. The zeros are added as characters, and the value is written with its
        // size, because a plain C string would end at the first of them.
        std::string list = std::string("10.1.2.0/24 lan") + '\0' + "*.example.org" + '\0' + '\0';
        ASSERT_TRUE(Profile::INIPutBinary(h, "$SYS", "Trusted", list.data(), list.size()));
        Profile::CloseINIFile(h);
    }
    auto list = HostLists::CreateHostList("Trusted", false);
    HostLists::RefreshHostList("$SYS", "Trusted", *list, false);
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("10.1.2.200")));
    EXPECT_FALSE(HostLists::MatchAnAddress(*list, A("10.1.3.1")));
    EXPECT_TRUE(HostLists::MatchHostName(*list, "relay.example.org"));
    HostLists::RefreshHostList2("$SYS", "Trusted", *list,
                                std::vector<IPAddress>{A("127.0.0.1"), 0, A("1.1.1.1")}, false);
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("127.0.0.1")));
    EXPECT_FALSE(HostLists::MatchAnAddress(*list, A("1.1.1.1")));  // after the closing 0
    EXPECT_TRUE(HostLists::MatchAnAddress(*list, A("10.1.2.1")));
    // The handle is passed by reference and comes back empty, so the caller keeps no pointer to
    // the destroyed list.
    HostLists::DestroyHostList(list);
    EXPECT_FALSE(list);
    WINI::Finish();
    WINI::SetServerDirectory("");
}

}  // namespace

// The form Setup stores: what each typed entry becomes, or why it is refused.
TEST(HostListEntryForm, TypedEntriesNormaliseOnce) {
    using P = HostLists::NormalisedEntry::Problem;
    // The stored text is empty whenever a problem is reported. Setup is stricter here than the
    // matcher: "/33" is refused, while DecodeEntry treats "/40" as a single address. The limit of
    // 255 characters includes the remark, so "host " with 251 more characters makes 256 and is too
    // long.
    struct Case {
        std::string typed;
        std::string stored;
        P problem;
    } cases[] = {
        {"10.1.2.3/8 office", "10.0.0.0/8 office", P::None},
        {"  \t10.1.2.3/8", "10.0.0.0/8", P::None},
        {"CIDR 192.168.7.9/24", "192.168.7.0/24", P::None},
        {"CIDR CIDR 192.168.7.9/24", "192.168.7.0/24", P::None},
        {"192.168.7.9/0", "0.0.0.0/0", P::None},
        {"192.168.7.9/32", "192.168.7.9/32", P::None},
        {"192.168.7.9/33", "", P::PrefixTooLong},
        {"192.168.7.9/99999999999", "", P::PrefixTooLong},
        {"[10.9.8.7/16]", "[10.9.0.0/16]", P::None},
        {"[10.9.8.7", "[10.9.8.7]", P::None},
        {".example.org", "*.example.org", P::None},
        {"*.example.org;partner", "*.example.org;partner", P::None},
        {"Host.Example.Org   # the old one", "Host.Example.Org   # the old one", P::None},
        {"10.1.2.*", "10.1.2.*", P::None},
        {"10.1.2.3-9", "10.1.2.3-9", P::None},
        {"10.1/16", "10.1/16", P::None},  // no full address: read by the matcher as typed
        {"", "", P::Empty},
        {"   ", "", P::Empty},
        {"# only a comment", "", P::Empty},
        {"[]", "", P::Empty},
        {std::string(255, 'a'), std::string(255, 'a'), P::None},
        {std::string(256, 'a'), "", P::TooLong},
        {"host " + std::string(251, 'c'), "", P::TooLong},
    };
    for (const Case& c : cases) {
        auto n = HostLists::NormaliseEntry(c.typed);
        EXPECT_EQ(n.problem, c.problem) << c.typed;
        EXPECT_EQ(n.entry, c.stored) << c.typed;
        // Normalising a stored entry must leave it as it is. This is why repeated "CIDR" words
        // must all go in one pass: removing just one would leave text that the next pass changes
        // again.
        if (n.problem == P::None) {
            auto again = HostLists::NormaliseEntry(n.entry);
            EXPECT_EQ(again.problem, P::None) << c.typed;
            EXPECT_EQ(again.entry, n.entry) << "a second pass changed " << c.typed;
        }
    }
}

TEST(HostListEntryForm, DuplicatesByValueOrNameIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Host.Example.Org", "host.example.org ; comment", true},
        {"10.0.0.0/8", "[10.0.0.0/8] office", true},
        {"10.0.0.0/8", "10.*", true},
        {"10.1.2.3", "10.1.2.3/32", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.0.0.0/8", "10.0.0.0/16", false},
        {"10.1.2.3", "host.example.org", false},
        {"*.example.org", "*.EXAMPLE.org", true},
        {"a.example.org", "*.example.org", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HostLists::SameAddressPart(c.a, c.b), c.same) << c.a << " / " << c.b;
}
