// The basic settings page's window.
#include "SUPage1View.h"

#include <QLabel>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_SUPage1View.h"

namespace {
namespace ID = SUPage1::ID;
}

// Shows the basic settings and ties them to the page logic through a binding made once the
// controls exist and the values are loaded. The thread text is handled apart from the bound
// labels: it contains a number, so ShowThreads writes it again when the binding reports a relevant
// change. Language changes and stored values go through the binding as well.
SUPage1View::SUPage1View(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::SUPage1View), page_(std::make_unique<SUPage1::Page>()) {
    ui_->setupUi(this);
    setObjectName("id300");
    page_->LoadValues();
    // Several controls may share one string: 307, 320 and 329 all take "Page1.Port".
    binding_ = new PageBinding(this, *page_,
                               {{303, "Page1.SMTP"},
                                {314, "Page1.POP"},
                                {323, "Page1.MessageSubmission"},
                                {321, "Page1.MailRoot"},
                                {307, "Page1.Port"},
                                {320, "Page1.Port"},
                                {329, "Page1.Port"},
                                {335, "Page1.POP3SPort"},
                                {313, "Page1.Timeout"},
                                {315, "Page1.Timeout"},
                                {330, "Page1.Timeout"},
                                {311, "Page1.MaxUsers"},
                                {317, "Page1.MaxUsers"},
                                {331, "Page1.MaxUsers"},
                                {304, "Page1.Enabled"},
                                {305, "Page1.Enabled"},
                                {306, "Page1.Enabled"},
                                {334, "Page1.POP3SEnabled"},
                                {324, "Page1.Language"},
                                {333, "Rego.Multidomain"}},
                               "Page1.tab");
    // An id of 0 rewrites the thread text just as the thread field's own id does; other edits
    // leave it alone.
    binding_->onChanged = [this](int id) {
        if (id == 0 || id == ID::Threads) ShowThreads();
    };
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

SUPage1View::~SUPage1View() = default;

void SUPage1View::SetMultiDomainCheck(bool on) {
    // The value is set before Changed is called, so whatever Changed does already sees the new
    // state.
    page_->SetChecked(ID::MultiDomain, on);
    page_->Changed(ID::MultiDomain);
}

void SUPage1View::ShowThreads() {
    // Control 332 is missing from the label list above because its text depends on the count, so
    // it has to be written here.
    ui_->id332->setText(QString::fromStdString(
        Languages::StrToBufferN(binding_->Language(), "Page1.Threads", page_->ThreadCount())));
}

QString SUPage1View::TabText() const { return binding_->TabText(); }

void SUPage1View::SetLanguage(Languages::LangHandle lang) {
    binding_->SetLanguage(lang);
}

void SUPage1View::StoreData(bool multidomain) {
    page_->StoreData(multidomain);
    binding_->Refresh();
}
