// The logging page's window.
#include "SULoggingView.h"

#include <QCheckBox>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_SULoggingView.h"

namespace {
namespace ID = SULogging::ID;
}

// Shows the logging settings and passes edits on to the page logic. Construction builds the
// controls, loads the values and then creates the binding that joins the two by control number.
// Checkbox clicks and changes reported by the binding both lead to UpdateStates, which enables or
// greys the dependent fields. StoreData has the logic store its values and then refreshes the
// controls.
SULoggingView::SULoggingView(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::SULoggingView), page_(std::make_unique<SULogging::Page>()) {
    ui_->setupUi(this);
    setObjectName("id1900");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::TransferGroup, "Logging.Transfer"},
                                {ID::LogSMTP, "Logging.SMTP"},
                                {ID::LogPOP, "Logging.POP"},
                                {ID::LogOutgoing, "Logging.Outgoing"},
                                {ID::TransactionGroup, "Logging.Transaction"},
                                {ID::DetailedLogTo, "Logging.DetailedLogTo"},
                                {ID::Disk, "Logging.Disk"},
                                {ID::Screen, "Logging.Screen"},
                                {ID::Pipe, "Logging.Pipe"},
                                {ID::Syslog, "Logging.Syslog"},
                                {ID::TransLogNameLabel, "Logging.TransLogName"},
                                {ID::SyslogHostLabel, "Logging.SyslogHost"},
                                {ID::NoPOPinTL, "Logging.NoPOPinTL"},
                                {ID::LogInitLists, "Logging.LogInitLists"},
                                {ID::Detailed, "Logging.ExtraLogging"}},
                               "Logging.tab");
    // The id is ignored because one choice can affect several fields, so the whole list is checked
    // again.
    binding_->onChanged = [this](int) { UpdateStates(); };
    // Qt sends clicked for user action and not for setChecked, so filling the boxes from code does
    // not come through here.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        connect(box, &QCheckBox::clicked, this, [this] { UpdateStates(); });
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

SULoggingView::~SULoggingView() = default;

void SULoggingView::UpdateStates() {
    // The logic decides and the window only applies the answer. An id without a control in the
    // form is skipped, as findChild then gives null.
    for (int id : {ID::SMTPLogName, ID::POPLogName, ID::OutgoingLogName, ID::TransLogName,
                   ID::SyslogHost, ID::NoPOPinTL, ID::LogInitLists, ID::Detailed})
        if (auto* w = findChild<QWidget*>(PageBinding::ControlName(id)))
            w->setEnabled(page_->Enabled(id));
}

QString SULoggingView::TabText() const { return binding_->TabText(); }

void SULoggingView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void SULoggingView::StoreData(bool /*multidomain*/) {
    // Store first, then refresh, so the controls show what the logic holds after storing.
    page_->StoreData();
    binding_->Refresh();
}
