// The pages each notebook holds. Add a page here, in its tab position.
#include "BlackListsView.h"
#include "DKIMView.h"
#include "DomainEditor.h"
#include "DomainEditorDialog.h"
#include "FilterView.h"
#include "HostListView.h"
#include "IMAPPageView.h"
#include "KVSINI.h"
#include "NotebookPage.h"
#include "OptionP1View.h"
#include "OptionP2View.h"
#include "OptionP3View.h"
#include "RelayPageView.h"
#include "SUDomains.h"
#include "StatsPageView.h"
#include "SULoggingView.h"
#include "SUPage1View.h"
#include "SUTLSView.h"
#include "UserPage.h"
#include "UsersViews.h"

namespace {

// Holds the tables from which the main notebook and a domain's notebook build their pages, and
// sorts the main pages into labelled groups. Each entry pairs a page number with a factory, so
// listing a page creates nothing until its factory is called. Main factories receive a PageContext
// and pass on the parts their view needs; the domain ones take no context and use fixed arguments
// or the editor's current domain. Both tables are built on the first call and returned by
// reference, so they stay valid until the program ends.
template <typename View>
NotebookPage* Make(const PageContext&) {
    return new View;  // the notebook takes it as a child at once
}

// The category is copied into the returned factory, since the parameter is gone by the time it
// runs; multidomain is read from the context only when the page is made.
MainPageFactory HostList(HostListPages::Category category) {
    return [category](const PageContext& c) -> NotebookPage* { return new HostListView(category, c.multidomain); };
}

NotebookPage* MakeRelay(const PageContext& c) { return new RelayPageView(c.multidomain); }

NotebookPage* MakeDKIM(const PageContext& c) {
    auto* view = new DKIMView();
    view->DefaultStyle(c.multidomain);
    return view;
}

NotebookPage* MakeBasic(const PageContext&) {
    auto* view = new SUPage1View;
    // In single-domain mode the users' directories lie under the mail root the
    // basic page holds; the users page checks them when the page stores.
    if (SUPage1::Page* basic = SUPage1::Current())
        basic->checkUserDirectories = [](const std::string& root) {
            // A temporary users page is loaded for each check, so the check does not depend on the
            // users tab having been built and works from values read at that moment.
            UserPage::Page users;
            users.LoadValues();
            users.CheckUserDirectories(root);
        };
    return view;
}

NotebookPage* MakeAliases(const PageContext& c) { return new AliasPageView(c.acceptUnknown); }

NotebookPage* MakeDomains(const PageContext& c) {
    auto* view = new DomainPageView(c.acceptUnknown);
    // The mail root and the profile form are fetched when a domain is opened for editing, not when
    // the page is made, so a change in between is picked up.
    view->editDomain = [](QWidget* owner, const std::string& domain) {
        DomainEditorWindow::Edit(owner, domain, SUDomains::MailRoot(), false, KVSINI::TNIMode());
    };
    return view;
}

}  // namespace

const std::vector<MainPageEntry>& MainNotebookPages() {
    using HostListPages::Category;
    // Neighbours here need not share a group: plocal belongs to HostLists, but plog right after it
    // falls to Server. Moving an entry changes its tab position, not its group.
    static const std::vector<MainPageEntry> pages = {
        {BigFrame::pbase, MakeBasic},
        {BigFrame::pimap, Make<IMAPPageView>},
        {BigFrame::pstats, Make<StatsPageView>},
        {BigFrame::pdomains, MakeDomains},
        {BigFrame::puser, Make<UserPageView>},
        {BigFrame::palias, MakeAliases},
        {BigFrame::plocal, HostList(Category::local)},
        {BigFrame::plog, Make<SULoggingView>},
        {BigFrame::pfilters, Make<FilterView>},
        {BigFrame::ptls, Make<SUTLSView>},
        {BigFrame::pnotls, HostList(Category::notls)},
        {BigFrame::pdkim, MakeDKIM},
        {BigFrame::popt1, Make<OptionP1View>},
        {BigFrame::popt2, Make<OptionP2View>},
        {BigFrame::popt3, Make<OptionP3View>},
        {BigFrame::prelay, MakeRelay},
        {BigFrame::pchunking, HostList(Category::chunking)},
        {BigFrame::pwhite, HostList(Category::whitelisted)},
        {BigFrame::ptrusted, HostList(Category::mayrelay)},
        {BigFrame::pgatefor, HostList(Category::relaydest)},
        {BigFrame::pbanned, HostList(Category::banned)},
        {BigFrame::pblack, Make<BlackListsView>},
    };
    return pages;
}

// The user and DKIM entries ask for CurrentDomain() when called, not when the table is built, so
// one static table serves every domain edited in turn.
const std::vector<DomainPageEntry>& DomainNotebookPages() {
    // Each is made for the domain whose profile KVSINI names while the editor builds.
    static const std::vector<DomainPageEntry> pages = {
        {0, [] { return static_cast<NotebookPage*>(new UserPageView(DomainEditor::CurrentDomain())); }},
        {1, [] { return static_cast<NotebookPage*>(new AliasPageView(false)); }},
        {2, [] { return static_cast<NotebookPage*>(new HostListView(HostListPages::Category::local, true)); }},
        {3, [] { return static_cast<NotebookPage*>(new DKIMView(DomainEditor::CurrentDomain())); }},
    };
    return pages;
}

PageGroup GroupOf(BigFrame::Page p) {
    switch (p) {
        case BigFrame::pdomains:
        case BigFrame::puser:
        case BigFrame::palias: return PageGroup::Users;
        case BigFrame::pfilters:
        case BigFrame::prelay: return PageGroup::Delivery;
        case BigFrame::ptls:
        case BigFrame::pdkim:
        case BigFrame::pblack: return PageGroup::Security;
        case BigFrame::plocal:
        case BigFrame::pnotls:
        case BigFrame::pchunking:
        case BigFrame::pwhite:
        case BigFrame::ptrusted:
        case BigFrame::pgatefor:
        case BigFrame::pbanned: return PageGroup::HostLists;
        // The basic, IMAP, statistics, logging and three option pages end up here, and so does a
        // new page until it gets a case above.
        default: return PageGroup::Server;
    }
}

// Returns a label for Text(), not the words to show: pdkim is in Security, which gives
// "Group.security". Server and a value outside the enumerators both reach the last return, so the
// result is never null.
const char* GroupLabel(PageGroup g) {
    switch (g) {
        case PageGroup::Users: return "Group.users";
        case PageGroup::Delivery: return "Group.delivery";
        case PageGroup::Security: return "Group.security";
        case PageGroup::HostLists: return "Group.hostlists";
        case PageGroup::Server: break;
    }
    return "Group.server";
}
