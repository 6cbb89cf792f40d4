// kelvorconf's view of Setup's pages: every setting by a stable name, mapped
// to its page and control, read from and written to the page models exactly
// as the window layer does (SetText/SetChecked, then Edited), so that the
// pages' own checks decide what may be stored.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DKIM.h"
#include "Filter.h"
#include "BlackLists.h"
#include "HostListPages.h"
#include "IMAPPage.h"
#include "OptionP1.h"
#include "OptionP2.h"
#include "OptionP3.h"
#include "RelayPage.h"
#include "SULogging.h"
#include "SUPage1.h"
#include "SUTLS.h"
#include "StatsPage.h"
#include "UserPage.h"

namespace Settings {

enum class PageId {
    Basic, Option1, Option2, Option3, Logging, IMAP, TLS, Filter, Blacklists, Stats, Relay, DKIM, Users,
    HostsFirst,  // the seven host lists follow, in HostListPages::AllCategories order
};
inline constexpr int HostListCount = 7;
inline constexpr int PageCount = static_cast<int>(PageId::HostsFirst) + HostListCount;

// How a setting is shown and typed.
enum class Form : std::uint8_t {
    Flag,    // a box: yes/no
    Number,  // a number field (offBox: unticked stores 0)
    Text,    // a text field of at most `capacity` bytes (0: the page decides)
    Choice,  // radio buttons, by word or index
    List,    // a host list: entries joined by commas
    Bind,    // "all", or the one address the server binds to
    Bounce,  // bytes of a bounced message returned; 0 = all of it
    Relay,   // the relay page's shared field: the host (id 0) or the rules file (id 1)
    Guarded, // a box the page may untick again at once, saying why
    MailRoot,  // the mail root: a change moves the mail (a change of several steps)
};

struct Control {
    Form form = Form::Flag;
    int id = 0;
    std::vector<int> ids = {};
    std::vector<std::string> words = {};
    int offBox = 0;
    std::size_t capacity = 0;
    std::string dflt = {};  // as printed
    bool secret = false;
};

struct Setting {
    std::string name;
    PageId page;
    Control control;
    std::string key;  // the profile key behind it ("" for page logic)
};

// Setup's main notebook, without windows: the basic page first (the other
// pages report to it), then the others, in the server directory's mode.
class Notebook {
public:
    Notebook();
    ~Notebook();
    Notebook(const Notebook&) = delete;
    Notebook& operator=(const Notebook&) = delete;

    // Makes the pages and, unless only their tables are wanted, loads the
    // basic page. False when the profile cannot be read. With a domain (in
    // multi-domain mode), the pages of Setup's domain notebook work on that
    // domain's profile: its users page, local host names and DKIM.
    bool Open(bool load = true, std::string domain = {});
    // Why the domain given to Open cannot be worked on ("" when it can).
    const std::string& DomainProblem() const { return domainProblem_; }
    const std::string& Domain() const { return domain_; }
    // The page is one of the notebook's: the domain notebook's with a
    // domain; without, the main notebook's in the profile's mode.
    bool Shown(PageId id) const;
    // A page, loaded at first use: some pages record a key at load (as
    // Setup does when it opens), so a page nobody asked about stays unread.
    PageModel::Model& Page(PageId id);
    // The page's key table, without loading the page.
    const std::vector<PageModel::Key>& KeysOf(PageId id);
    // The page as made, not loaded (its controls show nothing yet).
    PageModel::Model& Unread(PageId id) { return Made(id); }
    // A page loaded so far could not read the profile.
    bool Unreadable() const { return unreadable_; }
    bool MultiDomain() const { return multidomain_; }
    HostListPages::Page& Hosts(PageId id);
    // Stores the pages named, as OK would. False when something was not stored.
    bool Store(const std::vector<PageId>& pages);

private:
    PageModel::Model& Made(PageId id);

    bool multidomain_ = false;
    bool unreadable_ = false;
    std::string domain_, domainProblem_;
    std::unique_ptr<UserPage::Page> users_;
    std::array<bool, PageCount> loaded_{};
    std::unique_ptr<SUPage1::Page> basic_;
    std::unique_ptr<OptionP1::Page> option1_;
    std::unique_ptr<OptionP2::Page> option2_;
    std::unique_ptr<OptionP3::Page> option3_;
    std::unique_ptr<SULogging::Page> logging_;
    std::unique_ptr<IMAPPage::Page> imap_;
    std::unique_ptr<SUTLS::Page> tls_;
    std::unique_ptr<Filter::Page> filter_;
    std::unique_ptr<BlackLists::Page> blacklists_;
    std::unique_ptr<StatsPage::Page> stats_;
    std::unique_ptr<RelayPage::Page> relay_;
    std::unique_ptr<DKIM::Page> dkim_;
    std::array<std::unique_ptr<HostListPages::Page>, HostListCount> hosts_;
};

// Every setting, in listing order: the named ones, then any key of a page's
// table that has no name of its own (as page.key, so nothing is hidden).
// Built from the pages' key tables of `book` (loaded or not).
std::vector<Setting> All(Notebook& book);
const Setting* Find(const std::vector<Setting>& all, std::string_view name);

// The value shown by the loaded page.
std::string Value(Notebook& book, const Setting& s);

// One assignment. op: '=' (the value), '+' or '-' (a list entry).
struct Assignment {
    const Setting* setting;
    char op;
    std::string value;
};

// What can be refused without the page: the name's form, a word that is
// no flag or choice, a text beyond the page's capacity ("" = fine).
std::string Precheck(const Assignment& a);

// Applies the assignment to the notebook; `react` says whether the pages
// are told of the edit (Edited) or only checked. A check reads only the
// pages whose refusal depends on what they hold (numbers, addresses,
// lists): a page may record a key when it loads, and a check must leave
// the profile as it was. Returns the page's refusal ("" = taken).
std::string Apply(Notebook& book, const Assignment& a, bool react);

// yes/no, on/off, true/false, 1/0 in any case; false for anything else.
bool ParseFlag(std::string_view v, bool& on);

// Splits "name=value", "name+=entry", "name-=entry"; false when malformed.
bool ParseAssignment(std::string_view text, std::string& name, char& op, std::string& value);

}  // namespace Settings
