// The main notebook window.
#include "BigFrameDialog.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "PMInit.h"
#include "RProfstore.h"
#include "SUPage1.h"
#include "SUDomains.h"
#include "SUPage1View.h"
#include "SetupProfile.h"
#include "ui_BigFrameDialog.h"

namespace {
BigFrameDialog*& CurrentPtr() {
    static BigFrameDialog* p = nullptr;
    return p;
}
}  // namespace

BigFrameDialog::BigFrameDialog(QWidget* owner, bool useTNI, const BigFrame::OpeningState& opening,
                               BigFrame::Page startingPage)
    : QDialog(owner),
      ui_(new Ui::BigFrameDialog),
      iniFileName_(CommonSettings::SetupININame(useTNI)),
      useTNI_(useTNI),
      multiDomain_(opening.multiDomain),
      initialMultidomainSwitch_(opening.multiDomain),
      acceptUnknown_(opening.acceptUnknown),
      profileOpened_(opening.profileOpened),
      startingPage_(startingPage) {
    ui_->setupUi(this);
    setObjectName("id200");
    PMInit::RestoreWindow(this, iniFileName_, "MainNotebook", false);
    setWindowTitle(QString::fromStdString(
        BigFrame::Title(CommonSettings::CurrentLanguage(), RProfstore::RemoteOperation(),
                        profileOpened_, KVSINI::INIFilename())));
    auto tabFont = SetupProfile::ReadText(iniFileName_, "Font", "MainNotebookTabs");
    SetTabFont(PMInit::ToQFont(tabFont && !tabFont->empty() ? *tabFont : CommonSettings::DefaultFont));
    PMInit::InstallFontMenu(ui_->id201->tabBar(), [this](const QFont& f) {
        if (changeInProgress_) return;
        std::string name = PMInit::FontText(f);
        SetupProfile::WriteText(iniFileName_, "Font", "MainNotebookTabs", name);
        SetTabFont(f);
    });
    BuildNotebook();
}

BigFrameDialog::~BigFrameDialog() = default;

QTabWidget* BigFrameDialog::Notebook() const { return ui_->id201; }

void BigFrameDialog::SetTabFont(const QFont& font) { ui_->id201->tabBar()->setFont(font); }

void BigFrameDialog::CreatePage(BigFrame::Page p) {
    for (const auto& entry : MainNotebookPages()) {
        if (entry.page != p) continue;
        NotebookPage* page = entry.create(PageContext{multiDomain_, acceptUnknown_});
        page->setParent(ui_->id201);
        int index = 0;
        for (int q = 0; q < p; ++q)
            if (pages_[static_cast<std::size_t>(q)] != nullptr) ++index;
        ui_->id201->insertTab(index, page, page->TabText());
        pages_[p] = page;
        IDofPage_[p] = nextID_++;
        connect(page, &NotebookPage::fontChosen, this, [this](const QFont& f) {
            if (changeInProgress_) return;
            changeInProgress_ = true;
            if (CommonSettings::UpdateFont(CommonSettings::FontGroup::MainNotebook, PMInit::FontText(f)))
                ApplyPageFonts(true);
            changeInProgress_ = false;
        });
        connect(page, &NotebookPage::languageChanged, this, [this] { SetLanguage(); });
        connect(page, &NotebookPage::modeSwitchRequested, this,
                [this](bool multi) { SwitchMode(multi); });
        return;
    }
}

void BigFrameDialog::ClosePageWindow(BigFrame::Page p) {
    NotebookPage* page = pages_[p];
    if (page == nullptr) return;
    page->ClosePage();
    RemovePageWindow(p);
}

void BigFrameDialog::RemovePageWindow(BigFrame::Page p) {
    NotebookPage* page = pages_[p];
    if (page == nullptr) return;
    ui_->id201->removeTab(ui_->id201->indexOf(page));
    pages_[p] = nullptr;
    IDofPage_[p] = 0;
    page->deleteLater();
}

