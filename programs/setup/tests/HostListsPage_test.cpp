// The host-list pages without a display: what typed entries are stored as,
// and that the server's matcher reads each stored entry as the page says;
// older forms brought to the canonical one once; the Local and Chunking
// settings; the local-address fill refused in remote mode; the same bytes
// locally and through the stand-in server.
#include <arpa/inet.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "HostListPages.h"
#include "HostLists.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;
using HostListPages::Category;

namespace {

using Bytes8 = std::vector<std::uint8_t>;

// No name service: the matcher sees only what the entries say.
class NoNames : public HostLists::Resolver {
public:
    std::optional<HostLists::HostEntry> ByName(std::string_view) override { return std::nullopt; }
    std::optional<HostLists::HostEntry> ByAddress(HostLists::IPAddress) override {
        return std::nullopt;
    }
};

// Every test runs with the name-less resolver installed and reads the profile back raw, so a
// result depends neither on the DNS of the machine running it nor on the page's own view of what
// it stored.
class HostListsPageTest : public ServerDirTest {
protected:
    void SetUp() override {
        ServerDirTest::SetUp();
        HostLists::SetResolver(std::make_shared<NoNames>());
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp: the resolver goes first, then the base fixture's
        // directory and state.
        HostLists::SetResolver(nullptr);
        ServerDirTest::TearDown();
    }
    // Each call builds a new page and loads it from the profile, so opening a category a second
    // time shows what the first store really left in the file.
    std::unique_ptr<HostListPages::Page> Open(Category c, bool multidomain = false) {
        auto p = std::make_unique<HostListPages::Page>(c, multidomain);
        p->LoadValues();
        return p;
    }
    // Goes round the page to the item's bytes. An empty result means the key is absent, which the
    // tests keep apart from a key stored with an empty list.
    std::optional<Bytes8> Stored(const char* key) { return GetItem(profile, "$SYS", key); }

};

bool Matches(HostLists::HLrecord& list, const std::string& probe) {
    in_addr a{};
    if (::inet_pton(AF_INET, probe.c_str(), &a) == 1) return HostLists::MatchAnAddress(list, a.s_addr);
    return HostLists::MatchHostName(list, probe);
}

// One table is used three times: its entries are typed into a single page in order, the stored
// bytes are compared as a whole, and then each stored form is given to the matcher by itself.
TEST_F(HostListsPageTest, TypedEntriesAreStoredAsTheServerMatchesThem) {
    // Add tells these apart by two results. Refused has a message and no position, Empty has
    // neither, and StoredAs and Duplicate both give a position without a message; only the later
    // list comparison shows that a duplicate added nothing.
    enum Outcome { StoredAs, Duplicate, Refused, Empty };
    struct Case {
        std::string typed;
        Outcome outcome;
        std::string stored;                // the stored form, for StoredAs
        std::vector<std::string> in, out;  // what the server's matcher must accept, refuse
    } const cases[] = {
        {"10.1.2.3/8 office", StoredAs, "10.0.0.0/8 office", {"10.0.0.1", "10.255.255.255"}, {"11.0.0.0"}},
        {"CIDR 192.168.7.9/24", StoredAs, "192.168.7.0/24", {"192.168.7.200"}, {"192.168.8.1"}},
        {"172.16.5.5/32", StoredAs, "172.16.5.5/32", {"172.16.5.5"}, {"172.16.5.4"}},
        {"0.0.0.0/0 everyone", StoredAs, "0.0.0.0/0 everyone", {"1.2.3.4", "255.255.255.255"}, {}},
        {"[10.9.8.7/16]", StoredAs, "[10.9.0.0/16]", {"10.9.200.1"}, {"10.10.0.0"}},
        {"[192.0.2.1", StoredAs, "[192.0.2.1]", {"192.0.2.1"}, {"192.0.2.2"}},
        {"198.51.100.*", StoredAs, "198.51.100.*", {"198.51.100.77"}, {"198.51.101.1"}},
        {"203.0.113.10-20", StoredAs, "203.0.113.10-20", {"203.0.113.15"}, {"203.0.113.21"}},
        {".example.org", StoredAs, "*.example.org", {"mx.example.org"}, {"example.net"}},
        {"  *.mail.example.net\tthe MX", StoredAs, "*.mail.example.net\tthe MX", {"a.mail.example.net"},
         {"mail.example.net"}},
        {"Host.Example.Com ; the old one", StoredAs, "Host.Example.Com ; the old one",
         {"host.example.com"}, {"other.example.com"}},
        {"host.example.com#again", Duplicate, "", {}, {}},  // same name, other case and comment
        {"10.0.0.0/8", Duplicate, "", {}, {}},              // same block as the first entry
        {"10.200.0.1", StoredAs, "10.200.0.1", {"10.200.0.1"}, {"10.200.0.2"}},  // inside it, but
                                                                              // another value
        {"192.0.2.0/33", Refused, "", {}, {}},           // no such prefix: never masked
        {std::string(256, 'h'), Refused, "", {}, {}},    // longer than the list takes: never cut
        {"   ", Empty, "", {}, {}},
    };

    // All cases share this page because the duplicate rows only mean something while the earlier
    // entries are still in the list.
    auto page = Open(Category::mayrelay);
    int last = -1;
    for (const Case& c : cases) {
        int pos = -1;
        std::string refusal = page->Add(c.typed, last, pos);
        EXPECT_EQ(!refusal.empty(), c.outcome == Refused) << c.typed << ": " << refusal;
        EXPECT_EQ(pos >= 0, c.outcome == StoredAs || c.outcome == Duplicate) << c.typed;
        // A refused or empty entry leaves -1 in pos. Taking that over would send a following entry
        // to the top instead of below the last one placed.
        if (pos >= 0) last = pos;
    }
    ASSERT_TRUE(page->StoreData());

    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.outcome == StoredAs) expected.push_back(c.stored);
    EXPECT_EQ(page->Entries(), expected);  // the page shows what was stored
    // The expected item is built by hand: each entry ends in one zero byte and one more zero
    // closes the list, so "a" and "b" would be a, 0, b, 0, 0.
    Bytes8 bytes;
    for (const std::string& e : expected) {
        bytes.insert(bytes.end(), e.begin(), e.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    EXPECT_EQ(Stored("Trusted"), bytes);

    // Every stored entry alone, read by the server's matcher.
    for (const Case& c : cases) {
        if (c.outcome != StoredAs) continue;
        auto list = HostLists::CreateHostList("test", false);
        // The stored text goes in whole, comment included, so this also proves that the matcher
        // ignores " office" or "; the old one" after the value.
        HostLists::LoadEntries(*list, std::vector<std::string>{c.stored}, false);
        for (const std::string& probe : c.in) EXPECT_TRUE(Matches(*list, probe)) << c.stored << " " << probe;
        for (const std::string& probe : c.out) EXPECT_FALSE(Matches(*list, probe)) << c.stored << " " << probe;
    }
}

TEST_F(HostListsPageTest, RefusalsSayWhy) {
    auto page = Open(Category::banned);
    // Starts at 0, a valid position, so the -1 expected below must have been put there by the
    // refused Add.
    int pos = 0;
    std::string m = page->Add("192.0.2.0/40 lab", -1, pos);
    // The message has to give both the permitted prefix range and the entry as typed, comment
    // included.
    EXPECT_NE(m.find("0 to 32"), std::string::npos) << m;
    EXPECT_NE(m.find("192.0.2.0/40 lab"), std::string::npos) << m;
    EXPECT_EQ(pos, -1);
    m = page->Add(std::string(300, 'x'), -1, pos);
    EXPECT_NE(m.find("255"), std::string::npos) << m;
    ASSERT_TRUE(page->Add("spam.example", -1, pos).empty());
    // Edit must refuse with the same words as Add. Both calls are refused and change nothing, so
    // it does not matter which argument is evaluated first.
    EXPECT_EQ(page->Edit(0, "10.0.0.1/99"), page->Add("10.0.0.1/99", -1, pos));
    EXPECT_EQ(page->Entries(), std::vector<std::string>{"spam.example"});  // edit refused: unchanged
    EXPECT_TRUE(page->Edit(0, "   ").empty());
    EXPECT_EQ(page->Entries(), std::vector<std::string>{"spam.example"});  // empty: unchanged
}

TEST_F(HostListsPageTest, CommandsKeepTheOrderShown) {
    auto page = Open(Category::whitelisted);
    // Left unset because each Add below writes it before it is read.
    int pos;
    page->Add("a.example", -1, pos);
    EXPECT_EQ(pos, 0);
    page->Add("b.example", -1, pos);  // none selected: at the top
    EXPECT_EQ(pos, 0);
    page->Add("c.example", 0, pos);  // below the selection
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"b.example", "c.example", "a.example"}));
    // The first entry has nowhere to go, so Promote reports false and the order stays b, c, a.
    EXPECT_FALSE(page->Promote(0));
    // Moves a above c, giving b, a, c. Deleting index 0 then leaves a, c, which is why the edit at
    // index 1 below changes c.
    EXPECT_TRUE(page->Promote(2));
    EXPECT_TRUE(page->Delete(0));
    EXPECT_FALSE(page->Delete(5));
    EXPECT_TRUE(page->Edit(1, ".c.example").empty());
    EXPECT_EQ(page->Entries(), (std::vector<std::string>{"a.example", "*.c.example"}));
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("Whitelist"), StringList({"a.example", "*.c.example"}));
}

