// kelvorconf as administrators run it: a real process on a real server
// directory. What it stores must be what the page itself stores for the
// same edit, and a refused value must leave the profile untouched.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DKIM.h"
#include "BlackLists.h"
#include "ChangeJournal.h"
#include "Filter.h"
#include "HostListPages.h"
#include "IMAPPage.h"
#include "KVSINI.h"
#include "ObjectNames.h"
#include "Remote.h"
#include "OptionP1.h"
#include "OptionP2.h"
#include "OptionP3.h"
#include "RelayPage.h"
#include "SULogging.h"
#include "SUPage1.h"
#include "SUTLS.h"
#include "Setup.h"
#include "SetupTestHelpers.h"
#include "StatsPage.h"
#include "ToolRun.h"
#include "UserPage.h"

using namespace SetupTest;

namespace {

using ToolRun::Result;

Result Tool(const std::vector<std::string>& args) { return ToolRun::Tool(args); }

// One edit of a page control, as the window layer makes it.
struct Act {
    enum What { Type, Click, ListAdd, ListClear } what;
    int id = 0;
    std::string text = {};
    bool on = true;
};

enum class P { Basic, Option1, Option2, Option3, Logging, IMAP, TLS, Filter, Blacklists, Stats, Relay, DKIM, Users, Hosts };

struct Case {
    std::string name, value, shown;
    P page;
    std::vector<Act> acts;
    HostListPages::Category hosts = HostListPages::Category::local;
};

Act Type(int id, std::string t) { return {Act::Type, id, std::move(t)}; }
Act Click(int id, bool on = true) { return {Act::Click, id, {}, on}; }
Act Add(std::string t) { return {Act::ListAdd, 0, std::move(t)}; }

void Drive(PageModel::Model& page, const std::vector<Act>& acts) {
    for (const Act& a : acts) {
        switch (a.what) {
            case Act::Type: page.SetText(a.id, a.text); page.Edited(a.id); break;
            case Act::Click: page.SetChecked(a.id, a.on); page.Edited(a.id); break;
            case Act::ListAdd: {
                auto& list = dynamic_cast<HostListPages::Page&>(page);
                int at = -1;
                ASSERT_EQ(list.Add(a.text, int(list.Entries().size()) - 1, at), "");
                break;
            }
            case Act::ListClear: break;
        }
    }
}

// The same edit through the page alone, with the basic page beside it as in
// Setup's notebook.
void EditWithPage(const Case& c) {
    SUPage1::Page basic;
    basic.LoadValues();
    if (c.page == P::Basic) {
        Drive(basic, c.acts);
        ASSERT_TRUE(basic.StoreData(false));
        return;
    }
    auto run = [&](auto& page) {
        page.LoadValues();
        Drive(page, c.acts);
        ASSERT_TRUE(page.StoreData());
        // The IMAP page's service values are the basic page's records,
        // which Setup stores with the basic page.
        if (c.page == P::IMAP) {
            ASSERT_TRUE(basic.StoreData(false));
        }
    };
    switch (c.page) {
        case P::Option1: { OptionP1::Page p; run(p); break; }
        case P::Option2: { OptionP2::Page p; run(p); break; }
        case P::Option3: { OptionP3::Page p; run(p); break; }
        case P::Logging: { SULogging::Page p; run(p); break; }
        case P::IMAP: { IMAPPage::Page p; run(p); break; }
        case P::TLS: { SUTLS::Page p; run(p); break; }
        case P::Filter: { Filter::Page p; run(p); break; }
        case P::Blacklists: { BlackLists::Page p; run(p); break; }
        case P::Stats: { StatsPage::Page p; run(p); break; }
        case P::Relay: { RelayPage::Page p(false); run(p); break; }
        case P::DKIM: { DKIM::Page p; run(p); break; }
        case P::Users: { UserPage::Page p; run(p); break; }
        case P::Hosts: { HostListPages::Page p(c.hosts, false); run(p); break; }
        case P::Basic: break;
    }
}

std::vector<Case> Cases() {
    namespace B = SUPage1::ID;
    namespace O1 = OptionP1::ID;
    namespace O2 = OptionP2::ID;
    namespace O3 = OptionP3::ID;
    namespace L = SULogging::ID;
    namespace T = SUTLS::ID;
    namespace R = RelayPage::ID;
    namespace D = DKIM::ID;
    using HostListPages::Category;
    std::vector<Case> c = {
        {"smtp.port", "2525", "2525", P::Basic, {Type(B::SMTPPort, "2525")}},
        {"smtp.timeout", "300", "300", P::Basic, {Type(B::SMTPTimeout, "300")}},
        {"smtp.maxusers", "40", "40", P::Basic, {Type(B::SMTPMaxUsers, "40")}},
        {"smtp.enabled", "yes", "yes", P::Basic, {Click(B::SMTPEnabled)}},
        {"pop.port", "1110", "1110", P::Basic, {Type(B::POP3Port, "1110")}},
        {"pop.timeout", "60", "60", P::Basic, {Type(B::POP3Timeout, "60")}},
        {"pop.maxusers", "3", "3", P::Basic, {Type(B::POP3MaxUsers, "3")}},
        {"pop.enabled", "off", "no", P::Basic, {Click(B::POP3Enabled, false)}},
        {"pops.port", "1995", "1995", P::Basic, {Type(B::POP3SPort, "1995")}},
        {"pops.enabled", "true", "yes", P::Basic, {Click(B::POP3SEnabled)}},
        {"submission.port", "2587", "2587", P::Basic, {Type(B::SubmissionPort, "2587")}},
        {"submission.timeout", "0", "0", P::Basic, {Type(B::SubmissionTimeout, "0")}},
        {"submission.maxusers", "65535", "65535", P::Basic, {Type(B::SubmissionMaxUsers, "65535")}},
        {"submission.enabled", "1", "yes", P::Basic, {Click(B::SubmissionEnabled)}},
        {"auth.badpassword.limit", "9", "9", P::Option1, {Click(O1::BadPasswordEnabled), Type(O1::BadPasswordLimit, "9")}},
        {"auth.popbeforesmtp.minutes", "15", "15", P::Option1, {Click(O1::POPbeforeSMTP), Type(O1::AuthTime, "15")}},
        {"auth.plain", "no", "no", P::Option1, {Click(O1::Plain, false)}},
        {"auth.login", "no", "no", P::Option1, {Click(O1::Login, false)}},
        {"auth.crammd5", "no", "no", P::Option1, {Click(O1::CramMD5, false)}},
        {"check.dns", "no", "no", P::Option1, {Click(O1::CheckNoDNS, false)}},
        {"check.rdns", "no", "no", P::Option1, {Click(O1::CheckNoRDNS, false)}},
        {"check.mailfrom", "no", "no", P::Option1, {Click(O1::MAILFROMcheck, false)}},
        {"check.spf", "yes", "yes", P::Option1, {Click(O1::SPFenabled)}},
        {"hostname.fixed", "yes", "yes", P::Option1, {Click(O1::UseFixedLocalName)}},
        {"hostname", "mx.example.org", "mx.example.org", P::Option1, {Type(O1::OurHostName, "mx.example.org")}},
        {"smtp.maxrecipients", "7", "7", P::Option2, {Type(O2::MaxRecipients, "7")}},
        {"smtp.outthreads", "100", "64", P::Option2, {Type(O2::OutputThreads, "100")}},
        {"retry.hours", "48", "48", P::Option2, {Type(O2::RetryHours, "48")}},
        {"online.option", "dialup", "dialup", P::Option2, {Click(O2::OnlineDialup)}},
        {"postmaster.check", "reject", "reject", P::Option2, {Click(O2::PMReject)}},
        {"pop.singlematch", "yes", "yes", P::Option2, {Click(O2::SingleMatch)}},
        {"bind.address", "[192.0.2.7]", "192.0.2.7", P::Option3,
         {Click(O3::BindSpecific), Type(O3::BindAddress, "[192.0.2.7]")}},
        {"bounce.bytes", "4096", "4096", P::Option3, {Click(O3::AttachOriginal, false), Type(O3::BounceBytes, "4096")}},
        {"message.maxsize", "1000000", "1000000", P::Option3, {Type(O3::MaxMessageSize, "1000000")}},
        {"log.smtp", "yes", "yes", P::Logging, {Click(L::LogSMTP)}},
        {"log.pop", "yes", "yes", P::Logging, {Click(L::LogPOP)}},
        {"log.outgoing", "yes", "yes", P::Logging, {Click(L::LogOutgoing)}},
        {"log.nopop", "yes", "yes", P::Logging, {Click(L::NoPOPinTL)}},
        {"log.initlists", "yes", "yes", P::Logging, {Click(L::LogInitLists)}},
        {"log.smtp.file", "smtp-in.log", "smtp-in.log", P::Logging, {Type(L::SMTPLogName, "smtp-in.log")}},
        {"log.pop.file", "pop.log", "pop.log", P::Logging, {Type(L::POPLogName, "pop.log")}},
        {"log.outgoing.file", "out.log", "out.log", P::Logging, {Type(L::OutgoingLogName, "out.log")}},
        {"log.trans.file", "trans.log", "trans.log", P::Logging, {Type(L::TransLogName, "trans.log")}},
        {"log.syslog.host", "192.0.2.1", "192.0.2.1", P::Logging, {Type(L::SyslogHost, "192.0.2.1")}},
        {"log.trans.disk", "yes", "yes", P::Logging, {Click(L::Disk)}},
        {"log.trans.screen", "no", "no", P::Logging, {Click(L::Screen, false)}},
        {"log.trans.pipe", "yes", "yes", P::Logging, {Click(L::Pipe)}},
        {"log.trans.syslog", "yes", "yes", P::Logging, {Click(L::Syslog)}},
        {"log.trans.detailed", "yes", "yes", P::Logging, {Click(L::Detailed)}},
        {"imap.log.disk", "yes", "yes", P::IMAP, {Click(IMAPPage::ID::Disk)}},
        {"imap.log.screen", "no", "no", P::IMAP, {Click(IMAPPage::ID::Screen, false)}},
        {"imap.log.file", "imap.log", "imap.log", P::IMAP, {Type(IMAPPage::ID::LogName, "imap.log")}},
        {"tls.pop", "yes", "yes", P::TLS, {Click(T::POP3)}},
        {"tls.smtp", "yes", "yes", P::TLS, {Click(T::SMTPin)}},
        {"tls.submission", "yes", "yes", P::TLS, {Click(T::MSA)}},
        {"tls.smtp.out", "yes", "yes", P::TLS, {Click(T::SMTPout)}},
        {"tls.keyfile", "keys/tls.key", "keys/tls.key", P::TLS, {Type(T::PrivateKey, "keys/tls.key")}},
        {"stats.enable", "yes", "yes", P::Stats, {Click(StatsPage::ID::Enable)}},
        {"relay.option", "always", "always", P::Relay, {Click(R::Always)}},
        {"relay.auth", "smtp", "smtp", P::Relay, {Click(R::AuthSMTP)}},
        {"relay.user", "relayuser", "relayuser", P::Relay, {Type(R::User, "relayuser")}},
        {"relay.password", "se cret", "se cret", P::Relay, {Type(R::Pass, "se cret")}},
        {"relay.pophost", "pop.example.net", "pop.example.net", P::Relay, {Type(R::POPHost, "pop.example.net")}},
        {"dkim.sign", "yes", "yes", P::DKIM, {Click(D::SignEnable)}},
        {"dkim.selector", "mail2026", "mail2026", P::DKIM, {Type(D::Selector, "mail2026")}},
        {"dkim.domain", "example.org", "example.org", P::DKIM, {Type(D::Signing, "example.org")}},
        {"dkim.keyfile", "keys/dkim.key", "keys/dkim.key", P::DKIM, {Type(D::KeyFile, "keys/dkim.key")}},
        {"dkim.headers", "From:To", "From:To", P::DKIM, {Type(D::Headers, "From:To")}},
        {"dkim.hash", "sha1", "sha1", P::DKIM, {Click(D::SHA1)}},
        {"dkim.canon.header", "simple", "simple", P::DKIM, {Click(D::HeaderSimple)}},
        {"dkim.canon.body", "simple", "simple", P::DKIM, {Click(D::BodySimple)}},
        {"users.imap.default", "no", "no", P::Users, {Click(UserPage::ID::IMAPForNewUsers, false)}},
        {"users.smtpauth.all", "no", "no", P::Users, {Click(UserPage::ID::SMTPAuthAllUsers, false)}},
        {"imap.port", "1143", "1143", P::IMAP, {Type(IMAPPage::ID::Port, "1143")}},
        {"imap.timeout", "30", "30", P::IMAP, {Type(IMAPPage::ID::Timeout, "30")}},
        {"imap.maxusers", "5", "5", P::IMAP, {Type(IMAPPage::ID::MaxUsers, "5")}},
        {"imap.enabled", "yes", "yes", P::IMAP, {Click(IMAPPage::ID::Enabled)}},
        {"language", "de", "de", P::Basic, {Type(B::Language, "de")}},
        // Relative to the server directory; the (empty) tree moves there.
        {"mailroot", "NewRoot", "NewRoot/", P::Basic, {Type(B::MailRoot, "NewRoot")}},
        {"relay.host", "relay.example.net", "relay.example.net", P::Relay, {Type(R::Field, "relay.example.net")}},
        // The field shows the rules file only while the rules are chosen.
        {"relay.rules", "rules.txt", "rules.txt", P::Relay,
         {Click(R::Never, false), Click(R::UseRules), Type(R::Field, "rules.txt"), Click(R::UseRules, false),
          Click(R::Never)}},
        {"relay.everything", "yes", "yes", P::Relay, {Click(R::Everything)}},
        {"hosts.local.strict", "yes", "yes", P::Hosts, {Click(HostListPages::ID::StrictChecking)}, Category::local},
        {"hosts.chunking.maxsize", "512", "512", P::Hosts, {Type(HostListPages::ID::MaxChunkSize, "512")},
         Category::chunking},
    };
    const std::pair<const char*, Category> lists[] = {
        {"local", Category::local},         {"chunking", Category::chunking}, {"notls", Category::notls},
        {"whitelist", Category::whitelisted}, {"trusted", Category::mayrelay}, {"gatefor", Category::relaydest},
        {"banned", Category::banned}};
    for (const auto& [n, cat] : lists)
        c.push_back({std::string("hosts.") + n, "mail.example.org,[10.1.0.0/16]", "mail.example.org,[10.1.0.0/16]",
                     P::Hosts, {Add("mail.example.org"), Add("[10.1.0.0/16]")}, cat});
    for (int i = 0; i < 5; ++i)
        c.push_back({"filter." + std::to_string(i + 1), "/usr/bin/filter" + std::to_string(i), "/usr/bin/filter" + std::to_string(i),
                     P::Filter, {Type(Filter::ID::Fields[std::size_t(i)], "/usr/bin/filter" + std::to_string(i))}});
    for (int col = 0; col < BlackLists::Columns; ++col)
        for (int i = 0; i < 8; ++i) {
            const std::string zone = "zone" + std::to_string(i) + ".example";
            c.push_back({std::string("blacklist.") + (col == 0 ? "address." : "domain.") + std::to_string(i + 1), zone,
                         zone, P::Blacklists, {Type(BlackLists::ColumnOf(col).fields[std::size_t(i)], zone)}});
            c.push_back({std::string("blacklist.") + (col == 0 ? "address." : "domain.") + std::to_string(i + 1) +
                             ".enabled",
                         // A slot is on only with a zone in it (here its default, if any).
                         "yes", *BlackLists::ColumnOf(col).defaults[std::size_t(i)] != 0 ? "yes" : "no",
                         P::Blacklists, {Click(BlackLists::ColumnOf(col).boxes[std::size_t(i)])}});
        }
    return c;
}

std::vector<std::string> NamesOf(const std::string& listing) {
    std::vector<std::string> names;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) names.push_back(line.substr(0, line.find(" = ")));
    return names;
}