void BigFrameDialog::BuildNotebook() {
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        auto p = static_cast<BigFrame::Page>(i);
        if (!BigFrame::ExistsInMode(p, multiDomain_)) continue;
        CreatePage(p);
        if (p == BigFrame::pstats && pages_[BigFrame::pbase] != nullptr) {
            // The domain profiles lie under the mail root the basic page holds.
            std::string root = SUPage1::Current() ? SUPage1::Current()->CurrentMailRoot()
                                           : KVSINI::CurrentMailRoot();
            KVSINI::SetMailroot(root);
            SUDomains::SetMailRoot(root);
        }
    }
    acceptUnknown_ = false;
    for (auto* page : pages_)
        if (page) page->ModeChanged(multiDomain_);
    ApplyPageFonts(true);
    SetLanguage();
    TurnToPage(startingPage_);
    CommonSettings::EnableFontChanges(true);
    PMInit::ShowFailures(this);
}

void BigFrameDialog::TurnToPage(BigFrame::Page p) {
    if (p < BigFrame::PageCount && pages_[p] != nullptr) ui_->id201->setCurrentWidget(pages_[p]);
    else ui_->id201->setCurrentIndex(0);
}

void BigFrameDialog::ApplyPageFonts(bool all) {
    std::string font = CommonSettings::CurrentFont(CommonSettings::FontGroup::MainNotebook);
    bool changed = font != pageFont_;
    if (changed) pageFont_ = font;
    QFont f = PMInit::ToQFont(pageFont_);
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        NotebookPage* page = pages_[static_cast<std::size_t>(i)];
        if (page == nullptr) continue;
        bool modeDependent = BigFrame::ModeOf(static_cast<BigFrame::Page>(i)) != BigFrame::PageMode::Both;
        if (modeDependent || (changed && all)) page->SetPageFont(f);
    }
}

void BigFrameDialog::SetLanguage() {
    std::string code = CommonSettings::LanguageCode();
    auto lang = CommonSettings::CurrentLanguage();
    if (code != labelledCode_) {
        for (auto* page : pages_)
            if (page) page->SetLanguage(lang);
        labelledCode_ = code;
        setWindowTitle(QString::fromStdString(BigFrame::Title(
            lang, RProfstore::RemoteOperation(), profileOpened_, KVSINI::INIFilename())));
    }
    for (auto* page : pages_)
        if (page) ui_->id201->setTabText(ui_->id201->indexOf(page), page->TabText());
}

