// The relay, blacklist, filter, TLS and DKIM pages without a display: defaults and the
// first store, older stored forms, the one field shared by the relay host and
// the rules file, the relay password kept as typed, relaying everything
// refused while users exist, the blacklist enable bytes, the older filter
// key; TLS file names kept as typed; the DKIM page of a domain inheriting
// the master's settings and writing only what changed there; and the same
// bytes locally and through the stand-in server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "BlackLists.h"
#include "DKIM.h"
#include "Filter.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "RelayPage.h"
#include "SUTLS.h"
#include "Remote.h"
#include "SetupTestHelpers.h"

using namespace SetupTest;

namespace {

using Bytes8 = std::vector<std::uint8_t>;

namespace RID = RelayPage::ID;

// Tests here work on the "$SYS" section of one profile file. Put seeds it before a page is opened,
// Type and Click play the user, and Stored reads back what StoreData left on disk.
class ServerPagesTest : public ServerDirTest {
protected:
    // Opening a second page on the same profile reads everything again from disk, which is how the
    // tests tell what was stored from what the earlier page merely held.
    template <typename P, typename... A>
    std::unique_ptr<P> Open(A... args) {
        auto p = std::make_unique<P>(args...);
        p->LoadValues();
        return p;
    }
    // A missing key and a key with a value of length 0 differ here: the first gives no value, the
    // second compares equal to an empty Bytes8. Several tests below depend on that difference.
    std::optional<Bytes8> Stored(const std::string& key) { return GetItem(profile, "$SYS", key); }
    // Has to return void, because a fatal gtest assertion leaves the function without a value.
    void Put(const std::string& key, const Bytes8& v) { ASSERT_TRUE(PutItem(profile, "$SYS", key, v)); }
    // The text goes in before Edited is called, so that the page reacts to the new content and not
    // to the old.
    static void Type(PageModel::Model& p, int id, const std::string& text) {
        p.SetText(id, text);
        p.Edited(id);
    }
    static void Click(PageModel::Model& p, int id, bool on = true) {
        p.SetChecked(id, on);
        p.Edited(id);
    }

};

// ------------------------------------------------------------------ relay

TEST_F(ServerPagesTest, RelayEmptyProfileShowsDefaultsAndWritesThemOnce) {
    // The argument is the multi-domain flag, off here; it decides what counts as "users" further
    // down.
    auto page = Open<RelayPage::Page>(false);
    EXPECT_TRUE(page->Checked(RID::Never));
    EXPECT_TRUE(page->Checked(RID::AuthNone));
    EXPECT_EQ(page->Text(RID::Field), "");
    EXPECT_FALSE(page->Enabled(RID::Field));
    EXPECT_FALSE(page->Enabled(RID::AuthGroup));
    ASSERT_TRUE(page->StoreData());
    auto snap = ReadSnapshot(profile);
    // The whole section is compared, so an extra key fails as surely as a missing one. With no
    // authentication chosen, no user, password or POP host key may appear.
    std::map<std::string, Bytes8> expected = {{"RelayOption", Card({0})},
                                              {"ForwardRelay", {}},
                                              {"RelayRulesFileName", Bytes("RELAYRULES.TXT")},
                                              {"RelayEverything", {0}},
                                              {"AuthOption", Card({0})}};
    EXPECT_EQ(snap["$SYS"], expected);
    // Comparing raw file bytes is stricter than comparing snapshots: a second store that wrote the
    // same values in another order or layout would show up here.
    auto bytes = FileBytes(profile);
    page = Open<RelayPage::Page>(false);
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(FileBytes(profile), bytes);
}

TEST_F(ServerPagesTest, RelayOneFieldServesHostAndRulesFile) {
    Put("RelayOption", Card({2}));
    // The blanks around the host are there to be dropped on load.
    Put("ForwardRelay", Bytes("  relay.example.net "));
    auto page = Open<RelayPage::Page>(false);
    EXPECT_EQ(page->Text(RID::Field), "relay.example.net");
    EXPECT_STREQ(page->FieldLabelKey(), "Relay.hostname");
    // Typed but not stored yet. The page has to remember this host when the field is handed over
    // to the rules file name in the next step.
    Type(*page, RID::Field, "smart.example.net");
    Click(*page, RID::UseRules);
    EXPECT_FALSE(page->Checked(RID::Always));
    EXPECT_EQ(page->RelayOption(), 3u);
    // No rules file name is stored, so the built-in default appears when the field changes its
    // role.
    EXPECT_EQ(page->Text(RID::Field), "RELAYRULES.TXT");
    EXPECT_STREQ(page->FieldLabelKey(), "Relay.filename");
    Type(*page, RID::Field, "Rules/Relay.txt");
    Click(*page, RID::AsBackup);
    EXPECT_EQ(page->Text(RID::Field), "smart.example.net");  // what was typed comes back
    // The field now shows the rules file, yet the store has to write the hidden host as well;
    // saving just the visible text would lose smart.example.net.
    Click(*page, RID::UseRules);
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("RelayOption"), Card({3}));
    EXPECT_EQ(Stored("ForwardRelay"), Bytes("smart.example.net"));
    EXPECT_EQ(Stored("RelayRulesFileName"), Bytes("Rules/Relay.txt"));  // case kept
}