void Empty(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
}

class KelvorconfTest : public ::testing::Test {
protected:
    void SetUp() override { ResetModules(); }
    void TearDown() override { ResetModules(); }
    TempDir server;
    std::string Profile() const { return server / "Kelvor.INI"; }
};

TEST_F(KelvorconfTest, EverySettingRoundTripsAndStoresTheBytesThePageStores) {
    const Result defaults = Tool({"--dir", server.Path(), "-d"});
    ASSERT_EQ(defaults.rc, 0) << defaults.err;
    const std::vector<Case> cases = Cases();
    std::set<std::string> tested;
    for (const Case& c : cases) tested.insert(c.name);
    // A setting without a case here is a setting nobody checked.
    for (const std::string& n : NamesOf(defaults.out)) EXPECT_TRUE(tested.count(n)) << "no case for " << n;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Empty(server.Path());
        const Result set = Tool({"--dir", server.Path(), "-e", c.name + "=" + c.value});
        ASSERT_EQ(set.rc, 0) << set.err;
        const Result show = Tool({"--dir", server.Path(), c.name});
        EXPECT_EQ(show.rc, 0) << show.err;
        EXPECT_EQ(show.out, c.name + " = " + c.shown + "\n");
        const std::vector<std::uint8_t> byTool = FileBytes(Profile());
        const Snapshot itemsByTool = ReadSnapshot(Profile());
        EXPECT_FALSE(byTool.empty());

        Empty(server.Path());
        ResetModules();
        {
            ChDir cd(server.Path());
            KVSINI::SetTNIMode(false);
            EditWithPage(c);
            KVSINI::Reset();
        }
        // The items first, for a readable difference; then the bytes.
        EXPECT_EQ(itemsByTool, ReadSnapshot(Profile()));
        EXPECT_EQ(byTool, FileBytes(Profile())) << "the page stores other bytes";
        if (c.value != c.shown || c.name == "relay.password") continue;
        // Not the default any more: -n names it.
        const Result changed = Tool({"--dir", server.Path(), "-n"});
        EXPECT_NE(changed.out.find(c.name + " = "), std::string::npos) << changed.out;
    }
}

