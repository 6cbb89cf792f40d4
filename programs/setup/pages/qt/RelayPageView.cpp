// The relay page's window.
#include "RelayPageView.h"

#include <QAbstractButton>
#include <QMessageBox>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_RelayPageView.h"

namespace {
namespace ID = RelayPage::ID;
}

// Connects the form to its model and lets the model decide which dependent fields are enabled or
// visible. A click reaches the model through the binding first, and only then do this window's
// slots update the fields and show any message the logic has left. UpdateStates is the one place
// where those fields change, and it runs after edits, refreshes, and language or mode changes.
RelayPageView::RelayPageView(bool multidomain, QWidget* parent)
    : NotebookPage(parent),
      ui_(new Ui::RelayPageView),
      page_(std::make_unique<RelayPage::Page>(multidomain)) {
    ui_->setupUi(this);
    setObjectName("id1700");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::Title, "Relay.Title"},
                                {ID::HostGroup, "Relay.host"},
                                {ID::UseHost, "Relay.UseHost"},
                                {ID::Never, "Relay.never"},
                                {ID::AsBackup, "Relay.asbackup"},
                                {ID::Always, "Relay.always"},
                                {ID::UseRules, "Relay.userules"},
                                {ID::Everything, "Relay.everything"},
                                {ID::AuthGroup, "Relay.AuthOutgoing"},
                                {ID::AuthNone, "Relay.none"},
                                {ID::AuthSMTP, "Relay.AUTH"},
                                {ID::AuthPOP, "Relay.POPbefore"},
                                {ID::UserLabel, "Relay.username"},
                                {ID::PassLabel, "Relay.password"},
                                {ID::POPHostLabel, "Relay.POPhost"}},
                               "Relay.tab");
    binding_->onChanged = [this](int) { UpdateStates(); };
    // Searches the whole window, so buttons inside group boxes are included. It must follow the
    // binding's construction, since slots run in connection order and the model has to see the
    // click first.
    for (QAbstractButton* b : findChildren<QAbstractButton*>())
        connect(b, &QAbstractButton::clicked, this, [this] {
            UpdateStates();
            // Fetched once into a local, so the text tested is the text shown.
            std::string m = page_->TakeMessage();
            if (!m.empty())
                QMessageBox::information(this, TabText(), QString::fromStdString(m));
        });
    binding_->Refresh();
    UpdateStates();
    PMInit::ShowFailures(this);
}

RelayPageView::~RelayPageView() = default;

void RelayPageView::UpdateStates() {
    for (QWidget* w : {static_cast<QWidget*>(ui_->id1708), static_cast<QWidget*>(ui_->id1709),
                       static_cast<QWidget*>(ui_->id1722), static_cast<QWidget*>(ui_->id1710),
                       static_cast<QWidget*>(ui_->id1715), static_cast<QWidget*>(ui_->id1716),
                       static_cast<QWidget*>(ui_->id1717), static_cast<QWidget*>(ui_->id1718),
                       static_cast<QWidget*>(ui_->id1720), static_cast<QWidget*>(ui_->id1721)}) {
        // The field's number comes from its object name: "id1708" without its first two characters
        // gives 1708. Renaming a control in the form would therefore break its state.
        int id = w->objectName().mid(2).toInt();
        w->setEnabled(page_->Enabled(id));
        w->setVisible(page_->Visible(id));
    }
    // This label's wording depends on the model's state as well as the language, so it is set
    // again on each update.
    ui_->id1708->setText(QString::fromStdString(
        Languages::StrToBuffer(binding_->Language(), page_->FieldLabelKey())));
}

QString RelayPageView::TabText() const { return binding_->TabText(); }

void RelayPageView::SetLanguage(Languages::LangHandle lang) {
    // Must come first, because UpdateStates reads the language back from the binding.
    binding_->SetLanguage(lang);
    UpdateStates();
}

void RelayPageView::ModeChanged(bool multidomain) {
    page_->SetMultiDomain(multidomain);
    // The model's answers may differ under the new mode, so the fields are evaluated again.
    UpdateStates();
}

void RelayPageView::StoreData(bool multidomain) {
    // Set before storing, so the logic works with the caller's mode even if ModeChanged was not
    // called.
    page_->SetMultiDomain(multidomain);
    page_->StoreData();
    binding_->Refresh();
    PMInit::ShowFailures(this);
}