void BigFrameDialog::SwitchMode(bool multidomain) {
    if (multidomain == multiDomain_) return;
    CommonSettings::EnableFontChanges(false);
    auto refuse = [this](const std::string& message, bool keep) {
        if (!message.empty())
            PMInit::MessageBox(this, QString::fromStdString(message), QMessageBox::Ok, QMessageBox::Warning,
                               true);
        if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase])) basic->SetMultiDomainCheck(keep);
        CommonSettings::EnableFontChanges(true);
        PMInit::ShowFailures(this);
    };
    if (multidomain) {
        // The single-domain pages store what they hold before their users move;
        // they stay when the switch is refused.
        BigFrame::SwitchResult r = BigFrame::SwitchMode(true, [this] {
            for (auto p : {BigFrame::puser, BigFrame::palias, BigFrame::plocal})
                if (pages_[p]) pages_[p]->StoreData(false);
            return true;
        });
        if (!r.ok) {
            refuse(r.message, false);
            return;
        }
        for (auto p : {BigFrame::puser, BigFrame::palias, BigFrame::plocal}) RemovePageWindow(p);
        if (!r.message.empty())
            PMInit::MessageBox(this, QString::fromStdString(r.message), QMessageBox::Ok, QMessageBox::Warning, true);
        CreatePage(BigFrame::pdomains);
        acceptUnknown_ = false;
        if (!(initialMultidomainSwitch_ && startingPage_ != BigFrame::pdomains))
            TurnToPage(BigFrame::pdomains);
        initialMultidomainSwitch_ = false;
    } else {
        std::string D = BigFrame::SingleDomainQuestionSubject();
        auto lang = CommonSettings::CurrentLanguage();
        QString question = QString::fromStdString(
            Languages::HasLabel(lang, "Rego.ToSingleDomain")
                ? Languages::StrToBufferA(lang, "Rego.ToSingleDomain", D)
                : "Return to single-domain mode? The users of " + D + " become the server's users.");
        auto answer = PMInit::MessageBox(this, question, QMessageBox::Ok | QMessageBox::Cancel,
                                         QMessageBox::Information, false);
        if (answer != QMessageBox::Ok) {
            // The switch stays where the mode is.
            if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase]))
                basic->SetMultiDomainCheck(true);
            CommonSettings::EnableFontChanges(true);
            return;
        }
        BigFrame::SwitchResult r = BigFrame::SwitchMode(false, [this] {
            if (pages_[BigFrame::pdomains]) pages_[BigFrame::pdomains]->StoreData(true);
            return true;
        });
        if (!r.ok) {
            refuse(r.message, true);
            return;
        }
        RemovePageWindow(BigFrame::pdomains);
        if (!r.message.empty())
            PMInit::MessageBox(this, QString::fromStdString(r.message), QMessageBox::Ok, QMessageBox::Warning, true);
        for (auto p : {BigFrame::plocal, BigFrame::palias, BigFrame::puser}) CreatePage(p);
        if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase]))
            basic->SetMultiDomainCheck(false);
        TurnToPage(BigFrame::pbase);
    }
    multiDomain_ = multidomain;
    ApplyPageFonts(false);
    auto lang = CommonSettings::CurrentLanguage();
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        NotebookPage* page = pages_[static_cast<std::size_t>(i)];
        if (page == nullptr) continue;
        if (BigFrame::ModeOf(static_cast<BigFrame::Page>(i)) != BigFrame::PageMode::Both) {
            page->SetLanguage(lang);
            ui_->id201->setTabText(ui_->id201->indexOf(page), page->TabText());
        }
        page->ModeChanged(multiDomain_);
    }
    CommonSettings::EnableFontChanges(true);
    PMInit::ShowFailures(this);
}

void BigFrameDialog::CloseNotebook() {
    if (closing_) return;
    closing_ = true;
    CommonSettings::EnableFontChanges(false);
    std::uint32_t topID = 0;
    if (auto* w = ui_->id201->currentWidget())
        for (int i = 0; i < BigFrame::PageCount; ++i)
            if (pages_[static_cast<std::size_t>(i)] == w) topID = IDofPage_[static_cast<std::size_t>(i)];
    BigFrame::StoreStartingPage(iniFileName_, BigFrame::TopPage(IDofPage_, topID));
    PMInit::StoreWindow(this, iniFileName_, "MainNotebook", false);
    for (BigFrame::Page p : BigFrame::StoreOrder(multiDomain_))
        if (pages_[p] != nullptr) pages_[p]->StoreData(multiDomain_);
    PMInit::ShowFailures(this);
}