TEST_F(KelvorconfTest, ARefusedValueChangesNothingAndSaysWhy) {
    // The logging page records LogInitLists when it loads; this profile has
    // none, so a refusal that read that page would show.
    ASSERT_EQ(Tool({"--dir", server.Path(), "-e", "hosts.banned=spam.example", "smtp.port=2500"}).rc, 0);
    ASSERT_FALSE(GetItem(Profile(), "$SYS", "LogInitLists"));
    const std::string tooLong(600, 'a');
    struct Refusal {
        std::vector<std::string> assignments;
        std::string says;
    } refusals[] = {
        {{"smtp.port=65536"}, "65536"},
        {{"smtp.port=twenty"}, "twenty"},
        {{"retry.hours=0"}, "retry.hours"},
        {{"smtp.maxrecipients=70000"}, "70000"},
        {{"bind.address=192.0.2"}, "192.0.2"},
        {{"bind.address=300.1.1.1"}, "300.1.1.1"},
        {{"hosts.banned+=10.0.0.0/33"}, "10.0.0.0/33"},
        {{"hosts.trusted=ok.example,10.0.0.0/40"}, "10.0.0.0/40"},
        {{"hosts.local+=" + tooLong}, "hosts.local"},
        {{"hosts.banned-=not.there.example"}, "not in the list"},
        {{"log.smtp.file=" + tooLong}, "too long"},
        {{"hostname=" + std::string(256, 'h')}, "too long"},
        {{"no.such.setting=1"}, "unknown setting no.such.setting"},
        {{"relay.option=sometimes"}, "no such choice"},
        {{"relay.option=4"}, "no such choice"},
        {{"smtp.enabled=maybe"}, "not yes or no"},
        {{"smtp.port+=1"}, "only host lists"},
        {{"smtp.port"}, "NAME=VALUE"},
        {{"mailroot="}, "may not be empty"},
        {{"mailroot=" + server / "MailRoot/inner"}, "inside"},
        {{"language=" + std::string(33, 'l')}, "too long"},
        {{"imap.port=65536"}, "65536"},
        {{"blacklist.domain.3.enabled=perhaps"}, "not yes or no"},
        // Valid assignments beside a refused one are not made either, those
        // the basic page would write at once included.
        {{"smtp.port=2525", "retry.hours=0"}, "retry.hours"},
        {{"smtp.maxusers=20", "pop.enabled=no", "smtp.port=x"}, "\"x\""},
        {{"hosts.banned=ok.example", "relay.option=9"}, "no such choice"},
        {{"log.smtp=yes", "log.smtp.file=" + tooLong}, "too long"},
        {{"log.smtp=yes", "log.trans.file=trans.log", "smtp.port=99999"}, "99999"},
    };
    const std::vector<std::uint8_t> before = FileBytes(Profile());
    ASSERT_FALSE(before.empty());
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.assignments.front());
        std::vector<std::string> args = {"--dir", server.Path(), "-e"};
        args.insert(args.end(), r.assignments.begin(), r.assignments.end());
        const Result res = Tool(args);
        EXPECT_EQ(res.rc, 2);
        EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(FileBytes(Profile()), before);
    }
    // Every refusal is said, not only the first.
    const Result several = Tool({"--dir", server.Path(), "-e", "smtp.port=99999", "hosts.local+=1.2.3.4/40", "relay.option=x"});
    EXPECT_EQ(several.rc, 2);
    for (const char* said : {"99999", "1.2.3.4/40", "no such choice"})
        EXPECT_NE(several.err.find(said), std::string::npos) << several.err;
    EXPECT_EQ(FileBytes(Profile()), before);
    // Showing settings writes nothing either.
    EXPECT_EQ(Tool({"--dir", server.Path(), "smtp.port", "hosts.banned"}).out,
              "smtp.port = 2500\nhosts.banned = spam.example\n");
    EXPECT_EQ(FileBytes(Profile()), before);
}

