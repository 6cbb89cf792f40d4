// Option page 1's window.
#include "OptionP1View.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimer>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_OptionP1View.h"

namespace {
namespace ID = OptionP1::ID;
}

// Connects the form to its model and keeps dependent controls enabled or visible as the model
// dictates. Edits go to the model through the binding, and UpdateStates then asks the model for
// the resulting states. While a host name look-up is outstanding, a timer polls for its end on the
// window's own thread.
OptionP1View::OptionP1View(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::OptionP1View), page_(std::make_unique<OptionP1::Page>()) {
    ui_->setupUi(this);
    setObjectName("id350");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::BadPasswordLimitBox, "OptionP1.BadPasswordLimitBox"},
                                {ID::BadPasswordEnabled, "Page1.Enabled"},
                                {ID::BadPasswordLabel, "OptionP1.BadPasswordLimitLabel"},
                                {ID::CheckNoDNS, "OptionP1.CheckNoDNS"},
                                {ID::CheckNoRDNS, "OptionP1.CheckNoRDNS"},
                                {ID::MAILFROMcheck, "OptionP1.MAILFROMcheck"},
                                {ID::SPFenabled, "OptionP1.SPFenabled"},
                                {ID::AuthenticationBox, "OptionP1.AuthenticationBox"},
                                {ID::POPbeforeSMTP, "OptionP1.EnablePOPbeforeSMTP"},
                                {ID::Minutes, "OptionP1.minutes"},
                                {ID::AUTHbox, "OptionP1.AUTHbox"},
                                {ID::UseFixedLocalName, "OptionP1.ReportOurName"}},
                               "OptionP1.tab");
    binding_->onChanged = [this](int) { UpdateStates(); };
    // These connections must follow the binding's construction: Qt calls slots in connection
    // order, so the model already has the new check state when UpdateStates reads it.
    for (QCheckBox* box : {ui_->id358, ui_->id364, ui_->id367})
        connect(box, &QCheckBox::clicked, this, [this] { UpdateStates(); });
    binding_->Refresh();

    // The name is looked up off this thread; the field follows when it ends
    // (which may be before this window exists).
    if (page_->LookupOutstanding()) {
        lookupTimer_ = new QTimer(this);
        connect(lookupTimer_, &QTimer::timeout, this, [this] {
            // Polled before the pending test, so a look-up that has just ended is noticed in the
            // same tick.
            page_->PollHostName();
            if (!page_->LookupPending()) {
                lookupTimer_->stop();
                ui_->id365->setPlaceholderText(QString());
            }
        });
        // Ten polls a second; if the look-up has already ended, the first tick stops the timer.
        lookupTimer_->start(100);
    }
    UpdateStates();
    PMInit::ShowFailures(this);
}

OptionP1View::~OptionP1View() = default;

void OptionP1View::UpdateStates() {
    ui_->id359->setEnabled(page_->Enabled(ID::AuthTime));
    ui_->id365->setEnabled(page_->Enabled(ID::OurHostName));
    ui_->id366->setVisible(page_->Visible(ID::BadPasswordLimit));
    ui_->id368->setVisible(page_->Visible(ID::BadPasswordLabel));
    // A placeholder shows only while the field is empty, and it never becomes the field's value.
    // The timer clears it when the look-up ends.
    if (page_->LookupPending())
        ui_->id365->setPlaceholderText(PMInit::Text("OptionP1.lookingup"));
}

QString OptionP1View::TabText() const { return binding_->TabText(); }

void OptionP1View::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void OptionP1View::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
}