TEST_F(ServerPagesTest, RelayOptionsOutsideTheButtonsLoadAsTheLastAndAreWrittenBack) {
    // The largest values with a button are 3 for RelayOption and 2 for AuthOption. 7 and 9 lie
    // beyond them, so they load as 3 and 2, and an unedited store replaces the old numbers.
    Put("RelayOption", Card({7}));
    Put("AuthOption", Card({9}));
    Put("RelayRulesFileName", Bytes("my.rules"));
    auto page = Open<RelayPage::Page>(false);
    EXPECT_TRUE(page->Checked(RID::UseRules));
    EXPECT_TRUE(page->Checked(RID::AuthPOP));
    // The field shows the rules file and not the host, which proves that the corrected option also
    // drives the field's role.
    EXPECT_EQ(page->Text(RID::Field), "my.rules");
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("RelayOption"), Card({3}));
    EXPECT_EQ(Stored("AuthOption"), Card({2}));
}

TEST_F(ServerPagesTest, RelayPasswordIsStoredExactlyAsTyped) {
    // Neither 0 nor 3 will do here: authentication is closed when relaying is off or left to the
    // rules file.
    Put("RelayOption", Card({1}));
    auto page = Open<RelayPage::Page>(false);
    Click(*page, RID::AuthSMTP);
    EXPECT_TRUE(page->Enabled(RID::Pass));
    EXPECT_FALSE(page->Visible(RID::POPHost));
    // The user name and the password both get outer blanks, but just the user name is trimmed.
    // Blanks can be part of a password, and trimming them would break the login at the relay.
    Type(*page, RID::User, "  relayuser ");
    Type(*page, RID::Pass, " pass word  ");
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("AuthUser"), Bytes("relayuser"));
    EXPECT_EQ(Stored("AuthPass"), Bytes(" pass word  "));
    page = Open<RelayPage::Page>(false);
    EXPECT_EQ(page->Text(RID::Pass), " pass word  ");
    auto bytes = FileBytes(profile);
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(FileBytes(profile), bytes);  // reloaded unchanged: nothing rewritten
}

TEST_F(ServerPagesTest, RelayPOPHostStartsAsTheRelayHost) {
    // AuthPOPhost is left out of the profile. The page fills it from ForwardRelay, and storing
    // without an edit makes that value explicit.
    Put("RelayOption", Card({2}));
    Put("AuthOption", Card({2}));
    Put("ForwardRelay", Bytes("relay.example.net"));
    auto page = Open<RelayPage::Page>(false);
    EXPECT_TRUE(page->Visible(RID::POPHost));
    EXPECT_EQ(page->Text(RID::POPHost), "relay.example.net");
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("AuthPOPhost"), Bytes("relay.example.net"));
}