TEST_F(KelvorconfTest, HostListsTakeEntriesOneByOneInThePagesForm) {
    struct Step {
        std::string assignment, shown;
    } steps[] = {
        {"hosts.banned=a.example,b.example", "a.example,b.example"},
        {"hosts.banned+=C.Example", "a.example,b.example,C.Example"},
        {"hosts.banned-=a.example", "b.example,C.Example"},
        {"hosts.banned-=c.example", "b.example"},
        {"hosts.banned=", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.assignment);
        const Result r = Tool({"--dir", server.Path(), "-e", s.assignment});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(Tool({"--dir", server.Path(), "hosts.banned"}).out, "hosts.banned = " + s.shown + "\n");
    }
}

TEST_F(KelvorconfTest, ListingsForPeopleAndForScripts) {
    ASSERT_EQ(Tool({"--dir", server.Path(), "-e", "smtp.port=2525", "hosts.banned=x.example,[192.0.2.0/24]",
                   "relay.password=pw"}).rc,
              0);
    EXPECT_EQ(Tool({"--dir", server.Path(), "--json", "smtp.port", "smtp.enabled", "hosts.banned", "relay.option"}).out,
              "{\n  \"smtp.port\": 2525,\n  \"smtp.enabled\": false,\n"
              "  \"hosts.banned\": [\"x.example\", \"[192.0.2.0/24]\"],\n  \"relay.option\": \"never\"\n}\n");
    EXPECT_EQ(Tool({"--dir", server.Path(), "-d", "smtp.port", "pop.timeout"}).out,
              "smtp.port = 25\npop.timeout = 120\n");
    // A password is shown when named, never in the whole listing.
    EXPECT_EQ(Tool({"--dir", server.Path(), "relay.password"}).out, "relay.password = pw\n");
    const Result all = Tool({"--dir", server.Path()});
    EXPECT_NE(all.out.find("relay.password = ********\n"), std::string::npos);
    EXPECT_EQ(all.out.find("= pw\n"), std::string::npos);
    const Result changed = Tool({"--dir", server.Path(), "-n"});
    EXPECT_NE(changed.out.find("smtp.port = 2525\n"), std::string::npos);
    EXPECT_EQ(changed.out.find("pop.port"), std::string::npos);
}

