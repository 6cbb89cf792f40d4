// The pages each notebook holds. Add a page here, in its tab position.
#include "IMAPPageView.h"
#include "NotebookPage.h"
#include "OptionP1View.h"
#include "OptionP2View.h"
#include "OptionP3View.h"
#include "SULoggingView.h"
#include "SUPage1View.h"

namespace {
template <typename View>
NotebookPage* Make() {
    return new View;  // the notebook takes it as a child at once
}
}  // namespace

const std::vector<MainPageEntry>& MainNotebookPages() {
    static const std::vector<MainPageEntry> pages = {
        {BigFrame::pbase, Make<SUPage1View>},
        {BigFrame::pimap, Make<IMAPPageView>},
        {BigFrame::plog, Make<SULoggingView>},
        {BigFrame::popt1, Make<OptionP1View>},
        {BigFrame::popt2, Make<OptionP2View>},
        {BigFrame::popt3, Make<OptionP3View>},
    };
    return pages;
}

const std::vector<DomainPageEntry>& DomainNotebookPages() {
    static const std::vector<DomainPageEntry> pages = {};
    return pages;
}