bool BigFrameDialog::ResolveInvalidFields() {
    struct Bad {
        BigFrame::Page page;
        PageModel::Model* model;
        int id;
    };
    std::vector<Bad> bad;
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        NotebookPage* page = pages_[static_cast<std::size_t>(i)];
        PageModel::Model* model = page ? page->Model() : nullptr;
        if (model == nullptr || model->ReadOnly()) continue;
        for (int id : model->InvalidFields()) bad.push_back({static_cast<BigFrame::Page>(i), model, id});
    }
    if (bad.empty()) return true;
    QString text = PMInit::Text("Close.invalid", "These fields cannot be stored:");
    for (const Bad& b : bad) text += "\n" + QString::fromStdString(b.model->Problem(b.id));
    QMessageBox box(QMessageBox::Warning, PMInit::Text("Close.title", "Fields that cannot be stored"),
                    text, QMessageBox::NoButton, this);
    box.setObjectName("closeQuestion");
    QPushButton* correct =
        box.addButton(PMInit::Text("Close.correct", "Correct them"), QMessageBox::RejectRole);
    QPushButton* drop = box.addButton(PMInit::Text("Close.drop", "Drop these edits and close"),
                                      QMessageBox::DestructiveRole);
    correct->setObjectName("correct");
    drop->setObjectName("drop");
    box.setDefaultButton(correct);
    box.exec();
    if (box.clickedButton() != drop) {
        // Back to the first field in question; nothing is stored yet.
        TurnToPage(bad.front().page);
        if (auto* w = pages_[bad.front().page]->findChild<QWidget*>(
                QStringLiteral("id%1").arg(bad.front().id)))
            w->setFocus();
        return false;
    }
    for (const Bad& b : bad) b.model->DropEdit(b.id);
    return true;
}

void BigFrameDialog::reject() {
    // An edit that cannot be stored is never lost silently: the user
    // corrects it or drops it knowingly; every valid edit is stored.
    if (closing_ || !ResolveInvalidFields()) return;
    CloseNotebook();
    QDialog::accept();
}

namespace {

// For review (scripts/setup-screens.sh): with KELVOR_SCREENSHOTS naming a
// directory, every page of the notebook is drawn into a PNG there, then the
// notebook closes as if the user had closed it.
void TakeScreenshots(BigFrameDialog* nb, const QString& dir) {
    QTabWidget* tabs = nb->Notebook();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        QApplication::processEvents();
        QString name = QStringLiteral("%1-%2-%3.png")
                           .arg(i, 2, 10, QLatin1Char('0'))
                           .arg(tabs->widget(i)->objectName(),
                                tabs->tabText(i).simplified().replace(QRegularExpression("[^A-Za-z0-9]+"), "_"));
        nb->grab().save(QDir(dir).filePath(name));
    }
    nb->reject();
}

}  // namespace

namespace BigFrameWindow {

void OpenBigFrame(QWidget* owner, bool TNImode) {
    std::string ini = CommonSettings::SetupININame(TNImode);
    CommonSettings::EnableFontChanges(false);
    BigFrame::Page start = BigFrame::LoadStartingPage(ini);
    // A change an interrupted Setup left is settled before anything is shown.
    BigFrame::Recovery recovery = BigFrame::RecoverInterruptedChange();
    if (!recovery.message.empty()) {
        RProfstore::TakeFailures();
        PMInit::MessageBox(owner, QString::fromStdString(recovery.message), QMessageBox::Ok,
                           recovery.pending ? QMessageBox::Warning : QMessageBox::Information, recovery.pending);
    }
    BigFrame::OpeningState opening = BigFrame::PrepareProfile();
    QString shots = qEnvironmentVariable("KELVOR_SCREENSHOTS");
    // Message boxes shown meanwhile (failures, questions) are drawn too and
    // answered with their default button.
    QTimer boxes;
    int boxCount = 0;
    if (!shots.isEmpty()) {
        QObject::connect(&boxes, &QTimer::timeout, [&boxCount, shots] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            box->grab().save(QDir(shots).filePath(QStringLiteral("box-%1.png").arg(++boxCount)));
            if (QAbstractButton* b = box->defaultButton()) b->click();
            else box->reject();
        });
        boxes.start(200);
    }
    BigFrameDialog dialog(owner, TNImode, opening, start);
    CurrentPtr() = &dialog;
    if (!shots.isEmpty())
        QTimer::singleShot(300, &dialog, [&dialog, shots] { TakeScreenshots(&dialog, shots); });
    dialog.exec();
    CurrentPtr() = nullptr;
}

BigFrameDialog* Current() { return CurrentPtr(); }

bool MultidomainMode() { return CurrentPtr() != nullptr && CurrentPtr()->MultidomainMode(); }

}  // namespace BigFrameWindow