TEST_F(KelvorconfTest, UsageAndOperationalFailuresHaveTheirOwnStatus) {
    struct Row {
        std::vector<std::string> args;
        int rc;
    } rows[] = {
        {{"-e"}, 2},
        {{"-n", "-d"}, 2},
        {{"-e", "-n", "smtp.port=1"}, 2},
        {{"--frobnicate"}, 2},
        {{"--dir"}, 2},
        {{"no.such.name"}, 2},
        {{"--help"}, 0},
        {{"--version"}, 0},
        {{"--dir", server / "missing"}, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.args.front());
        EXPECT_EQ(Tool(r.args).rc, r.rc);
    }
    // A directory without a profile gets none from a listing; the defaults
    // need no profile at all.
    const Result none = Tool({"--dir", server.Path()});
    EXPECT_EQ(none.rc, 1);
    EXPECT_NE(none.err.find("no server profile"), std::string::npos) << none.err;
    EXPECT_EQ(Tool({"--dir", server.Path(), "-d", "smtp.port"}).out, "smtp.port = 25\n");
    EXPECT_TRUE(std::filesystem::is_empty(server.Path()));
    EXPECT_EQ(Tool({"--dir", server.Path(), "-e", "smtp.port=2525", "pop.port=70000"}).rc, 2);
    EXPECT_TRUE(std::filesystem::is_empty(server.Path()));
    // A damaged profile is neither listed as defaults nor written.
    WriteFile(Profile(), "this is no profile\n");
    const std::vector<std::uint8_t> before = FileBytes(Profile());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dir", server.Path()}, {"--dir", server.Path(), "-e", "smtp.port=2525"}}) {
        const Result r = Tool(args);
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err, "");
        EXPECT_EQ(FileBytes(Profile()), before);
    }
}

