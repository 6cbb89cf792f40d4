// Option page 2's window.
#include "OptionP2View.h"

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_OptionP2View.h"

namespace {
namespace ID = OptionP2::ID;
}

// Connects the form to its model, with the controls created first so that the binding can find
// them by name. It needs no onChanged callback, as no control here depends on another's value. The
// one varying part is the POP3 option, which follows the mode passed to ModeChanged.
OptionP2View::OptionP2View(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::OptionP2View), page_(std::make_unique<OptionP2::Page>()) {
    ui_->setupUi(this);
    setObjectName("id380");
    page_->LoadValues();
    // The binding keeps the key pointers without copying the text; string literals last for the
    // whole program, so they are suitable here.
    binding_ = new PageBinding(this, *page_,
                               {{ID::OnlineGroup, "OptionP2.onlineGroup"},
                                {ID::OnlineONLINE, "OptionP2.onlineONLINE"},
                                {ID::OnlineDialup, "OptionP2.onlineDialup"},
                                {ID::OnlineAlways, "OptionP2.onlineAlways"},
                                {ID::PMGroup, "OptionP2.pmGroup"},
                                {ID::PMDisabled, "OptionP2.pm_disabled"},
                                {ID::PMCopy, "OptionP2.pm_copy"},
                                {ID::PMReject, "OptionP2.pm_reject"},
                                {ID::POP3Login, "OptionP2.POP3Login"},
                                {ID::RetryHoursLabel, "OptionP2.RetryHours"},
                                {ID::MaxRecipientsLabel, "OptionP2.MaxRecipients"},
                                {ID::SingleMatch, "OptionP2.SingleMatch"},
                                {ID::OutboundThreadsBox, "OptionP2.OutboundThreadsBox"}},
                               "OptionP2.tab");
    binding_->Refresh();
    // Until the frame says the mode: the option belongs to multi-domain mode.
    SetPOP3Visible(false);
    PMInit::ShowFailures(this);
}

OptionP2View::~OptionP2View() = default;

void OptionP2View::UpdateStates() {}

void OptionP2View::ModeChanged(bool multidomain) { SetPOP3Visible(multidomain); }

// Hiding the control leaves the model's value alone, so switching the mode back and forth does not
// lose the setting.
void OptionP2View::SetPOP3Visible(bool visible) { ui_->id388->setVisible(visible); }

QString OptionP2View::TabText() const { return binding_->TabText(); }

void OptionP2View::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

// The mode is not needed here: it affects only what this window shows.
void OptionP2View::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
}
