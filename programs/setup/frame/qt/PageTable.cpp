// The pages each notebook holds. Add a page here, in its tab position.
#include "NotebookPage.h"
#include "SUPage1View.h"

const std::vector<MainPageEntry>& MainNotebookPages() {
    static const std::vector<MainPageEntry> pages = {
        {BigFrame::pbase, [] { return static_cast<NotebookPage*>(new SUPage1View); }},
    };
    return pages;
}

const std::vector<DomainPageEntry>& DomainNotebookPages() {
    static const std::vector<DomainPageEntry> pages = {};
    return pages;
}