TEST_F(KelvorconfTest, AChangeTellsTheRunningServerAndARefusalDoesNot) {
    const std::string name = platform::PosixObjectName(Setup::UpdatedEventName);
    // A server's semaphore is borrowed and left as found; one made here goes.
    sem_t* sem = ::sem_open(name.c_str(), 0);
    const bool made = sem == SEM_FAILED;
    if (made) sem = ::sem_open(name.c_str(), O_CREAT, 0600, 0);
    ASSERT_NE(sem, SEM_FAILED);
    auto value = [&] {
        int v = -1;
        ::sem_getvalue(sem, &v);
        return v;
    };
    const int initial = value();
    ASSERT_EQ(Tool({"--dir", server.Path(), "-e", "pop.port=1110"}).rc, 0);
    const int start = value();
    EXPECT_EQ(Tool({"--dir", server.Path(), "-e", "retry.hours=0"}).rc, 2);
    EXPECT_EQ(Tool({"--dir", server.Path(), "smtp.port"}).rc, 0);
    EXPECT_EQ(value(), start);
    EXPECT_EQ(Tool({"--dir", server.Path(), "-e", "retry.hours=12"}).rc, 0);
    EXPECT_EQ(value(), start + 1);
    while (value() > initial && ::sem_trywait(sem) == 0) {
    }
    ::sem_close(sem);
    if (made) ::sem_unlink(name.c_str());
}

