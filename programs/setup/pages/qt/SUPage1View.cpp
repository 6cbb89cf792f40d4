// The basic settings page's window.
#include "SUPage1View.h"

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <algorithm>
#include <QLabel>
#include <QLineEdit>

#include "CommonSettings.h"
#include "PMInit.h"
#include "SUPage1.h"
#include "ui_SUPage1View.h"

namespace {
QString Name(int id) { return QStringLiteral("id%1").arg(id); }
}  // namespace

SUPage1View::SUPage1View(QWidget* parent) : NotebookPage(parent), ui_(new Ui::SUPage1View) {
    ui_->setupUi(this);
    setObjectName("id300");
    SUPage1::ResetInstance();
    SUPage1::Page& page = SUPage1::Instance();
    page.LoadValues();
    Refresh();
    for (int id : SUPage1::TextFields) {
        auto* e = findChild<QLineEdit*>(Name(id));
        connect(e, &QLineEdit::textEdited, this, [this, id](const QString& t) {
            SUPage1::Instance().SetText(id, t.toStdString());
            Edited(id);
        });
    }
    for (int id : SUPage1::CheckBoxes) {
        auto* c = findChild<QCheckBox*>(Name(id));
        connect(c, &QCheckBox::clicked, this, [this, id](bool on) {
            SUPage1::Instance().SetChecked(id, on);
            Edited(id);
        });
    }
    PMInit::InstallFontMenu(this, [this](const QFont& f) { emit fontChosen(f); });
    PMInit::ShowFailures(this);
}

SUPage1View::~SUPage1View() = default;

void SUPage1View::Refresh() {
    SUPage1::Page& page = SUPage1::Instance();
    for (int id : SUPage1::TextFields)
        findChild<QLineEdit*>(Name(id))->setText(QString::fromStdString(page.Text(id)));
    for (int id : SUPage1::CheckBoxes) findChild<QCheckBox*>(Name(id))->setChecked(page.Checked(id));
    ShowThreads();
    MarkInvalid();
}

void SUPage1View::SetMultiDomainCheck(bool on) {
    SUPage1::Instance().SetChecked(SUPage1::ID::MultiDomain, on);
    ui_->id333->setChecked(on);
}

void SUPage1View::ShowThreads() {
    ui_->id332->setText(QString::fromStdString(
        Languages::StrToBufferN(lang_, "Page1.Threads", SUPage1::Instance().ThreadCount())));
}

void SUPage1View::Edited(int id) {
    switch (SUPage1::Instance().Edited(id)) {
        case SUPage1::Reaction::ThreadCountChanged:
            ShowThreads();
            break;
        case SUPage1::Reaction::LanguageChanged:
            SetLanguage(CommonSettings::CurrentLanguage());
            emit languageChanged();
            break;
        case SUPage1::Reaction::ModeSwitch:
            emit modeSwitchRequested(SUPage1::Instance().Checked(SUPage1::ID::MultiDomain));
            break;
        case SUPage1::Reaction::None:
            break;
    }
    MarkInvalid();
    PMInit::ShowFailures(this);
}

void SUPage1View::MarkInvalid() {
    auto bad = SUPage1::Instance().InvalidFields();
    for (int id : SUPage1::TextFields) {
        bool invalid = std::find(bad.begin(), bad.end(), id) != bad.end();
        findChild<QLineEdit*>(Name(id))->setStyleSheet(invalid ? "background: #ffd0d0" : "");
    }
}

QString SUPage1View::TabText() const {
    return QString::fromStdString(Languages::StrToBuffer(lang_, "Page1.tab"));
}

void SUPage1View::SetLanguage(Languages::LangHandle lang) {
    lang_ = lang;
    auto set = [&](QWidget* w, const char* label) {
        QString t = QString::fromStdString(Languages::StrToBuffer(lang, label));
        if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
        else if (auto* c = qobject_cast<QCheckBox*>(w)) c->setText(t);
        else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
    };
    set(ui_->id303, "Page1.SMTP");
    set(ui_->id314, "Page1.POP");
    set(ui_->id323, "Page1.MessageSubmission");
    set(ui_->id321, "Page1.MailRoot");
    for (QWidget* w : {static_cast<QWidget*>(ui_->id307), static_cast<QWidget*>(ui_->id320),
                       static_cast<QWidget*>(ui_->id329)})
        set(w, "Page1.Port");
    set(ui_->id335, "Page1.POP3SPort");
    for (QWidget* w : {static_cast<QWidget*>(ui_->id313), static_cast<QWidget*>(ui_->id315),
                       static_cast<QWidget*>(ui_->id330)})
        set(w, "Page1.Timeout");
    for (QWidget* w : {static_cast<QWidget*>(ui_->id311), static_cast<QWidget*>(ui_->id317),
                       static_cast<QWidget*>(ui_->id331)})
        set(w, "Page1.MaxUsers");
    for (QWidget* w : {static_cast<QWidget*>(ui_->id304), static_cast<QWidget*>(ui_->id305),
                       static_cast<QWidget*>(ui_->id306)})
        set(w, "Page1.Enabled");
    set(ui_->id334, "Page1.POP3SEnabled");
    set(ui_->id324, "Page1.Language");
    set(ui_->id333, "Rego.Multidomain");
    for (QAction* a : actions())
        if (a->objectName() == "FontMenu") a->setText(PMInit::Text("Menu.Font", "Font..."));
    ShowThreads();
}

void SUPage1View::StoreData(bool multidomain) {
    SUPage1::Instance().StoreData(multidomain);
    Refresh();
}
