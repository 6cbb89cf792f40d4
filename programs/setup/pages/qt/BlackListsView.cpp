// The blacklist page's window.
#include "BlackListsView.h"

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_BlackListsView.h"

namespace {
namespace ID = BlackLists::ID;
}

BlackListsView::BlackListsView(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::BlackListsView), page_(std::make_unique<BlackLists::Page>()) {
    ui_->setupUi(this);
    setObjectName("id1400");
    // The values are loaded before the binding exists, so its first Refresh already has them to
    // show.
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::Explain, "Blacklists.explain"},
                                {ID::Note1, "Blacklists.Note1"},
                                {ID::Note2, "Blacklists.Note2"},
                                {ID::Head1, "Blacklists.Head1"},
                                {ID::Head2, "Blacklists.Head2"}},
                               "Blacklists.tab");
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

// Defaulted here and not in the header, because deleting ui_ needs the complete Ui class, which
// only this file includes.
BlackListsView::~BlackListsView() = default;

QString BlackListsView::TabText() const { return binding_->TabText(); }

void BlackListsView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

// The mode is ignored, as this page's store does not depend on it. Refreshing afterwards brings
// the controls back in line with the model.
void BlackListsView::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
    PMInit::ShowFailures(this);
}