TEST_F(KelvorconfTest, ARemoteProfileIsReadAndWrittenThroughTheProfileServer) {
    TempDir client;
    ASSERT_EQ(Tool({"--dir", server.Path(), "-e", "pop.port=1110"}).rc, 0);
    StandIn standin(server.Path(), "pw-for-kelvorconf");
    ASSERT_TRUE(standin.Running());
    {
        // Setup's own profile in the client's directory keeps the password.
        ChDir cd(client.Path());
        ASSERT_TRUE(ConnectRemote(standin.Port(), "pw-for-kelvorconf", server.Path()));
        Remote::Disconnect();
        ResetModules();
    }
    const std::string remote = "127.0.0.1:" + std::to_string(standin.Port());
    const Result set = Tool({"--dir", client.Path(), "--remote", remote, "-e", "smtp.port=2525", "hosts.banned+=x.example"});
    ASSERT_EQ(set.rc, 0) << set.err;
    EXPECT_EQ(set.out, "smtp.port = 2525\nhosts.banned = x.example\n");
    EXPECT_EQ(Tool({"--dir", server.Path(), "smtp.port", "pop.port", "hosts.banned"}).out,
              "smtp.port = 2525\npop.port = 1110\nhosts.banned = x.example\n");
    EXPECT_EQ(Tool({"--dir", client.Path(), "--remote", remote, "--json", "smtp.port"}).out,
              "{\n  \"smtp.port\": 2525\n}\n");

    const std::vector<std::uint8_t> before = FileBytes(Profile());
    const Result refused = Tool({"--dir", client.Path(), "--remote", remote, "-e", "smtp.port=2526", "pop.port=70000"});
    EXPECT_EQ(refused.rc, 2);
    EXPECT_NE(refused.err.find("70000"), std::string::npos) << refused.err;
    EXPECT_EQ(FileBytes(Profile()), before);

    // Another server: no password stored for it, and no terminal to ask on.
    const Result other = Tool({"--dir", client.Path(), "--remote", "127.0.0.1:1", "smtp.port"});
    EXPECT_EQ(other.rc, 1);
    EXPECT_NE(other.err.find("no password stored"), std::string::npos) << other.err;
    EXPECT_EQ(Tool({"--dir", client.Path(), "--remote", "nohostport", "smtp.port"}).rc, 2);
}