TEST_F(HostListsPageTest, OlderFormsAreWrittenOnceInTheCanonicalForm) {
    // Written straight into the profile, because Add would already have turned these forms into
    // canonical ones.
    ASSERT_TRUE(PutItem(profile, "$SYS", "Banned",
                        StringList({"CIDR 192.168.7.9/24", ".example.org", "  10.1.2.3/8 office",
                              "Spam.Example", "spam.example ; twice", "198.51.100.1/64"})));
    auto page = Open(Category::banned);
    // Loading rewrites the forms but still shows both spellings of spam.example. The second is
    // dropped only by the store, so six entries are shown and five are written.
    EXPECT_EQ(page->Entries(),
              (std::vector<std::string>{"192.168.7.0/24", "*.example.org", "10.0.0.0/8 office",
                                        "Spam.Example", "spam.example ; twice", "198.51.100.1/64"}));
    ASSERT_TRUE(page->StoreData());
    // An entry no longer accepted is kept as it stood, not masked or lost.
    EXPECT_EQ(Stored("Banned"), StringList({"192.168.7.0/24", "*.example.org", "10.0.0.0/8 office",
                                      "Spam.Example", "198.51.100.1/64"}));
    auto after = FileBytes(profile);
    // The first page is gone before the second opens, so the second can only work from the file.
    page.reset();
    auto again = Open(Category::banned);
    ASSERT_TRUE(again->StoreData());
    EXPECT_EQ(FileBytes(profile), after);  // canonical already: nothing written
}

