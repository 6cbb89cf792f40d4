// The binding of a .ui page to its page model.
#include "PageBinding.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <algorithm>

#include "CommonSettings.h"
#include "NotebookPage.h"
#include "PMInit.h"

// Keeps a window's controls and its model in step, in both directions. User input goes to the
// model and then through Edited, which acts on the model's reaction; model changes come back
// through the subscription to Show and then the page's onChanged. Controls are matched by name, so
// they must exist and be named beforehand, and those not found are skipped. The showing_ flag
// breaks the loop that would arise when displaying a value triggers a control's change signal. The
// label and tab keys are held as pointers and must outlive their use here.
PageBinding::PageBinding(NotebookPage* page, PageModel::Model& model, std::vector<Label> labels,
                         const char* tabKey)
    : QObject(page), page_(page), model_(model), labels_(std::move(labels)), tabKey_(tabKey) {
    for (int id : model_.TextFields()) {
        QWidget* w = page_->findChild<QWidget*>(ControlName(id));
        auto typed = [this, id](const QString& t) {
            if (showing_) return;
            model_.SetText(id, t.toStdString());
            Edited(id);
        };
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // textEdited fires only for the user's typing, whereas the combo box and plain text
            // signals below also fire when Show sets a value, which is why the lambda tests
            // showing_.
            connect(e, &QLineEdit::textEdited, this, typed);
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            connect(c, &QComboBox::currentTextChanged, this, typed);
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            connect(p, &QPlainTextEdit::textChanged, this,
                    [p, typed] { typed(p->toPlainText()); });
        }
    }
    for (int id : model_.CheckBoxes()) {
        if (auto* b = page_->findChild<QAbstractButton*>(ControlName(id))) {
            // clicked comes only from the button pressed; a radio button that loses its mark
            // through that press reports nothing here.
            connect(b, &QAbstractButton::clicked, this, [this, id](bool on) {
                if (showing_) return;
                model_.SetChecked(id, on);
                Edited(id);
            });
        }
    }
    subscription_ = model_.Subscribe([this](int id) {
        Show(id);
        // Runs after Show, so the page's own displays are worked out once the control is current.
        if (onChanged) onChanged(id);
    });
    PMInit::InstallFontMenu(page_, [this](const QFont& f) { emit page_->fontChosen(f); });
}

void PageBinding::Show(int id) {
    showing_ = true;
    auto showText = [this](int tid) {
        QWidget* w = page_->findChild<QWidget*>(ControlName(tid));
        QString t = QString::fromStdString(model_.Text(tid));
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            // Setting text moves the cursor to the end, so an unchanged value is left alone and
            // typing in mid-text is not disturbed.
            if (e->text() != t) e->setText(t);
        } else if (auto* c = qobject_cast<QComboBox*>(w)) {
            if (c->currentText() != t) c->setCurrentText(t);
        } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
            if (p->toPlainText() != t) p->setPlainText(t);
        }
    };
    auto showCheck = [this](int cid) {
        if (auto* b = page_->findChild<QAbstractButton*>(ControlName(cid)))
            b->setChecked(model_.Checked(cid));
    };
    const auto& texts = model_.TextFields();
    const auto& checks = model_.CheckBoxes();
    if (id == 0) {
        for (int t : texts) showText(t);
        for (int c : checks) showCheck(c);
    } else if (std::find(texts.begin(), texts.end(), id) != texts.end()) {
        showText(id);
    } else if (std::find(checks.begin(), checks.end(), id) != checks.end()) {
        showCheck(id);
    }
    showing_ = false;
    // Disabling the page disables all its child controls at once. This runs for any id, even one
    // that matches no field.
    page_->setEnabled(!model_.ReadOnly());
    MarkInvalid();
}

void PageBinding::Refresh() {
    Show(0);
    // Show does not call onChanged itself, so derived displays are brought up to date here.
    if (onChanged) onChanged(0);
}

void PageBinding::Edited(int id) {
    switch (model_.Edited(id)) {
        case PageModel::Reaction::LanguageChanged:
            // Goes through the page's virtual method, so a page that does more than forward to the
            // binding gets its turn before the notebook is told.
            page_->SetLanguage(CommonSettings::CurrentLanguage());
            emit page_->languageChanged();
            break;
        case PageModel::Reaction::ModeSwitch:
            emit page_->modeSwitchRequested(model_.Checked(id));
            break;
        case PageModel::Reaction::None:
            break;
    }
    // Rechecks all text fields, as one edit may make another field valid or invalid.
    MarkInvalid();
    PMInit::ShowFailures(page_);
}

void PageBinding::MarkInvalid() {
    auto bad = model_.InvalidFields();
    for (int id : model_.TextFields()) {
        auto* w = page_->findChild<QWidget*>(ControlName(id));
        if (w == nullptr) continue;
        bool invalid = std::find(bad.begin(), bad.end(), id) != bad.end();
        w->setStyleSheet(invalid ? "background: #ffd0d0" : "");
        // Also clears the tooltip of each valid text field, so a tooltip set on such a field
        // elsewhere does not last.
        w->setToolTip(invalid ? QString::fromStdString(model_.Problem(id)) : QString());
    }
}

QString PageBinding::TabText() const {
    return QString::fromStdString(Languages::StrToBuffer(lang_, tabKey_));
}

void PageBinding::SetLanguage(Languages::LangHandle lang) {
    // Stored before onChanged runs, because pages read Language() there to build their own texts.
    lang_ = lang;
    for (const Label& l : labels_) {
        QWidget* w = page_->findChild<QWidget*>(ControlName(l.id));
        if (w == nullptr) continue;
        QString t = QString::fromStdString(Languages::StrToBuffer(lang, l.key));
        if (auto* label = qobject_cast<QLabel*>(w)) label->setText(t);
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
        else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
    }
    for (QAction* a : page_->actions())
        if (a->objectName() == "FontMenu") a->setText(PMInit::Text("Menu.Font", "Font..."));
    if (onChanged) onChanged(0);
}
