// The filter page's window.
#include "FilterView.h"

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_FilterView.h"

// Copies a page model's values into the form's controls and stores them on request. setupUi must
// run first, because the binding finds controls by object name and connects only those that exist
// when it is built. Edits reach the model through the binding as they are made, so StoreData reads
// no controls.
FilterView::FilterView(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::FilterView), page_(std::make_unique<Filter::Page>()) {
    ui_->setupUi(this);
    setObjectName("id1800");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{Filter::ID::Box, "Filter.FilterBox"},
                                {Filter::ID::Labels[0], "Filter.Filter0label"},
                                {Filter::ID::Labels[1], "Filter.Filter1label"},
                                {Filter::ID::Labels[2], "Filter.Filter2label"},
                                {Filter::ID::Labels[3], "Filter.Filter3label"},
                                {Filter::ID::Labels[4], "Filter.Filter4label"}},
                               "Filter.tab");
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

FilterView::~FilterView() = default;

QString FilterView::TabText() const { return binding_->TabText(); }

void FilterView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void FilterView::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    // Shows the values as the model holds them after storing.
    binding_->Refresh();
    PMInit::ShowFailures(this);
}