TEST_F(HostListsPageTest, ChunkingAndLocalSettings) {
    auto chunking = Open(Category::chunking);
    // The key is absent, so the field shows its default. Loading writes nothing; the first store
    // puts the 128 into the profile.
    EXPECT_EQ(chunking->Text(HostListPages::ID::MaxChunkSize), "128");
    EXPECT_FALSE(Stored("maxchunksize"));
    ASSERT_TRUE(chunking->StoreData());
    EXPECT_EQ(Stored("maxchunksize"), Card({128}));
    EXPECT_FALSE(Stored("Chunking"));  // an empty list that was never stored stays absent
    chunking->SetText(HostListPages::ID::MaxChunkSize, "0");
    // SetText and SetChecked only change the control. Edited then tells the page about the change,
    // as it would learn of a user's input, so the two calls go together throughout these tests.
    chunking->Edited(HostListPages::ID::MaxChunkSize);
    EXPECT_FALSE(chunking->Valid(HostListPages::ID::MaxChunkSize));
    chunking->StoreData();
    EXPECT_EQ(Stored("maxchunksize"), Card({128}));  // an invalid field is never written

    auto local = Open(Category::local);
    EXPECT_FALSE(local->Checked(HostListPages::ID::StrictChecking));
    // Unlike the chunk size, an untouched strict box is not written at its default: the key stays
    // absent until the box is changed.
    ASSERT_TRUE(local->StoreData());
    EXPECT_FALSE(Stored("StrictMatching"));
    local->SetChecked(HostListPages::ID::StrictChecking, true);
    local->Edited(HostListPages::ID::StrictChecking);
    ASSERT_TRUE(local->StoreData());
    EXPECT_EQ(Stored("StrictMatching"), Bytes8{1});  // the key the domain module reads
    EXPECT_FALSE(Stored("StrictChecking"));
    EXPECT_FALSE(Stored("Local"));  // single-domain mode: an empty list is not filled
}