TEST_F(ServerPagesTest, RelayEverythingIsRefusedWhileUsersOrDomainsExist) {
    // What counts as existing users depends on the mode: a section holding a Password in
    // single-domain mode, the Domains list in multi-domain mode.
    struct Case {
        bool multidomain;
        const char* app;
        const char* key;
        Bytes8 value;
    } const cases[] = {
        {false, "alice", "Password", Bytes("x")},
        {true, "$SYS", "Domains", StringList({"example.org"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multidomain);
        // Both cases need a fresh profile, since the first one leaves alice's section and changed
        // relay settings behind.
        ResetModules();
        std::remove(profile.c_str());
        Put("RelayOption", Card({2}));
        Put("RelayEverything", {1});
        auto page = Open<RelayPage::Page>(c.multidomain);
        EXPECT_TRUE(page->Checked(RID::Everything));  // no users yet
        EXPECT_TRUE(page->HaveUsers() == false);
        // The user or domain is written directly to the profile after the first page was loaded,
        // so a new page has to be opened to notice it.
        ASSERT_TRUE(PutItem(profile, c.app, c.key, c.value));
        page = Open<RelayPage::Page>(c.multidomain);
        EXPECT_TRUE(page->HaveUsers());
        EXPECT_FALSE(page->Checked(RID::Everything));  // stored true, shown false
        // SetChecked ticks the box; the page's answer to Edited takes the tick away again and
        // leaves a message.
        Click(*page, RID::Everything);
        EXPECT_FALSE(page->Checked(RID::Everything));
        std::string m = page->TakeMessage();
        EXPECT_NE(m.find(c.multidomain ? "domains" : "users"), std::string::npos) << m;
        // The message is handed out once. A second call returns nothing, so the same refusal is
        // not shown twice.
        EXPECT_TRUE(page->TakeMessage().empty());
        // The profile still holds 1 from the start of the case. The store has to overwrite it with
        // 0, otherwise the refusal would exist on screen alone.
        ASSERT_TRUE(page->StoreData());
        EXPECT_EQ(Stored("RelayEverything"), Bytes8{0});
    }
}

TEST_F(ServerPagesTest, RelayEverythingFollowsAModeSwitch) {
    // Users in the profile, no domains yet: fine in multi-domain mode only.
    ASSERT_TRUE(PutItem(profile, "alice", "Password", Bytes("x")));
    auto page = Open<RelayPage::Page>(true);
    EXPECT_FALSE(page->HaveUsers());
    // The page starts with relaying off, where the Everything box is disabled, so a relay option
    // has to be chosen first.
    Click(*page, RID::Always);
    Click(*page, RID::Everything);
    EXPECT_TRUE(page->Checked(RID::Everything));
    // Switching the mode looks at the users again. Alice now counts, so the box ticked a moment
    // ago is cleared and 0 is stored instead of 1.
    page->SetMultiDomain(false);
    EXPECT_TRUE(page->HaveUsers());
    EXPECT_FALSE(page->Checked(RID::Everything));
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("RelayEverything"), Bytes8{0});
}

TEST_F(ServerPagesTest, RelayControlsFollowTheOptions) {
    auto page = Open<RelayPage::Page>(false);
    // The user and password fields need two things at once: a relay option that opens the
    // authentication group and a method other than none. The first row picks SMTP while relaying
    // is off, and both stay disabled.
    struct Case {
        int relay, auth;
        bool field, authGroup, user, popHostShown;
    } const cases[] = {
        {RID::Never, RID::AuthSMTP, false, false, false, false},
        {RID::AsBackup, RID::AuthNone, true, true, false, false},
        {RID::Always, RID::AuthSMTP, true, true, true, false},
        {RID::Always, RID::AuthPOP, true, true, true, true},
        {RID::UseRules, RID::AuthSMTP, true, false, false, false},
    };
    // One page serves all rows, so a row also checks that nothing is left over from the one
    // before, such as the POP host field that has to vanish between the last two.
    for (const Case& c : cases) {
        Click(*page, c.relay);
        Click(*page, c.auth);
        SCOPED_TRACE(std::to_string(c.relay) + "/" + std::to_string(c.auth));
        EXPECT_EQ(page->Enabled(RID::Field), c.field);
        EXPECT_EQ(page->Enabled(RID::Everything), c.field);
        EXPECT_EQ(page->Enabled(RID::AuthGroup), c.authGroup);
        EXPECT_EQ(page->Enabled(RID::User), c.user);
        EXPECT_EQ(page->Enabled(RID::Pass), c.user);
        EXPECT_EQ(page->Visible(RID::POPHost), c.popHostShown);
    }
}

// ------------------------------------------------------------------ blacklists

TEST_F(ServerPagesTest, BlacklistEnableBitsAndZones) {
    // One bit per slot, lowest bit first: 5 is 1 + 4, slots 1 and 3, and 0x80 is slot 8.
    Put("RBLcheck", {5});
    Put("RBLDomain2", Bytes("rbl.example.net"));
    Put("DBLcheck", {0x80});
    Put("DBLDomain8", Bytes("dbl.example.net"));
    auto page = Open<BlackLists::Page>();
    // Boxes and fields count from 0 while the key names count from 1, so RBLDomain2 is fields[1].
    const auto& rbl = BlackLists::ColumnOf(0);
    const auto& dbl = BlackLists::ColumnOf(1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(page->Checked(rbl.boxes[i]), i == 0 || i == 2) << i;
    EXPECT_TRUE(page->Checked(dbl.boxes[7]));
    EXPECT_EQ(page->Text(rbl.fields[1]), "rbl.example.net");
    EXPECT_EQ(page->Text(rbl.fields[0]), rbl.defaults[0]);  // an absent zone shows its default
    EXPECT_EQ(page->Text(rbl.fields[3]), "");
    // Slots 1 and 3 have no stored zone but count as in use, because the default zones shown in
    // them are not empty.
    EXPECT_EQ(page->EnableByte(0), 5);
    // A checked slot with an empty zone is not in use.
    Click(*page, rbl.boxes[3]);
    EXPECT_EQ(page->EnableByte(0), 5);
    // With a zone in place the tick on slot 4 takes effect: 5 + 8 = 13.
    Type(*page, rbl.fields[3], "four.example");
    EXPECT_EQ(page->EnableByte(0), 13);
    // The box of slot 1 stays ticked, but without a zone its bit drops out: 13 - 1 = 12.
    Type(*page, rbl.fields[0], "");
    EXPECT_EQ(page->EnableByte(0), 12);
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("RBLcheck"), Bytes8{12});
    // Written with length 0 and not left out. An absent key would bring the default zone back at
    // the next load.
    EXPECT_EQ(Stored("RBLDomain1"), Bytes8{});  // the default emptied: stays empty
    EXPECT_EQ(Stored("RBLDomain3"), Bytes(rbl.defaults[2]));  // a default shown is written
    EXPECT_EQ(Stored("RBLDomain4"), Bytes("four.example"));
    EXPECT_EQ(Stored("DBLDomain1"), Bytes(dbl.defaults[0]));
    EXPECT_EQ(Stored("DBLDomain2"), Bytes8{});  // every zone is written at the first store
    EXPECT_EQ(Stored("DBLcheck"), Bytes8{0x80});
    auto bytes = FileBytes(profile);
    page = Open<BlackLists::Page>();
    EXPECT_EQ(page->Text(rbl.fields[0]), "");
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(FileBytes(profile), bytes);
}

// ------------------------------------------------------------------ filters

TEST_F(ServerPagesTest, FilterOlderKeyBecomesTheLastStage) {
    struct Case {
        // No value means the key is not written at all; an empty string means it is there but
        // blank. In both cases the stage is free for the older program.
        std::optional<std::string> last;  // FilterProg4 before
        std::string expected;
    } const cases[] = {
        {std::nullopt, "oldfilter.cmd"},
        {"", "oldfilter.cmd"},
        {"newer.cmd", "newer.cmd"},  // a program of its own is not overwritten
    };
    for (const Case& c : cases) {
        ResetModules();
        std::remove(profile.c_str());
        Put("FilterProg", Bytes("oldfilter.cmd"));
        if (c.last) Put("FilterProg4", Bytes(*c.last));
        auto page = Open<Filter::Page>();
        EXPECT_EQ(page->Text(Filter::ID::Fields[4]), c.expected);
        // Loading alone does the move; StoreData is not called in this test. The older key goes
        // even when its program was not taken over, so it cannot come back at a later load.
        EXPECT_FALSE(Stored("FilterProg"));
        EXPECT_EQ(Stored("FilterProg4"), Bytes(c.expected));
    }
}

TEST_F(ServerPagesTest, FilterProgramsAreTrimmedAndOnlyChangesWritten) {
    // Field n belongs to the key FilterProg followed by n, for 0 to 4.
    Put("FilterProg1", Bytes("helo.cmd"));
    auto page = Open<Filter::Page>();
    for (int n = 0; n < 5; ++n) EXPECT_EQ(page->Text(Filter::ID::Fields[n]), n == 1 ? "helo.cmd" : "");
    Type(*page, Filter::ID::Fields[3], "  Filters/Rcpt.cmd arg ");
    ASSERT_TRUE(page->StoreData());
    auto snap = ReadSnapshot(profile);
    // Fields left empty get no key, unlike the zones of the blacklist page. Trimming touches the
    // outer blanks alone: the one before "arg" and the upper case letters stay.
    std::map<std::string, Bytes8> expected = {{"FilterProg1", Bytes("helo.cmd")},
                                              {"FilterProg3", Bytes("Filters/Rcpt.cmd arg")}};
    EXPECT_EQ(snap["$SYS"], expected);
}

// ------------------------------------------------------------------ TLS

TEST_F(ServerPagesTest, TlsServicesKeyAndChainWithNamesAsTyped) {
    // 5 is 1 + 4, the bits of POP3 and MSA. Ticking SMTPout later adds 8, which gives the 13
    // checked after the store.
    Put("TLSenable", Card({5}));
    Put("CertChain", StringList({"Certs/Server.PEM", "Certs/CA.pem"}));
    auto page = Open<SUTLS::Page>();
    struct {
        int id;
        bool on;
    } const boxes[] = {{SUTLS::ID::POP3, true}, {SUTLS::ID::SMTPin, false}, {SUTLS::ID::MSA, true},
                       {SUTLS::ID::SMTPout, false}};
    for (const auto& b : boxes) EXPECT_EQ(page->Checked(b.id), b.on) << b.id;
    EXPECT_EQ(page->Chain(), (std::vector<std::string>{"Certs/Server.PEM", "Certs/CA.pem"}));
    // Add puts the name after the given entry and returns its new position, so the chain is now
    // Server, Intermediate, CA.
    EXPECT_EQ(page->Add("Certs/Intermediate.PEM", 0), 1);
    EXPECT_EQ(page->Add("   ", 0), -1);  // empty: nothing added
    // A name of 512 characters is refused like a blank one: -1 comes back and the chain does not
    // change.
    EXPECT_EQ(page->Add(std::string(512, 'c'), 0), -1);
    // Entry 2 is the former CA.pem. The blank inside the new name has to survive.
    EXPECT_TRUE(page->Revise(2, "Certs/Root CA.PEM"));
    EXPECT_FALSE(page->Revise(2, ""));
    // Promote swaps an entry with the one above it, giving Intermediate, Server, Root CA. The
    // first entry has nothing above it, so the next call fails.
    EXPECT_TRUE(page->Promote(1));
    EXPECT_FALSE(page->Promote(0));
    Type(*page, SUTLS::ID::PrivateKey, "Keys/Server.KEY");
    Click(*page, SUTLS::ID::SMTPout);
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("TLSenable"), Card({13}));
    EXPECT_EQ(Stored("PrivateKey"), Bytes("Keys/Server.KEY"));
    EXPECT_EQ(Stored("CertChain"),
              StringList({"Certs/Intermediate.PEM", "Certs/Server.PEM", "Certs/Root CA.PEM"}));
    // Each call removes the head and the rest move up, so index 0 is right three times in a row.
    EXPECT_TRUE(page->Delete(0));
    EXPECT_TRUE(page->Delete(0));
    EXPECT_TRUE(page->Delete(0));
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(Stored("CertChain"), Bytes8{});  // an empty chain: a value of length 0
}

