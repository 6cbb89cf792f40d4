// The pages each notebook holds. Add a page here, in its tab position.
#include "BlackListsView.h"
#include "DKIMView.h"
#include "FilterView.h"
#include "HostListView.h"
#include "IMAPPageView.h"
#include "NotebookPage.h"
#include "OptionP1View.h"
#include "OptionP2View.h"
#include "OptionP3View.h"
#include "RelayPageView.h"
#include "StatsPageView.h"
#include "SULoggingView.h"
#include "SUPage1View.h"
#include "SUTLSView.h"

namespace {

template <typename View>
NotebookPage* Make(bool) {
    return new View;  // the notebook takes it as a child at once
}

MainPageFactory HostList(HostListPages::Category category) {
    return [category](bool multidomain) -> NotebookPage* { return new HostListView(category, multidomain); };
}

NotebookPage* MakeRelay(bool multidomain) { return new RelayPageView(multidomain); }

NotebookPage* MakeDKIM(bool multidomain) {
    auto* view = new DKIMView();
    view->DefaultStyle(multidomain);
    return view;
}

}  // namespace

const std::vector<MainPageEntry>& MainNotebookPages() {
    using HostListPages::Category;
    static const std::vector<MainPageEntry> pages = {
        {BigFrame::pbase, Make<SUPage1View>},
        {BigFrame::pimap, Make<IMAPPageView>},
        {BigFrame::pstats, Make<StatsPageView>},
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

const std::vector<DomainPageEntry>& DomainNotebookPages() {
    static const std::vector<DomainPageEntry> pages = {};
    return pages;
}
