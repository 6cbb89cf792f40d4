// The IMAP page's window.
#include "IMAPPageView.h"

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_IMAPPageView.h"

namespace {
namespace ID = IMAPPage::ID;
}

// Connects the form to its model and loads the stored values, with the controls created before the
// binding searches for them. The binding then carries edits to the model as they are made, so both
// storing paths work from the model alone. The constructor fills in values only; label texts
// arrive when SetLanguage is called.
IMAPPageView::IMAPPageView(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::IMAPPageView), page_(std::make_unique<IMAPPage::Page>()) {
    ui_->setupUi(this);
    setObjectName("id2000");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::PortLabel, "Page1.Port"},
                                {ID::TimeoutLabel, "Page1.Timeout"},
                                {ID::MaxUsersLabel, "Page1.MaxUsers"},
                                {ID::Enabled, "Page1.Enabled"},
                                {ID::LogGroup, "IMAP.LogGroup"},
                                {ID::Disk, "Logging.Disk"},
                                {ID::Screen, "Logging.Screen"},
                                {ID::LogNameLabel, "Logging.TransLogName"}},
                               "IMAP.tab");
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

IMAPPageView::~IMAPPageView() = default;

void IMAPPageView::UpdateStates() {}

// Stores without refreshing the controls, as the page is leaving the notebook, and reports
// failures at once.
void IMAPPageView::ClosePage() {
    page_->StoreData();
    PMInit::ShowFailures(this);
}

QString IMAPPageView::TabText() const { return binding_->TabText(); }

void IMAPPageView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void IMAPPageView::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
}
