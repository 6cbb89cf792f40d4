// The names of the settings and their reading and writing through the pages.
#include "Settings.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "HostLists.h"
#include "KVSINI.h"
#include "RProfstore.h"
#include "SUDomains.h"
#include "Misc.h"

namespace Settings {

namespace {

using PageModel::Kind;

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF, which bytes above 0x7F become where char is signed.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host list pages have consecutive ids from HostsFirst, so HostPage(1) is the chunking list.
// The same index picks the entry of AllCategories, of listNames and of Notebook's hosts_, so their
// orders must agree.
PageId HostPage(int i) { return static_cast<PageId>(static_cast<int>(PageId::HostsFirst) + i); }

// A name for a key of a page's table: the key, and for a Bits key the box
// (`part`); words name the buttons of a Choice.
struct Named {
    std::string name;
    PageId page;
    std::string key;
    // An index into the key's ids and bits, needed when the key is of kind Bits; -1 for the other
    // kinds, where FromKey does not look at it.
    int part = -1;
    // May be shorter than the number of buttons or empty: FromKey fills the gaps with the button's
    // index.
    std::vector<std::string> words = {};
};

// Each row ties a public name to a key in a page's own table. All compares the key exactly, case
// included, and drops a row that matches nothing; the page's key then turns up under its prefix
// name instead, so a misspelt key here changes the name users must type.
std::vector<Named> NamedKeys() {
    using P = PageId;
    std::vector<Named> n = {
        {"smtp.maxrecipients", P::Option2, "MaxRecipientsPerItem"},
        {"smtp.outthreads", P::Option2, "OutputThreads"},
        {"retry.hours", P::Option2, "RetryHours"},
        {"online.option", P::Option2, "OnlineOption", -1, {"online", "dialup", "always"}},
        {"postmaster.check", P::Option2, "pmchecklevel", -1, {"off", "copy", "reject"}},
        {"pop.singlematch", P::Option2, "SingleMatch"},
        {"auth.badpassword.limit", P::Option1, "BadPasswordLimit"},
        {"auth.popbeforesmtp.minutes", P::Option1, "AuthTime"},
        {"auth.plain", P::Option1, "AuthMethods", 0},
        {"auth.login", P::Option1, "AuthMethods", 1},
        {"auth.crammd5", P::Option1, "AuthMethods", 2},
        {"check.dns", P::Option1, "CheckNoDNS"},
        {"check.rdns", P::Option1, "CheckNoRDNS"},
        {"check.mailfrom", P::Option1, "MAILFROMcheck"},
        {"check.spf", P::Option1, "SPFenabled"},
        {"hostname.fixed", P::Option1, "UseFixedLocalName"},
        {"hostname", P::Option1, "OurHostName"},
        {"log.smtp", P::Logging, "LogSMTPItems"},
        {"log.pop", P::Logging, "LogPOPusers"},
        {"log.outgoing", P::Logging, "LogOutgoing"},
        {"log.nopop", P::Logging, "NoPOPinTL"},
        {"log.initlists", P::Logging, "LogInitLists"},
        {"log.smtp.file", P::Logging, "SMTPLogName"},
        {"log.pop.file", P::Logging, "PopLogName"},
        {"log.outgoing.file", P::Logging, "OutgoingLogFile"},
        {"log.trans.file", P::Logging, "TransLogName"},
        {"log.syslog.host", P::Logging, "SyslogHost"},
        {"log.trans.disk", P::Logging, "TransLevel", 0},
        {"log.trans.screen", P::Logging, "TransLevel", 1},
        {"log.trans.pipe", P::Logging, "TransLevel", 2},
        {"log.trans.syslog", P::Logging, "TransLevel", 3},
        {"log.trans.detailed", P::Logging, "TransLevel", 4},
        {"imap.log.disk", P::IMAP, "IMAPTransLevel", 0},
        {"imap.log.screen", P::IMAP, "IMAPTransLevel", 1},
        {"imap.log.file", P::IMAP, "IMAPLogFileName"},
        {"tls.pop", P::TLS, "TLSenable", 0},
        {"tls.smtp", P::TLS, "TLSenable", 1},
        {"tls.submission", P::TLS, "TLSenable", 2},
        {"tls.smtp.out", P::TLS, "TLSenable", 3},
        {"tls.keyfile", P::TLS, "PrivateKey"},
        {"stats.enable", P::Stats, "statsenable"},
        {"relay.option", P::Relay, "RelayOption", -1, {"never", "backup", "always", "rules"}},
        {"relay.auth", P::Relay, "AuthOption", -1, {"none", "smtp", "pop"}},
        {"relay.user", P::Relay, "AuthUser"},
        {"relay.password", P::Relay, "AuthPass"},
        {"relay.pophost", P::Relay, "AuthPOPhost"},
        {"hosts.chunking.maxsize", HostPage(1), "maxchunksize"},
    };
    // The names count from 1 but the keys from 0, so filter.1 is FilterProg0 and filter.5 is
    // FilterProg4.
    for (int i = 0; i < 5; ++i)
        n.push_back({"filter." + std::to_string(i + 1), P::Filter, "FilterProg" + std::to_string(i)});
    // Here name and key both count from 1: blacklist.address.1 is the zone prefix of column 0
    // followed by 1. PageLogic adds the matching ".enabled" names, so the two loops must keep the
    // same column words and range.
    for (int col = 0; col < BlackLists::Columns; ++col) {
        const std::string kind = col == 0 ? "address" : "domain";
        for (int i = 0; i < 8; ++i)
            n.push_back({"blacklist." + kind + "." + std::to_string(i + 1), P::Blacklists,
                         BlackLists::ColumnOf(col).zonePrefix + std::to_string(i + 1)});
    }
    return n;
}

// Indexed by the number of the PageId in the last pass of All, so the order must follow the enum.
// A new page needs its entry here: one left out would be a null pointer, which All would turn into
// a std::string.
const char* const PagePrefix[PageCount] = {"basic",  "option1", "option2", "option3", "log",
                                           "imap",   "tls",     "filter",  "blacklist", "stats",
                                           "relay",  "dkim",    "users",   "hosts.local", "hosts.chunking",
                                           "hosts.notls", "hosts.whitelist", "hosts.trusted",
                                           "hosts.gatefor", "hosts.banned"};

std::string YesNo(bool on) { return on ? "yes" : "no"; }

// Turns a key of a page's table into the Control that Value and Apply work on. A Bits key yields
// one Flag for the box named by `part`, so such a key is split over several settings; `part` must
// then be a valid index into both ids and bits.
Control FromKey(const PageModel::Key& k, int part, const std::vector<std::string>& words) {
    Control c;
    switch (k.kind) {
        case Kind::Flag:
            c.form = Form::Flag;
            c.id = k.id;
            c.dflt = YesNo(k.dflt != 0);
            break;
        case Kind::Number:
            c.form = Form::Number;
            c.id = k.id;
            c.offBox = k.offBox;
            c.dflt = std::to_string(k.dflt);
            break;
        case Kind::Text:
            c.form = Form::Text;
            c.id = k.id;
            c.capacity = k.capacity;
            c.dflt = std::string(k.text);
            break;
        case Kind::Choice:
            c.form = Form::Choice;
            c.ids = k.ids;
            c.words = words;
            // Makes words and buttons match one to one, which Value and Apply rely on when they
            // index one by the other. Four buttons with no words get "0" to "3"; words beyond the
            // last button are cut off.
            c.words.resize(k.ids.size());
            for (std::size_t i = 0; i < c.words.size(); ++i)
                if (c.words[i].empty()) c.words[i] = std::to_string(i);
            // A default past the last button is clamped to the last word: with three words, a
            // default of 7 gives the third. The key must have at least one button, since there
            // would be no word to pick.
            c.dflt = c.words[std::min<std::size_t>(k.dflt, c.words.size() - 1)];
            break;
        case Kind::Bits:
            c.form = Form::Flag;
            c.id = k.ids[static_cast<std::size_t>(part)];
            // The default of the whole key is a mask, and each box takes its own bit from it: with
            // bits 1, 2 and 4 and a default of 5, parts 0 and 2 are "yes" and part 1 is "no".
            c.dflt = YesNo((k.dflt & k.bits[static_cast<std::size_t>(part)]) != 0);
            break;
    }
    return c;
}

// The controls that are page logic rather than table keys.
std::vector<Setting> PageLogic() {
    using P = PageId;
    namespace B = SUPage1::ID;
    auto number = [](int id, std::uint32_t dflt) {
        return Control{.form = Form::Number, .id = id, .dflt = std::to_string(dflt)};
    };
    auto flag = [](int id, bool dflt) { return Control{.form = Form::Flag, .id = id, .dflt = YesNo(dflt)}; };
    const auto& port = SUPage1::DefaultPorts;
    const auto& timeout = SUPage1::DefaultTimeouts;
    const auto& users = SUPage1::DefaultMaxUsers;
    // Several rows share a key, such as ServerPort or DKIMsr, so the name and not the key tells
    // settings apart. In DefaultSR bit 2 is the header's canonicalization and bit 1 the body's.
    // The id of a Relay control is no control's id but a selector: 0 for the host, 1 for the rules
    // file. All does not count these rows as covered, so a key that a page also has in its own
    // table would be listed twice.
    std::vector<Setting> s = {
        {"smtp.port", P::Basic, number(B::SMTPPort, port[SUPage1::SMTP]), "ServerPort"},
        {"smtp.timeout", P::Basic, number(B::SMTPTimeout, timeout[SUPage1::SMTP]), "TimeOut"},
        {"smtp.maxusers", P::Basic, number(B::SMTPMaxUsers, users[SUPage1::SMTP]), "MaxUsers"},
        {"smtp.enabled", P::Basic, flag(B::SMTPEnabled, false), "Enable"},
        {"pop.port", P::Basic, number(B::POP3Port, port[SUPage1::POP3]), "ServerPort"},
        {"pop.timeout", P::Basic, number(B::POP3Timeout, timeout[SUPage1::POP3]), "TimeOut"},
        {"pop.maxusers", P::Basic, number(B::POP3MaxUsers, users[SUPage1::POP3]), "MaxUsers"},
        {"pop.enabled", P::Basic, flag(B::POP3Enabled, true), "Enable"},
        {"pops.port", P::Basic, number(B::POP3SPort, port[SUPage1::POP3S]), "ServerPort"},
        {"pops.enabled", P::Basic, flag(B::POP3SEnabled, false), "Enable"},
        {"submission.port", P::Basic, number(B::SubmissionPort, port[SUPage1::Submission]), "ServerPort"},
        {"submission.timeout", P::Basic, number(B::SubmissionTimeout, timeout[SUPage1::Submission]), "TimeOut"},
        {"submission.maxusers", P::Basic, number(B::SubmissionMaxUsers, users[SUPage1::Submission]), "MaxUsers"},
        {"submission.enabled", P::Basic, flag(B::SubmissionEnabled, false), "Enable"},
        {"bind.address", P::Option3, Control{.form = Form::Bind, .dflt = "all"}, "BindAddr"},
        {"bounce.bytes", P::Option3, Control{.form = Form::Bounce, .dflt = "0"}, "BounceBytes"},
        {"message.maxsize", P::Option3, number(OptionP3::ID::MaxMessageSize, OptionP3::NoSizeLimit),
         "MaxMessageSize"},
        {"dkim.sign", P::DKIM, flag(DKIM::ID::SignEnable, false), "DKIMSignEnable"},
        {"dkim.selector", P::DKIM, Control{.form = Form::Text, .id = DKIM::ID::Selector, .dflt = DKIM::DefaultSelector},
         "DKIMSelector"},
        {"dkim.domain", P::DKIM, Control{.form = Form::Text, .id = DKIM::ID::Signing}, "DKIMSigning"},
        {"dkim.keyfile", P::DKIM, Control{.form = Form::Text, .id = DKIM::ID::KeyFile, .dflt = DKIM::DefaultKeyFile},
         "DKIMPrivKeyFile"},
        {"dkim.headers", P::DKIM, Control{.form = Form::Text, .id = DKIM::ID::Headers, .dflt = DKIM::DefaultHeaders},
         "DKIMHeaders"},
        {"dkim.hash", P::DKIM,
         Control{.form = Form::Choice, .ids = {DKIM::ID::SHA256, DKIM::ID::SHA1}, .words = {"sha256", "sha1"},
                 .dflt = "sha256"},
         "DKIMsha1"},
        {"dkim.canon.header", P::DKIM,
         Control{.form = Form::Choice, .ids = {DKIM::ID::HeaderSimple, DKIM::ID::HeaderRelaxed},
                 .words = {"simple", "relaxed"}, .dflt = (DKIM::DefaultSR & 2) ? "relaxed" : "simple"},
         "DKIMsr"},
        {"dkim.canon.body", P::DKIM,
         Control{.form = Form::Choice, .ids = {DKIM::ID::BodySimple, DKIM::ID::BodyRelaxed},
                 .words = {"simple", "relaxed"}, .dflt = (DKIM::DefaultSR & 1) ? "relaxed" : "simple"},
         "DKIMsr"},
        {"hosts.local.strict", HostPage(0), flag(HostListPages::ID::StrictChecking, false),
         HostListPages::StrictKey},
        {"users.imap.default", P::Users, flag(UserPage::ID::IMAPForNewUsers, true), "IMAPForNewUsers"},
        {"users.smtpauth.all", P::Users, flag(UserPage::ID::SMTPAuthAllUsers, true), "SMTPAuthAllUsers"},
        {"imap.port", P::IMAP, number(IMAPPage::ID::Port, port[SUPage1::IMAP]), "ServerPort"},
        {"imap.timeout", P::IMAP, number(IMAPPage::ID::Timeout, timeout[SUPage1::IMAP]), "TimeOut"},
        {"imap.maxusers", P::IMAP, number(IMAPPage::ID::MaxUsers, users[SUPage1::IMAP]), "MaxUsers"},
        {"imap.enabled", P::IMAP, flag(IMAPPage::ID::Enabled, false), "Enable"},
        {"language", P::Basic, Control{.form = Form::Text, .id = B::Language, .capacity = 32, .dflt = "en"},
         "Language"},
        {"mailroot", P::Basic, Control{.form = Form::MailRoot, .id = B::MailRoot, .capacity = 511}, "MailRoot"},
        {"relay.host", P::Relay, Control{.form = Form::Relay, .id = 0, .capacity = 511}, "ForwardRelay"},
        {"relay.rules", P::Relay,
         Control{.form = Form::Relay, .id = 1, .capacity = 511, .dflt = RelayPage::DefaultRulesFile},
         "RelayRulesFileName"},
        {"relay.everything", P::Relay, Control{.form = Form::Guarded, .id = RelayPage::ID::Everything, .dflt = "no"},
         "RelayEverything"},
    };
    // One on/off setting for each zone that NamedKeys names, so blacklist.domain.3.enabled goes
    // with blacklist.domain.3. The boxes count from 0, hence the i + 1 in the name.
    for (int col = 0; col < BlackLists::Columns; ++col)
        for (int i = 0; i < 8; ++i)
            s.push_back({std::string("blacklist.") + (col == 0 ? "address." : "domain.") + std::to_string(i + 1) +
                             ".enabled",
                         P::Blacklists, flag(BlackLists::ColumnOf(col).boxes[static_cast<std::size_t>(i)], false),
                         BlackLists::ColumnOf(col).enableKey});
    // The order must be that of AllCategories, as the loop below uses one index for the name, the
    // page and the category. A mismatch would send entries to another list than the one named.
    const char* const listNames[HostListCount] = {"local",   "chunking", "notls",  "whitelist",
                                                  "trusted", "gatefor",  "banned"};
    for (int i = 0; i < HostListCount; ++i)
        s.push_back({std::string("hosts.") + listNames[i], HostPage(i), Control{.form = Form::List},
                     HostListPages::LayoutOf(HostListPages::AllCategories[i]).name});
    return s;
}

// Keeps empty pieces: "a,,b" gives three and an empty string gives one empty piece. That is why
// ApplyList handles an empty value before calling this.
std::vector<std::string> SplitList(std::string_view v) {
    std::vector<std::string> out;
    while (true) {
        const std::size_t comma = v.find(',');
        out.emplace_back(v.substr(0, comma));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    return out;
}

// The page reacts as to a click or typing, when asked to.
void Click(PageModel::Model& p, int id, bool on, bool react) {
    p.SetChecked(id, on);
    if (react) p.Edited(id);
}
void Type(PageModel::Model& p, int id, std::string_view text, bool react) {
    p.SetText(id, text);
    if (react) p.Edited(id);
}

// Returns an empty string on success, otherwise the reason. '+' adds one entry, '-' removes one,
// and '=' replaces the whole list with the comma-separated value; with '+' and '-' the value is
// not split at commas.
std::string ApplyList(HostListPages::Page& p, char op, const std::string& value) {
    if (op == '+') {
        int at = -1;
        // The index passed is that of the last entry, or -1 for an empty list. If Add gives no
        // reason but leaves `at` at -1, nothing was put in the list, which is reported here as an
        // empty entry.
        std::string why = p.Add(value, static_cast<int>(p.Entries().size()) - 1, at);
        if (why.empty() && at < 0) return "an empty entry";
        return why;
    }
    if (op == '-') {
        // The value is normalised first so that it compares with entries as the list holds them;
        // one that cannot be normalised is reported as not in the list.
        auto n = HostLists::NormaliseEntry(value);
        if (n.problem != HostLists::NormalisedEntry::Problem::None) return "not in the list: " + value;
        const auto& e = p.Entries();
        for (std::size_t i = 0; i < e.size(); ++i)
            if (e[i] == n.entry || HostLists::SameAddressPart(e[i], n.entry)) {
                // Returns right after the deletion: `e` refers to the page's own list, so going on
                // with the loop would skip the entry that moved into place i. At most one entry is
                // removed, the first that matches.
                p.Delete(static_cast<int>(i));
                return {};
            }
        return "not in the list: " + value;
    }
    while (!p.Entries().empty()) p.Delete(0);
    // The list is already empty here, so an empty value simply clears it. If a later entry is
    // refused, the ones before it stay added and the old list is gone, so a page that gave a
    // reason does not hold the list asked for. An `at` left at -1 is not a refusal here, unlike
    // for '+'.
    if (value.empty()) return {};
    for (const std::string& entry : SplitList(value)) {
        int at = -1;
        std::string why = p.Add(entry, static_cast<int>(p.Entries().size()) - 1, at);
        if (!why.empty()) return why;
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------- notebook

Notebook::Notebook() = default;
Notebook::~Notebook() = default;

// Must run before any other use of the notebook, as it creates the pages. The order matters: the
// basic page is read from the main profile, then gives the mail root and the multi-domain mode,
// and the domain is selected after that. With load false the pages are made without reading
// anything, which is enough for KeysOf to list their keys.
bool Notebook::Open(bool load, std::string domain) {
    domain_ = std::move(domain);
    // The basic page is the main profile's, whatever an earlier notebook named.
    KVSINI::SetDomain("");
    basic_ = std::make_unique<SUPage1::Page>();
    if (load) {
        basic_->LoadValues();
        // Marks the basic page as loaded, so that Page does not read it a second time over values
        // changed since.
        loaded_[0] = true;
        unreadable_ = basic_->ReadOnly();
        multidomain_ = basic_->Checked(SUPage1::ID::MultiDomain);
    }
    if (!domain_.empty()) {
        // The domain notebook's pages read and write the domain's profile,
        // under the mail root the basic page names.
        multidomain_ = true;
        if (load && !unreadable_) {
            // The mail root must be set before DomainExists is asked. A domain problem is recorded
            // in domainProblem_ and does not make Open return false; the return value is about
            // readability alone.
            const std::string root = basic_->Text(SUPage1::ID::MailRoot);
            KVSINI::SetMailroot(root);
            SUDomains::SetMailRoot(root);
            if (!basic_->Checked(SUPage1::ID::MultiDomain))
                domainProblem_ = "single-domain mode has no domains (" + domain_ + ")";
            else if (!SUDomains::DomainExists(domain_))
                domainProblem_ = "no such domain: " + domain_;
        }
        // The pages made below load on first use, after Open has returned, so the domain is left
        // selected. KVSINI holds this selection outside the notebook: opening another notebook
        // changes it for this one too.
        if (load) KVSINI::SetDomain(domain_);
    }
    users_ = std::make_unique<UserPage::Page>(domain_);
    option1_ = std::make_unique<OptionP1::Page>();
    option2_ = std::make_unique<OptionP2::Page>();
    option3_ = std::make_unique<OptionP3::Page>();
    logging_ = std::make_unique<SULogging::Page>();
    imap_ = std::make_unique<IMAPPage::Page>();
    tls_ = std::make_unique<SUTLS::Page>();
    filter_ = std::make_unique<Filter::Page>();
    blacklists_ = std::make_unique<BlackLists::Page>();
    stats_ = std::make_unique<StatsPage::Page>();
    // The relay page and the host lists take multidomain_ when they are made, so it has to be
    // settled by now, from the basic page's box or from a domain being named.
    relay_ = std::make_unique<RelayPage::Page>(multidomain_);
    dkim_ = std::make_unique<DKIM::Page>(domain_);
    for (int i = 0; i < HostListCount; ++i)
        hosts_[static_cast<std::size_t>(i)] =
            std::make_unique<HostListPages::Page>(HostListPages::AllCategories[i], multidomain_);
    return !unreadable_;
}

// Gives the page with its values, reading them the first time it is asked for. Later calls return
// the same page as it stands, edits included. A page that turns out read-only sets unreadable_, so
// that can become true well after Open succeeded.
PageModel::Model& Notebook::Page(PageId id) {
    PageModel::Model& p = Made(id);
    bool& loaded = loaded_.at(static_cast<std::size_t>(id));
    if (!loaded) {
        loaded = true;
        p.LoadValues();
        unreadable_ = unreadable_ || p.ReadOnly();
    }
    return p;
}

// Goes through Made and not Page, so listing the keys of a page does not read the profile.
const std::vector<PageModel::Key>& Notebook::KeysOf(PageId id) { return Made(id).Keys(); }

// Gives the page without loading it. The pointers are set by Open, so calling this earlier would
// dereference null.
PageModel::Model& Notebook::Made(PageId id) {
    switch (id) {
        case PageId::Basic: return *basic_;
        case PageId::Option1: return *option1_;
        case PageId::Option2: return *option2_;
        case PageId::Option3: return *option3_;
        case PageId::Logging: return *logging_;
        case PageId::IMAP: return *imap_;
        case PageId::TLS: return *tls_;
        case PageId::Filter: return *filter_;
        case PageId::Blacklists: return *blacklists_;
        case PageId::Stats: return *stats_;
        case PageId::Relay: return *relay_;
        case PageId::DKIM: return *dkim_;
        case PageId::Users: return *users_;
        default: {
            // Ids without a case above are taken as host lists: HostsFirst + 1 is hosts_[1]. An id
            // outside the range makes at() throw; one below HostsFirst turns negative and then, as
            // a size_t, very large.
            const int i = static_cast<int>(id) - static_cast<int>(PageId::HostsFirst);
            return *hosts_.at(static_cast<std::size_t>(i));
        }
    }
}

// A domain's notebook has three pages: its users, DKIM and the local hosts. All uses this to drop
// the settings of other pages, so their names are unknown there.
bool Notebook::Shown(PageId id) const {
    if (!domain_.empty()) return id == PageId::Users || id == PageId::DKIM || id == HostPage(0);
    // The users page is the main notebook's in single-domain mode only.
    return id != PageId::Users || !multidomain_;
}

// Loads the page like Page does. The cast is to a reference, so an id that is not a host list's
// throws std::bad_cast.
HostListPages::Page& Notebook::Hosts(PageId id) { return dynamic_cast<HostListPages::Page&>(Page(id)); }

bool Notebook::Store(const std::vector<PageId>& pages) {
    bool ok = true;
    // The IMAP page's service values are the basic page's records: it
    // stores them.
    const bool basic = std::find(pages.begin(), pages.end(), PageId::Basic) != pages.end() ||
                       std::find(pages.begin(), pages.end(), PageId::IMAP) != pages.end();
    // The basic page last, as it takes the thread count the others report.
    for (PageId id : pages) {
        // The basic page is skipped here and stored once after the loop, also when both it and the
        // IMAP page are in `pages`. In the lines below the store call stands left of `&& ok`, so a
        // page that fails does not keep the following ones from being stored; swapping the
        // operands would.
        if (id == PageId::Basic) continue;
        if (id == PageId::DKIM) ok = dkim_->StoreData() && ok;
        else ok = Page(id).StoreData() && ok;
    }
    if (basic) ok = basic_->StoreData(multidomain_) && ok;
    return ok;
}

// ---------------------------------------------------------------- names

std::vector<Setting> All(Notebook& book) {
    // The list is built in three passes: the page logic, the keys with a name in NamedKeys, and
    // the remaining keys under a name made from page and key. The pages must have been made by
    // Open but need not be loaded.
    std::vector<Setting> all = PageLogic();
    std::set<std::pair<int, std::string>> covered;  // (page, key) of a table
    // Bits keys are tracked box by box, the others as a whole. IMAPTransLevel has names for parts
    // 0 and 1, so if the page had a third box it would still be listed, as imap.imaptranslevel.2.
    std::set<std::tuple<int, std::string, int>> parts;
    for (const Named& n : NamedKeys()) {
        for (const PageModel::Key& k : book.KeysOf(n.page)) {
            if (k.key != n.key) continue;
            all.push_back({n.name, n.page, FromKey(k, n.part, n.words), k.key});
            parts.insert({static_cast<int>(n.page), k.key, n.part});
            covered.insert({static_cast<int>(n.page), k.key});
        }
    }
    // A key a page gained without a name here is still listed and settable.
    for (int pi = 0; pi < PageCount; ++pi) {
        const PageId page = static_cast<PageId>(pi);
        for (const PageModel::Key& k : book.KeysOf(page)) {
            // A key FooBar on the page with prefix option3 becomes option3.foobar; for a Bits key
            // the number of the box is added.
            const std::string base = std::string(PagePrefix[pi]) + "." + Lower(k.key);
            if (k.kind == Kind::Bits) {
                // Stops at the shorter of the two lists, as FromKey indexes both with `part`.
                for (std::size_t part = 0; part < k.ids.size() && part < k.bits.size(); ++part)
                    if (parts.count({pi, k.key, static_cast<int>(part)}) == 0)
                        all.push_back({base + "." + std::to_string(part), page,
                                       FromKey(k, static_cast<int>(part), {}), k.key});
            } else if (covered.count({pi, k.key}) == 0) {
                all.push_back({base, page, FromKey(k, -1, {}), k.key});
            }
        }
    }
    for (Setting& s : all) {
        // Decided by the key and set for every entry, so the password stays secret whether it is
        // listed as relay.password or under its made-up name. A flag set earlier in a table would
        // be overwritten here.
        s.control.secret = s.key == "AuthPass";
        // Without a MailRoot key the basic page takes this one.
        if (s.control.form == Form::MailRoot) {
            // This default depends on the running program's directory, so it is worked out here
            // and not in the table of PageLogic. It ends with a separator.
            const std::string root = RProfstore::MakeSubName(RProfstore::OurDirectory(), "MailRoot");
            s.control.dflt = root + RProfstore::SeparatorOf(root);
        }
    }
    std::erase_if(all, [&](const Setting& s) { return !book.Shown(s.page); });
    // Being stable, the sort keeps entries of equal name in the order of the passes above, and
    // Find then returns the one from the earliest pass.
    std::stable_sort(all.begin(), all.end(), [](const Setting& a, const Setting& b) { return a.name < b.name; });
    return all;
}

// The pointer is into `all`, so it and any Assignment holding it are good only while that vector
// lives unchanged. The name must match exactly, case included.
const Setting* Find(const std::vector<Setting>& all, std::string_view name) {
    for (const Setting& s : all)
        if (s.name == name) return &s;
    return nullptr;
}

// Reads the page's current state, loading the page if needed, and writes it in the form that Apply
// takes back.
std::string Value(Notebook& book, const Setting& s) {
    PageModel::Model& p = book.Page(s.page);
    const Control& c = s.control;
    switch (c.form) {
        case Form::Flag: return YesNo(p.Checked(c.id));
        case Form::Number:
            // An unticked box reads as "0" whatever the number field still holds, the mirror of
            // Apply, where "0" unticks it. Text that is not a number is returned as it stands.
            if (c.offBox != 0 && !p.Checked(c.offBox)) return "0";
            if (auto n = p.Number(c.id)) return std::to_string(*n);
            return p.Text(c.id);
        case Form::Text: return p.Text(c.id);
        case Form::Choice:
            // Gives the word of the first button that is checked, and an empty string if there is
            // none. Each id needs a word at the same index.
            for (std::size_t i = 0; i < c.ids.size(); ++i)
                if (p.Checked(c.ids[i])) return c.words[i];
            return {};
        case Form::List: {
            std::string out;
            // Joined by commas without spaces, as SplitList takes them apart, so the result can be
            // given back with '='.
            for (const std::string& e : book.Hosts(s.page).Entries()) {
                if (!out.empty()) out += ',';
                out += e;
            }
            return out;
        }
        case Form::Bind:
            return p.Checked(OptionP3::ID::BindSpecific) ? p.Text(OptionP3::ID::BindAddress) : "all";
        case Form::Bounce:
            // With the whole original attached the answer is "0", whatever stands in the byte
            // field; Apply reads "0" the same way.
            if (p.Checked(OptionP3::ID::AttachOriginal)) return "0";
            if (auto n = p.Number(OptionP3::ID::BounceBytes)) return std::to_string(*n);
            return p.Text(OptionP3::ID::BounceBytes);
        case Form::Relay: {
            const auto& relay = dynamic_cast<RelayPage::Page&>(p);
            return c.id == 0 ? relay.HostText() : relay.RulesText();
        }
        case Form::Guarded: return YesNo(p.Checked(c.id));
        case Form::MailRoot: return p.Text(c.id);
    }
    return {};
}

// Takes either case, so "Yes" and "ON" pass. `on` is left untouched when the text is not
// recognised.
bool ParseFlag(std::string_view v, bool& on) {
    const std::string l = Lower(v);
    if (l == "yes" || l == "on" || l == "true" || l == "1") on = true;
    else if (l == "no" || l == "off" || l == "false" || l == "0") on = false;
    else return false;
    return true;
}

// Splits at the first '=', so the value may hold more of them: "a+=b=c" gives name a, op '+' and
// value "b=c". A '+' or '-' right before the '=' is taken as part of the operator, so no name can
// end in one.
bool ParseAssignment(std::string_view text, std::string& name, char& op, std::string& value) {
    const std::size_t eq = text.find('=');
    // An empty left side is refused here because left.back() below is undefined on an empty view.
    // The second test for empty catches "+=x", where nothing remains once the sign is removed.
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string_view left = text.substr(0, eq);
    op = '=';
    if (left.back() == '+' || left.back() == '-') {
        op = left.back();
        left.remove_suffix(1);
    }
    if (left.empty()) return false;
    name = std::string(left);
    value = std::string(text.substr(eq + 1));
    return true;
}

// Checks what can be told from the Control alone, without touching a page. Numbers, lists, the
// bind address and the bounce size pass here unexamined; their refusals come from the page in
// Apply.
std::string Precheck(const Assignment& a) {
    const Control& c = a.setting->control;
    const std::string& v = a.value;
    if (a.op != '=' && c.form != Form::List) return "only host lists take += and -=";
    bool on = false;
    switch (c.form) {
        case Form::Flag:
        case Form::Guarded:
            if (!ParseFlag(v, on)) return "not yes or no: \"" + v + "\"";
            break;
        case Form::Relay:
        case Form::MailRoot:
        case Form::Text:
            // A capacity of 0 means no limit is known here. The size is counted in bytes, so a
            // UTF-8 letter may take several.
            if (c.capacity != 0 && v.size() > c.capacity)
                return "too long: at most " + std::to_string(c.capacity) + " bytes";
            break;
        case Form::Choice: {
            if (std::find(c.words.begin(), c.words.end(), Lower(v)) != c.words.end()) break;
            // The index is taken too, as the profile stores it.
            auto n = Misc::CheckedCard(v, 0xFFFFFFFFu);
            // With three buttons "0" to "2" pass and "3" is refused. The words themselves must be
            // in lower case, since the typed value is lowered before the comparison.
            if (n && *n < c.ids.size()) break;
            std::string known;
            for (const std::string& w : c.words) known += (known.empty() ? "" : ", ") + w;
            return "no such choice: \"" + v + "\" (one of " + known + ")";
        }
        default: break;
    }
    return {};
}

// Returns an empty string when the value is taken, otherwise the reason. With `react` the page
// follows each change as it would a user's; without it this is a check of the value. Such a check
// can still change the page, for example a host list, so it should not be run on a notebook whose
// pages are to be stored.
std::string Apply(Notebook& book, const Assignment& a, bool react) {
    if (std::string why = Precheck(a); !why.empty()) return why;
    const Setting& s = *a.setting;
    const Control& c = s.control;
    // Once Precheck has passed, these forms have no refusal left to find below, so a check ends
    // before any page is loaded.
    if (!react && (c.form == Form::Flag || c.form == Form::Choice || c.form == Form::Relay)) return {};
    // A text's refusal is the page's CheckField of the typed text alone.
    PageModel::Model& p = !react && c.form == Form::Text ? book.Unread(s.page) : book.Page(s.page);
    const std::string& v = a.value;
    switch (c.form) {
        case Form::Flag: {
            bool on = false;
            // The result can be ignored, since Precheck has already refused text that is not a
            // flag.
            ParseFlag(v, on);
            Click(p, c.id, on, react);
            return {};
        }
        case Form::Number: {
            if (c.offBox != 0) {
                // A value that does not parse gives nullopt, which is not equal to 0: the box is
                // ticked and the text goes to the page, whose own message is returned. "0" unticks
                // the box and leaves the number field as it was.
                const bool off = Misc::CheckedCard(v, 0xFFFFFFFFu) == std::optional<std::uint32_t>(0);
                Click(p, c.offBox, !off, react);
                if (off) return {};
            }
            Type(p, c.id, v, react);
            return p.Valid(c.id) ? std::string() : p.Problem(c.id);
        }
        case Form::Text:
            Type(p, c.id, v, react);
            return p.Valid(c.id) ? std::string() : p.Problem(c.id);
        case Form::Choice: {
            std::size_t i = 0;
            while (i < c.words.size() && c.words[i] != Lower(v)) ++i;
            // Words come before indexes: "Reject" is found as "reject", while "2" matches no word
            // there and is taken as index 2. Precheck has made sure that the index is in range.
            if (i == c.words.size()) i = Misc::CheckedCard(v, 0xFFFFFFFFu).value_or(0);
            Click(p, c.ids[i], true, react);
            if (!react)
                for (std::size_t j = 0; j < c.ids.size(); ++j)
                    if (j != i) p.SetChecked(c.ids[j], false);
            return {};
        }
        case Form::List: return ApplyList(book.Hosts(s.page), a.op, v);
        case Form::Bind:
            if (Lower(v) == "all") {
                Click(p, OptionP3::ID::BindAll, true, react);
                // Without the page's reaction nothing else would uncheck the other button, and
                // both would be left on.
                if (!react) p.SetChecked(OptionP3::ID::BindSpecific, false);
                return {};
            }
            Click(p, OptionP3::ID::BindSpecific, true, react);
            if (!react) p.SetChecked(OptionP3::ID::BindAll, false);
            Type(p, OptionP3::ID::BindAddress, v, react);
            return p.Valid(OptionP3::ID::BindAddress) ? std::string() : p.Problem(OptionP3::ID::BindAddress);
        case Form::Relay: {
            // One field shows the host, or the rules file when the rules are
            // chosen: the other is typed as a window user reaches it, by
            // choosing the option that shows it and back.
            auto& relay = dynamic_cast<RelayPage::Page&>(p);
            const int shown = relay.RelayOption() == 3 ? 1 : 0;
            const int option = static_cast<int>(relay.RelayOption());
            // Ordered by the value of RelayOption, since `option` is used as an index into it: 3
            // must be the rules. The words of relay.option are in this order too.
            static constexpr std::array<int, 4> ids = {RelayPage::ID::Never, RelayPage::ID::AsBackup,
                                                       RelayPage::ID::Always, RelayPage::ID::UseRules};
            // Checks exactly one of the four and then lets the page react.
            auto choose = [&](int i) {
                for (std::size_t j = 0; j < ids.size(); ++j) relay.SetChecked(ids[j], static_cast<int>(j) == i);
                relay.Edited(ids[static_cast<std::size_t>(i)]);
            };
            // With option 1 chosen and the rules file to be set, shown is 0 and c.id is 1: option
            // 3 is chosen, the text typed, and option 1 chosen again. The old option was saved
            // above because this changes it. If the right text is already shown, nothing is
            // switched.
            if (shown != c.id) choose(c.id == 1 ? 3 : 0);
            Type(relay, RelayPage::ID::Field, v, true);
            if (shown != c.id) choose(option);
            return {};
        }
        case Form::Guarded: {
            // The page decides from what it holds (the relay page: whether
            // there are local users): the check reacts too, on its own copy.
            PageModel::Model& page = book.Page(s.page);
            bool on = false;
            ParseFlag(v, on);
            Click(page, c.id, on, true);
            // The page may undo the click, so the box is read back: if it does not stand as asked,
            // the value was refused. The relay page's own message is used as the reason when it
            // has one.
            if (page.Checked(c.id) == on) return {};
            auto* relay = dynamic_cast<RelayPage::Page*>(&page);
            const std::string why = relay != nullptr ? relay->TakeMessage() : std::string();
            return why.empty() ? "the page does not take it" : why;
        }
        case Form::MailRoot: {
            // The move is the basic page's at store; refused here as it
            // would refuse it, before anything is stored.
            const std::string why = SUPage1::MailRootProblem(p.Text(c.id), v);
            if (!why.empty()) return why;
            Type(p, c.id, v, react);
            return {};
        }
        case Form::Bounce: {
            // "0" stands for attaching the whole original message and ticks that box. Another
            // value unticks it and goes into the byte field, where the page judges it; text that
            // does not parse takes this way as well.
            const bool all = Misc::CheckedCard(v, 0xFFFFFFFFu) == std::optional<std::uint32_t>(0);
            Click(p, OptionP3::ID::AttachOriginal, all, react);
            if (all) {
                if (!react) p.SetText(OptionP3::ID::BounceBytes, "0");
                return {};
            }
            Type(p, OptionP3::ID::BounceBytes, v, react);
            return p.Valid(OptionP3::ID::BounceBytes) ? std::string() : p.Problem(OptionP3::ID::BounceBytes);
        }
    }
    return {};
}

}  // namespace Settings