TEST_F(KelvorconfTest, AnInterruptedChangeIsSettledBeforeAnEdit) {
    ASSERT_EQ(Tool({"--dir", server.Path(), "-e", "pop.port=1110"}).rc, 0);
    // A mail-root move recorded but never carried out, as a Setup killed
    // at its first step leaves it.
    const std::string from = server / "MailRoot", to = server / "NewRoot";
    WriteFile(from + "/keep.txt", "mail\n");
    {
        ChDir cd(server.Path());
        KVSINI::SetTNIMode(false);
        ChangeJournal::Record rec;
        rec.kind = ChangeJournal::Kind::MailRoot;
        rec.mailRoot = from;
        rec.a = from;
        rec.b = to;
        ASSERT_TRUE(ChangeJournal::Write(rec));
        ResetModules();
    }
    // A listing reads; it settles nothing.
    EXPECT_EQ(Tool({"--dir", server.Path(), "pop.port"}).rc, 0);
    ASSERT_TRUE(GetItem(Profile(), "$SYS", "ChangeJournal"));
    const Result r = Tool({"--dir", server.Path(), "-e", "smtp.port=2525"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err, "");  // says what was settled
    EXPECT_FALSE(GetItem(Profile(), "$SYS", "ChangeJournal"));
    // Wherever the change ended, the mail is in one place, and the edit made.
    EXPECT_NE(Exists(from + "/keep.txt"), Exists(to + "/keep.txt"));
    EXPECT_EQ(Tool({"--dir", server.Path(), "smtp.port"}).out, "smtp.port = 2525\n");
}

}  // namespace