TEST_F(ServerPagesTest, TlsEmptyProfileWrittenOnceThenOnlyChanges) {
    auto page = Open<SUTLS::Page>();
    ASSERT_TRUE(page->StoreData());
    // The first store writes all three keys, two of them with length 0; after that an unedited
    // page leaves the file alone.
    std::map<std::string, Bytes8> expected = {
        {"TLSenable", Card({0})}, {"PrivateKey", {}}, {"CertChain", {}}};
    EXPECT_EQ(ReadSnapshot(profile)["$SYS"], expected);
    auto bytes = FileBytes(profile);
    page = Open<SUTLS::Page>();
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(FileBytes(profile), bytes);
}

// ------------------------------------------------------------------ DKIM

class DkimTest : public ServerPagesTest {
protected:
    // Lays out a mail root with one domain directory and points KVSINI at it, trailing slash
    // included. DOMAIN.INI itself is not created here; domainProfile is just the path where the
    // tests expect it.
    void SetUp() override {
        ServerPagesTest::SetUp();
        mailroot = server / "MailRoot";
        ASSERT_EQ(::mkdir(mailroot.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((mailroot + "/example.org").c_str(), 0700), 0);
        KVSINI::SetMailroot(mailroot + "/");
        domainProfile = mailroot + "/example.org/DOMAIN.INI";
    }
    std::string mailroot, domainProfile;
};

TEST_F(DkimTest, MasterDefaultsAndTheDnsNameForgentWrites) {
    // No DKIMSigning is stored, so the signing domain is taken from this key.
    Put("OriginalDomainName", Bytes("mail.example.net"));
    auto page = Open<DKIM::Page>();
    EXPECT_FALSE(page->Checked(DKIM::ID::SignEnable));
    EXPECT_FALSE(page->SigningShown());
    EXPECT_TRUE(page->Checked(DKIM::ID::SHA256));
    EXPECT_TRUE(page->Checked(DKIM::ID::HeaderRelaxed));  // DKIMsr absent: relaxed/relaxed
    EXPECT_TRUE(page->Checked(DKIM::ID::BodyRelaxed));
    EXPECT_EQ(page->Text(DKIM::ID::Signing), "mail.example.net");
    // The name is the selector, "_domainkey" and the signing domain, closed by a dot that marks it
    // as absolute in a DNS zone. It is built from what the fields show now, stored or not, as the
    // next edit proves.
    EXPECT_EQ(page->DnsName(), "default._domainkey.mail.example.net.");
    Type(*page, DKIM::ID::Selector, "sel2026");
    EXPECT_EQ(page->DnsName(), "sel2026._domainkey.mail.example.net.");
    Click(*page, DKIM::ID::SignEnable);
    // Header and body are separate choices held in one byte, DKIMsr: 2 stands for a relaxed
    // header, 1 for a relaxed body. Making the body simple turns 3 into 2, the value expected
    // below.
    Click(*page, DKIM::ID::BodySimple);
    EXPECT_FALSE(page->Checked(DKIM::ID::BodyRelaxed));
    Click(*page, DKIM::ID::CheckEnable);  // not offered: stays off
    EXPECT_FALSE(page->Checked(DKIM::ID::CheckEnable));
    ASSERT_TRUE(page->StoreData());
    auto sys = ReadSnapshot(profile)["$SYS"];
    std::map<std::string, Bytes8> expected = {{"OriginalDomainName", Bytes("mail.example.net")},
                                              {"DKIMCheckEnable", {0}},
                                              {"DKIMSignEnable", {1}},
                                              {"DKIMsha1", {0}},
                                              {"DKIMSigning", Bytes("mail.example.net")},
                                              {"DKIMSelector", Bytes("sel2026")},
                                              {"DKIMPrivKeyFile", Bytes("keys/priv.key")},
                                              {"DKIMHeaders", Bytes("From:To:Subject:Date:Message-ID")},
                                              {"DKIMsr", {2}}};
    EXPECT_EQ(sys, expected);
    auto bytes = FileBytes(profile);
    page = Open<DKIM::Page>();
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(FileBytes(profile), bytes);
}

// The whole set a domain page writes once anything changed on it.
std::map<std::string, Bytes8> DomainSet(const std::string& selector, const std::string& headers,
                                        std::uint8_t sign, std::uint8_t sr) {
    // The parameters are the values the domain tests vary; the rest are defaults, apart from the
    // signing domain, which is the domain's own name and not the master's.
    return {{"DKIMCheckEnable", {0}},
            {"DKIMSignEnable", {sign}},
            {"DKIMsha1", {0}},
            {"DKIMSigning", Bytes("example.org")},
            {"DKIMSelector", Bytes(selector)},
            {"DKIMPrivKeyFile", Bytes("keys/priv.key")},
            {"DKIMHeaders", Bytes(headers)},
            {"DKIMsr", {sr}}};
}

// The server takes a domain's DKIM keys from its own profile only once
// DKIMSignEnable is there, and then nothing from the master: a domain page
// writes nothing until something changes, then the whole set as shown.
TEST_F(DkimTest, ADomainPageInheritsThenWritesTheWholeSetAndCanGoBack) {
    Put("DKIMSignEnable", {1});
    Put("DKIMSelector", Bytes("master"));
    Put("DKIMsr", {0});
    // The domain is selected before the page is made. The page also has to read the master's
    // profile, and afterwards must leave KVSINI on the domain, or later writes would land in the
    // wrong file.
    KVSINI::SetDomain("example.org");
    auto page = Open<DKIM::Page>(std::string("example.org"));
    EXPECT_EQ(KVSINI::INIFilename(), domainProfile);  // left pointing at the domain
    EXPECT_TRUE(page->Checked(DKIM::ID::SignEnable));
    EXPECT_EQ(page->Text(DKIM::ID::Selector), "master");
    EXPECT_EQ(page->Text(DKIM::ID::Signing), "example.org");
    EXPECT_TRUE(page->Checked(DKIM::ID::HeaderSimple));
    EXPECT_EQ(page->DnsName(), "master._domainkey.example.org.");
    // Values shown by inheritance do not count as the domain's own.
    EXPECT_FALSE(page->HasOwnSettings());
    // Opened and stored without an edit: the domain still follows the master.
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(ReadSnapshot(domainProfile)["$SYS"], (std::map<std::string, Bytes8>{}));
    // One edited field is enough to write all eight keys. Signing on and DKIMsr 0 come from the
    // master and are fixed in the domain's profile from here on.
    Type(*page, DKIM::ID::Selector, "dom");
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(ReadSnapshot(domainProfile)["$SYS"], DomainSet("dom", "From:To:Subject:Date:Message-ID", 1, 0));
    EXPECT_TRUE(page->HasOwnSettings());
    // From now on the domain keeps what it shows; the master is untouched.
    ASSERT_TRUE(PutItem(profile, "$SYS", "DKIMsr", {3}));
    page = Open<DKIM::Page>(std::string("example.org"));
    EXPECT_EQ(page->Text(DKIM::ID::Selector), "dom");
    EXPECT_TRUE(page->Checked(DKIM::ID::HeaderSimple));
    EXPECT_EQ(GetItem(profile, "$SYS", "DKIMSelector"), Bytes("master"));
    // The way back: the domain's keys go, the page shows the master's values.
    ASSERT_TRUE(page->UseServerDefaults());
    EXPECT_EQ(ReadSnapshot(domainProfile)["$SYS"], (std::map<std::string, Bytes8>{}));
    EXPECT_EQ(page->Text(DKIM::ID::Selector), "master");
    EXPECT_TRUE(page->Checked(DKIM::ID::HeaderRelaxed));
    EXPECT_FALSE(page->HasOwnSettings());
    // The values just reloaded must not pass for edits; otherwise this store would give the domain
    // its own settings again.
    ASSERT_TRUE(page->StoreData());
    EXPECT_EQ(ReadSnapshot(domainProfile)["$SYS"], (std::map<std::string, Bytes8>{}));
}

TEST_F(DkimTest, ADomainPageMadeInsideItsNotebooksBracketStillWorks) {
    Put("DKIMSelector", Bytes("master"));
    KVSINI::SetDomain("example.org");
    // The domain's profile is already open when the page is made, so the page has to work inside
    // that bracket instead of opening a profile for itself.
    ASSERT_TRUE(KVSINI::OpenINIFile());
    auto page = Open<DKIM::Page>(std::string("example.org"));
    EXPECT_FALSE(page->ReadOnly());
    // Failing to reach the master here is an expected case and must not be recorded as a failure
    // to show the user.
    EXPECT_TRUE(RProfstore::TakeFailures().empty());
    Type(*page, DKIM::ID::Headers, "From:Subject");
    ASSERT_TRUE(page->StoreData());
    KVSINI::CloseINIFile();
    // Inside the bracket the master cannot be read: the built-in defaults stand.
    EXPECT_EQ(ReadSnapshot(domainProfile)["$SYS"], DomainSet("default", "From:Subject", 0, 3));
}

// ------------------------------------------------------------ local vs remote

void EditAndStore() {
    {
        RelayPage::Page relay(false);
        relay.LoadValues();
        relay.SetChecked(RID::Always, true);
        // Needed before the host is set. The seeded option 5 loads as the rules file option, so
        // without this call the text below would replace the rules file name.
        relay.Edited(RID::Always);
        relay.SetText(RID::Field, "relay.example.net");
        relay.SetChecked(RID::AuthSMTP, true);
        relay.Edited(RID::AuthSMTP);
        relay.SetText(RID::User, "u");
        relay.SetText(RID::Pass, " secret ");
        EXPECT_TRUE(relay.StoreData());
    }
    {
        // This page gets no Edited calls: the store reads the boxes and fields as they stand.
        BlackLists::Page black;
        black.LoadValues();
        black.SetChecked(BlackLists::ColumnOf(0).boxes[1], true);
        black.SetChecked(BlackLists::ColumnOf(1).boxes[0], true);
        // The sixth zone gets a name but no tick, so it is stored without a bit of its own and
        // DBLcheck stays 1.
        black.SetText(BlackLists::ColumnOf(1).fields[5], "six.example");
        EXPECT_TRUE(black.StoreData());
    }
    {
        SUTLS::Page tls;
        tls.LoadValues();
        tls.SetChecked(SUTLS::ID::MSA, true);
        // The chain is empty, so there is no entry to insert after and the index is -1.
        tls.Add("Certs/Server.PEM", -1);
        tls.SetText(SUTLS::ID::PrivateKey, "Keys/Priv.KEY");
        EXPECT_TRUE(tls.StoreData());
        DKIM::Page dkim;
        dkim.LoadValues();
        dkim.SetChecked(DKIM::ID::SignEnable, true);
        dkim.SetText(DKIM::ID::Signing, "example.org");
        EXPECT_TRUE(dkim.StoreData());
    }
    {
        Filter::Page filter;
        // Loading already moves the seeded FilterProg to the last stage; the store then adds the
        // first stage.
        filter.LoadValues();
        filter.SetText(Filter::ID::Fields[0], "conn.cmd");
        EXPECT_TRUE(filter.StoreData());
    }
}

TEST(ServerPagesRemote, SameEditsGiveTheSameProfileBytes) {
    TempDir local, remote, client;
    // Both profiles start with the same two older values, so the filter move and the out-of-range
    // relay option are also compared over the connection.
    for (const TempDir* d : {&local, &remote}) {
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "FilterProg", Bytes("old.cmd")));
        ASSERT_TRUE(PutItem(*d / "Kelvor.INI", "$SYS", "RelayOption", Card({5})));
    }
    EditLocallyAndRemotely(local.Path(), remote.Path(), client.Path(), EditAndStore);
    EXPECT_EQ(ReadSnapshot(local / "Kelvor.INI"), ReadSnapshot(remote / "Kelvor.INI"));
    // Equal snapshots would still allow a different layout; the byte comparison rules that out as
    // well.
    EXPECT_EQ(FileBytes(local / "Kelvor.INI"), FileBytes(remote / "Kelvor.INI"));
    // Two profiles left equally unedited would pass the comparisons above. These checks show that
    // the edits arrived, with the password's blanks intact.
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "AuthPass"), Bytes(" secret "));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "FilterProg4"), Bytes("old.cmd"));
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "DBLcheck"), Bytes8{1});
    EXPECT_EQ(GetItem(local / "Kelvor.INI", "$SYS", "CertChain"), StringList({"Certs/Server.PEM"}));
}

}  // namespace