// The strict box shows the flag the server reads, takes over the key older
// versions wrote, and leaves one key behind after a store.
TEST_F(HostListsPageTest, StrictMatchingIsTheKeyAndTheOldKeyIsTakenOver) {
    struct Case {
        const char* name;
        // An empty optional means that the key is not in the profile at all, which differs from a
        // stored 0: a new key holding 0 still wins over an old key holding 1.
        std::optional<std::uint8_t> matching, checking;  // stored before
        bool shown;
        // Empty leaves the box untouched, so the move to the new key has to happen without any
        // edit.
        std::optional<bool> tick;  // the box set to this before the store
        std::uint8_t stored;
    };
    const Case cases[] = {
        {"old key alone is shown and moved", std::nullopt, 1, true, std::nullopt, 1},
        {"new key wins over the old", 0, 1, false, std::nullopt, 0},
        {"old key alone, box cleared", std::nullopt, 1, true, false, 0},
        {"new key alone, box set", 0, std::nullopt, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole profile, or the keys stored by the previous case would decide what
        // this one shows.
        std::remove(profile.c_str());
        if (c.matching) {
            ASSERT_TRUE(PutItem(profile, "$SYS", "StrictMatching", {*c.matching}));
        }
        if (c.checking) {
            ASSERT_TRUE(PutItem(profile, "$SYS", "StrictChecking", {*c.checking}));
        }
        auto local = Open(Category::local, true);
        EXPECT_EQ(local->Checked(HostListPages::ID::StrictChecking), c.shown);
        if (c.tick) {
            local->SetChecked(HostListPages::ID::StrictChecking, *c.tick);
            local->Edited(HostListPages::ID::StrictChecking);
        }
        local->StoreData();
        EXPECT_EQ(Stored("StrictMatching"), Bytes8{c.stored});
        EXPECT_FALSE(Stored("StrictChecking"));
    }
}

TEST_F(HostListsPageTest, AnEmptyLocalListIsFilledWithThisMachinesAddressesInMultiDomainMode) {
    // The set differs from machine to machine, so the test compares only the number of entries and
    // looks for the one address it can count on.
    auto addresses = HostListPages::Page::MachineAddresses();
    ASSERT_FALSE(addresses.empty());  // loopback at least
    auto local = Open(Category::local, true);
    EXPECT_TRUE(local->AddAllAvailable());
    // Nothing has been added by hand up to here; opening and storing the page in multi-domain mode
    // is enough to fill the list.
    ASSERT_TRUE(local->StoreData());
    auto stored = Stored("Local");
    ASSERT_TRUE(stored);
    std::string text(stored->begin(), stored->end());
    // The zero byte is part of the search, so the bracketed address must end its entry, with no
    // comment text after it.
    EXPECT_NE(text.find(std::string("[127.0.0.1]") + '\0'), std::string::npos);
    EXPECT_EQ(local->Entries().size(), addresses.size());
    // A second "add all" finds every address present already.
    EXPECT_TRUE(local->AddAllLocal().empty());
    EXPECT_EQ(local->Entries().size(), addresses.size());
}

// ------------------------------------------------------------ local vs remote

void EditAndStore() {
    HostListPages::Page trusted(Category::mayrelay, false);
    trusted.LoadValues();
    int pos;
    trusted.Add("10.1.2.3/8 office", -1, pos);
    trusted.Add(".example.org", pos, pos);
    // Not a duplicate of the entry before it: that one became the wildcard *.example.org, while
    // this is the exact name, so both stay.
    trusted.Add("EXAMPLE.org #dup? no, a name", pos, pos);
    EXPECT_TRUE(trusted.Promote(1));
    EXPECT_TRUE(trusted.StoreData());
    HostListPages::Page chunking(Category::chunking, false);
    chunking.LoadValues();
    chunking.SetText(HostListPages::ID::MaxChunkSize, "512");
    chunking.Edited(HostListPages::ID::MaxChunkSize);
    EXPECT_TRUE(chunking.StoreData());
}

// A plain test without the fixture, so it sets and clears the resolver and resets the modules
// itself.
TEST(HostListsPageRemote, SameEditsGiveTheSameBytesAndNoWorkstationAddresses) {
    TempDir local, remote, client;
    for (const TempDir* d : {&local, &remote})
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "Banned", StringList({"CIDR 10.1.1.1/16"})));
    HostLists::SetResolver(std::make_shared<NoNames>());
    {
        ResetModules();
        ChDir cd(local.Path());
        KVSINI::SetTNIMode(false);
        EditAndStore();
        HostListPages::Page banned(Category::banned, false);
        banned.LoadValues();
        EXPECT_TRUE(banned.StoreData());
        EXPECT_TRUE(RProfstore::TakeFailures().empty());
    }
    {
        ResetModules();
        // The working directory is neither of the compared ones. A store that went to a local file
        // by mistake would land here and leave the remote profile without the edits.
        ChDir cd(client.Path());
        // The server has to be running before the connection is made, and the connection has to
        // stand before profile access is switched to remote.
        StandIn standin(remote.Path(), "pw-for-test");
        ASSERT_TRUE(standin.Running());
        ASSERT_TRUE(ConnectRemote(standin.Port(), "pw-for-test", remote.Path()));
        RProfstore::SetRemote(true);
        KVSINI::SetTNIMode(false);
        EditAndStore();
        HostListPages::Page banned(Category::banned, false);
        banned.LoadValues();
        EXPECT_TRUE(banned.StoreData());
        EXPECT_TRUE(RProfstore::TakeFailures().empty());

        // The remote server's Local list never gets this workstation's addresses.
        HostListPages::Page localPage(Category::local, true);
        localPage.LoadValues();
        EXPECT_FALSE(localPage.AddAllAvailable());
        std::string why = localPage.AddAllLocal();
        EXPECT_NE(why.find("remotely"), std::string::npos) << why;
        EXPECT_TRUE(localPage.Entries().empty());
        // The store itself still succeeds. The skipped fill is reported separately, as the single
        // failure taken below.
        EXPECT_TRUE(localPage.StoreData());
        auto failures = RProfstore::TakeFailures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_NE(failures[0].find("not filled"), std::string::npos) << failures[0];
        Remote::Disconnect();
    }
    ResetModules();
    HostLists::SetResolver(nullptr);
    EXPECT_FALSE(GetItem(remote / "Kelvor.INI", "$SYS", "Local"));
    // Compares the whole files, so an extra key or another order on either side fails too, not
    // only the values named below.
    EXPECT_EQ(FileBytes(local / "Kelvor.INI"), FileBytes(remote / "Kelvor.INI"));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "Trusted"),
              StringList({"*.example.org", "10.0.0.0/8 office", "EXAMPLE.org #dup? no, a name"}));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "Banned"), StringList({"10.1.0.0/16"}));
}

}  // namespace
