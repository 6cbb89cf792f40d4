// The main notebook window.
#include "BigFrameDialog.h"

#include <QApplication>
#include <algorithm>
#include <QDir>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTimer>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QStyle>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include "CommonSettings.h"
#include "DialogButtons.h"
#include "HelpText.h"
#include "IMAPPage.h"
#include "KVSINI.h"
#include "PMInit.h"
#include "RProfstore.h"
#include "SUPage1.h"
#include "SUDomains.h"
#include "SUPage1View.h"
#include "Setup.h"
#include "SetupProfile.h"
#include "ui_BigFrameDialog.h"

namespace {
// Runs the main notebook window, which OpenBigFrame shows once the profile is ready. pages_ has
// one slot per BigFrame::Page, null where the page does not exist in the current mode; the tab
// widget and the list beside it are kept in step with it. BuildNotebook fills the slots,
// SwitchMode exchanges the pages that depend on the mode, StoreAll checks and then stores them,
// and CloseNotebook records the top page and the window's place and size. Font changes stay
// disabled while pages are built, exchanged or closed.
constexpr int RevertBox = 1559;  // the domains page's way back to single-domain mode

// The open dialog, or null. OpenBigFrame sets it after the constructor has run, so code called
// while the pages are first built gets null from Current and false from MultidomainMode.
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
    // An empty stored name counts as missing, but the default is not written back as SetFonts does
    // for the page fonts.
    SetTabFont(PMInit::ToQFont(tabFont && !tabFont->empty() ? *tabFont : CommonSettings::DefaultFont));
    PMInit::InstallFontMenu(ui_->id201->tabBar(), [this](const QFont& f) {
        if (changeInProgress_) return;
        std::string name = PMInit::FontText(f);
        SetupProfile::WriteText(iniFileName_, "Font", "MainNotebookTabs", name);
        SetTabFont(f);
    });
    // Every page's name stays in reach: a grouped list beside the stack in
    // place of the tab bar.
    ui_->id201->tabBar()->hide();
    connect(ui_->pageList, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (item == nullptr) return;
        // Group headings carry no page number, so choosing one turns no page.
        QVariant v = item->data(0, Qt::UserRole);
        if (v.isValid()) TurnToPage(static_cast<BigFrame::Page>(v.toInt()));
    });
    // Covers page turns made by code. SelectInPageList blocks the list's signals, so this
    // connection and the one above do not call each other in a circle.
    connect(ui_->id201, &QTabWidget::currentChanged, this, [this] { SelectInPageList(); });
    DialogButtons::Label(ui_->buttons);
    QPushButton* about = ui_->buttons->addButton(PMInit::Text("Buttons.About"), QDialogButtonBox::HelpRole);
    about->setObjectName("about");
    connect(ui_->buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &BigFrameDialog::accept);
    connect(ui_->buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &BigFrameDialog::reject);
    connect(ui_->buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &BigFrameDialog::Apply);
    connect(ui_->buttons->button(QDialogButtonBox::Help), &QPushButton::clicked, this, &BigFrameDialog::ShowHelp);
    connect(about, &QPushButton::clicked, this, &BigFrameDialog::ShowAbout);
    BuildNotebook();
    // Comes after BuildNotebook, when the pages exist and the minimum size is set.
    PMInit::RestoreSize(this, iniFileName_, "MainNotebook");
}

BigFrameDialog::~BigFrameDialog() = default;

QTreeWidget* BigFrameDialog::PageList() const { return ui_->pageList; }

// Rebuilds the list from pages_: a heading for each group that has a page in this mode, with its
// pages below in Page order. The page on top is selected again, because clearing the list loses
// the selection.
void BigFrameDialog::FillPageList() {
    QTreeWidget* list = ui_->pageList;
    // Without this, clearing and refilling would report changed items and turn pages halfway
    // through.
    QSignalBlocker quiet(list);
    list->clear();
    QWidget* top = ui_->id201->currentWidget();
    QTreeWidgetItem* current = nullptr;
    for (PageGroup g : AllPageGroups) {
        QTreeWidgetItem* group = nullptr;
        for (int i = 0; i < BigFrame::PageCount; ++i) {
            NotebookPage* page = pages_[static_cast<std::size_t>(i)];
            if (page == nullptr || GroupOf(static_cast<BigFrame::Page>(i)) != g) continue;
            if (group == nullptr) {
                group = new QTreeWidgetItem(list, QStringList(PMInit::Text(GroupLabel(g))));
                // Enabled but not selectable, so a heading cannot become the selected entry.
                group->setFlags(Qt::ItemIsEnabled);
                QFont bold = group->font(0);
                bold.setBold(true);
                group->setFont(0, bold);
            }
            auto* item = new QTreeWidgetItem(group, QStringList(page->TabText()));
            // The page number ties the item to its slot in pages_; the list's handler and
            // SelectInPageList read it back.
            item->setData(0, Qt::UserRole, i);
            if (page == top) current = item;
        }
    }
    list->expandAll();
    if (current != nullptr) list->setCurrentItem(current);
    // Wide enough for the longest name: no page name is ever cut.
    int widest = 0;
    for (int g = 0; g < list->topLevelItemCount(); ++g) {
        QTreeWidgetItem* group = list->topLevelItem(g);
        widest = std::max(widest, QFontMetrics(group->font(0)).horizontalAdvance(group->text(0)));
        for (int i = 0; i < group->childCount(); ++i)
            widest = std::max(widest, list->indentation() +
                                          QFontMetrics(group->child(i)->font(0)).horizontalAdvance(group->child(i)->text(0)));
    }
    // Adds the frame on both sides, the width of a scroll bar and 16 pixels to spare, so the
    // longest name still fits when the list scrolls.
    list->setFixedWidth(widest + 2 * list->frameWidth() + list->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 16);
}

void BigFrameDialog::SelectInPageList() {
    // Only the selection moves: the list is rebuilt when pages come and go,
    // never while one of its items is being chosen.
    QTreeWidget* list = ui_->pageList;
    // Keeps the new selection from calling TurnToPage in answer to a turn that has just happened.
    QSignalBlocker quiet(list);
    for (int g = 0; g < list->topLevelItemCount(); ++g)
        for (int i = 0; i < list->topLevelItem(g)->childCount(); ++i) {
            QTreeWidgetItem* item = list->topLevelItem(g)->child(i);
            if (pages_[static_cast<std::size_t>(item->data(0, Qt::UserRole).toInt())] == ui_->id201->currentWidget())
                list->setCurrentItem(item);
        }
}

void BigFrameDialog::KeepMinimumSize() {
    // The largest page decides: at this size nothing on any page is cut.
    setMinimumSize(layout()->minimumSize());
}

QTabWidget* BigFrameDialog::Notebook() const { return ui_->id201; }

void BigFrameDialog::SetTabFont(const QFont& font) { ui_->id201->tabBar()->setFont(font); }

// Makes the page from its entry in MainNotebookPages, inserts its tab and connects its signals; a
// page without an entry is passed over. The slot should be empty, since a pointer already in it is
// overwritten.
void BigFrameDialog::CreatePage(BigFrame::Page p) {
    for (const auto& entry : MainNotebookPages()) {
        if (entry.page != p) continue;
        NotebookPage* page = entry.create(PageContext{multiDomain_, acceptUnknown_});
        page->setParent(ui_->id201);
        int index = 0;
        // Counts the existing pages with lower numbers, so tabs stand in Page order however they
        // are created: with slots 0 and 2 filled, page 3 goes to index 2.
        for (int q = 0; q < p; ++q)
            if (pages_[static_cast<std::size_t>(q)] != nullptr) ++index;
        ui_->id201->insertTab(index, page, page->TabText());
        pages_[p] = page;
        // Each creation takes the next ID, so a page made again after a mode switch has a new one.
        // RemovePageWindow sets the entry to 0.
        IDofPage_[p] = nextID_++;
        connect(page, &NotebookPage::fontChosen, this, [this](const QFont& f) {
            // A fontChosen signal raised while the new font is being applied must not start
            // another round.
            if (changeInProgress_) return;
            changeInProgress_ = true;
            // False when the font is the same or font changes are disabled; the pages are then
            // left alone.
            if (CommonSettings::UpdateFont(CommonSettings::FontGroup::MainNotebook, PMInit::FontText(f)))
                ApplyPageFonts(true);
            changeInProgress_ = false;
        });
        connect(page, &NotebookPage::languageChanged, this, [this] { SetLanguage(); });
        connect(page, &NotebookPage::modeSwitchRequested, this,
                [this](bool multi) { SwitchMode(multi); });
        DialogButtons::NoDefaults(page);
        FillPageList();
        return;
    }
}

// Lets the page close itself before its window goes. The mode switch calls RemovePageWindow
// directly and leaves that step out.
void BigFrameDialog::ClosePageWindow(BigFrame::Page p) {
    NotebookPage* page = pages_[p];
    if (page == nullptr) return;
    page->ClosePage();
    RemovePageWindow(p);
}

void BigFrameDialog::RemovePageWindow(BigFrame::Page p) {
    NotebookPage* page = pages_[p];
    if (page == nullptr) return;
    // removeTab takes the page out of the notebook without deleting it, so the deletion below is a
    // separate step.
    ui_->id201->removeTab(ui_->id201->indexOf(page));
    pages_[p] = nullptr;
    IDofPage_[p] = 0;
    // Deleted only when control returns to the event loop, because the page may itself have sent
    // the signal that led here. Its slot is already null, so nothing reaches it through pages_
    // meanwhile.
    page->deleteLater();
    FillPageList();
}

// Creates the pages of the current mode in Page order, then gives them their mode, fonts and
// labels. Font changes are allowed only at the end, so nothing done while building is stored as
// the user's choice.
void BigFrameDialog::BuildNotebook() {
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        auto p = static_cast<BigFrame::Page>(i);
        if (!BigFrame::ExistsInMode(p, multiDomain_)) continue;
        CreatePage(p);
        // Done as soon as pstats exists, so the mail root is set before the pages that follow it
        // are created.
        if (p == BigFrame::pstats && pages_[BigFrame::pbase] != nullptr) {
            // The domain profiles lie under the mail root the basic page holds.
            std::string root = SUPage1::Current() ? SUPage1::Current()->CurrentMailRoot()
                                           : KVSINI::CurrentMailRoot();
            KVSINI::SetMailroot(root);
            SUDomains::SetMailRoot(root);
        }
    }
    // The flag serves only the pages created at opening; pages made by a later mode switch get
    // false.
    acceptUnknown_ = false;
    for (auto* page : pages_)
        if (page) page->ModeChanged(multiDomain_);
    ApplyPageFonts(true);
    SetLanguage();
    TurnToPage(startingPage_);
    DialogButtons::NoDefaults(this);
    KeepMinimumSize();
    CommonSettings::EnableFontChanges(true);
    PMInit::ShowFailures(this);
}

void BigFrameDialog::TurnToPage(BigFrame::Page p) {
    // A page that does not exist in this mode, such as a starting page belonging to the other
    // mode, leads to the first tab.
    if (p < BigFrame::PageCount && pages_[p] != nullptr) ui_->id201->setCurrentWidget(pages_[p]);
    else ui_->id201->setCurrentIndex(0);
}

// Pages tied to one mode get the font on each call, because a mode switch may just have created
// them. Pages of both modes get it only when the font has changed and all is true.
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
    // labelledCode_ is the language the pages now show, so they are relabelled only when the code
    // differs. The tab texts and the list are refreshed in either case.
    if (code != labelledCode_) {
        for (auto* page : pages_)
            if (page) page->SetLanguage(lang);
        labelledCode_ = code;
        setWindowTitle(QString::fromStdString(BigFrame::Title(
            lang, RProfstore::RemoteOperation(), profileOpened_, KVSINI::INIFilename())));
    }
    for (auto* page : pages_)
        if (page) ui_->id201->setTabText(ui_->id201->indexOf(page), page->TabText());
    FillPageList();
}

// Works in a fixed order: the old pages store their data through the callback given to
// BigFrame::SwitchMode, and only when that call succeeds are pages exchanged. multiDomain_ changes
// after that, so a refusal or a Cancel leaves the old mode and its pages standing.
void BigFrameDialog::SwitchMode(bool multidomain) {
    if (multidomain == multiDomain_) return;
    CommonSettings::EnableFontChanges(false);
    // The domains page's "return to single-domain mode" box stays unticked
    // whenever the mode stays multi-domain.
    auto untickRevert = [this] {
        if (PageModel::Model* m = pages_[BigFrame::pdomains] ? pages_[BigFrame::pdomains]->Model() : nullptr) {
            m->SetChecked(RevertBox, false);
            m->Changed(RevertBox);
        }
    };
    // Ends a refused switch. The argument keep is the mode that stays: true sets the basic page's
    // check back to multi-domain and unticks the revert box, false clears the check. It also
    // enables font changes again, which were disabled at the start.
    auto refuse = [this, untickRevert](const std::string& message, bool keep) {
        if (!message.empty()) {
            PMInit::MessageBox(this, QString::fromStdString(message), QMessageBox::Ok, QMessageBox::Warning,
                               true);
            RProfstore::TakeFailures();  // said above, in one message
        }
        if (keep) untickRevert();
        if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase])) basic->SetMultiDomainCheck(keep);
        CommonSettings::EnableFontChanges(true);
        PMInit::ShowFailures(this);
    };
    if (multidomain) {
        // The single-domain pages store what they hold before their users move;
        // they stay when the switch is refused.
        BigFrame::SwitchResult r = BigFrame::SwitchMode(true, [this] {
            // False, because these pages still hold single-domain data although the switch leads
            // to multi-domain mode.
            for (auto p : {BigFrame::puser, BigFrame::palias, BigFrame::plocal})
                if (pages_[p]) pages_[p]->StoreData(false);
            return true;
        });
        if (!r.ok) {
            refuse(r.message, false);
            return;
        }
        // Their data was stored in the callback, and the switch has succeeded, so the windows can
        // go.
        for (auto p : {BigFrame::puser, BigFrame::palias, BigFrame::plocal}) RemovePageWindow(p);
        // A successful switch can carry a message too; it is shown as a warning and does not stop
        // the exchange of pages.
        if (!r.message.empty())
            PMInit::MessageBox(this, QString::fromStdString(r.message), QMessageBox::Ok, QMessageBox::Warning, true);
        CreatePage(BigFrame::pdomains);
        acceptUnknown_ = false;
        // If the notebook opened in multi-domain mode on another page, the first switch back to
        // that mode does not turn to the domains page; later ones do.
        if (!(initialMultidomainSwitch_ && startingPage_ != BigFrame::pdomains))
            TurnToPage(BigFrame::pdomains);
        initialMultidomainSwitch_ = false;
    } else {
        std::string D = BigFrame::SingleDomainQuestionSubject();
        auto lang = CommonSettings::CurrentLanguage();
        // The wording given here stands in when the label is unknown in English too, since
        // StrToBufferA would then return the domain's name alone.
        QString question = QString::fromStdString(
            Languages::HasLabel(lang, "Rego.ToSingleDomain")
                ? Languages::StrToBufferA(lang, "Rego.ToSingleDomain", D)
                : "Return to single-domain mode? The users of " + D + " become the server's users.");
        auto answer = PMInit::MessageBox(this, question, QMessageBox::Ok | QMessageBox::Cancel,
                                         QMessageBox::Information, false);
        // Nothing has been stored or moved yet, so it is enough to set both boxes back and enable
        // font changes.
        if (answer != QMessageBox::Ok) {
            // The switch stays where the mode is.
            if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase]))
                basic->SetMultiDomainCheck(true);
            untickRevert();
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
        // The order here does not affect the tabs, because CreatePage places each one by its page
        // number.
        for (auto p : {BigFrame::plocal, BigFrame::palias, BigFrame::puser}) CreatePage(p);
        if (auto* basic = qobject_cast<SUPage1View*>(pages_[BigFrame::pbase]))
            basic->SetMultiDomainCheck(false);
        TurnToPage(BigFrame::pbase);
    }
    // The pages created above received the old mode in their PageContext; the ModeChanged calls
    // below tell them the new one.
    multiDomain_ = multidomain;
    ApplyPageFonts(false);
    auto lang = CommonSettings::CurrentLanguage();
    for (int i = 0; i < BigFrame::PageCount; ++i) {
        NotebookPage* page = pages_[static_cast<std::size_t>(i)];
        if (page == nullptr) continue;
        // Newly created pages have no labels in the current language yet, and the SetLanguage
        // method without arguments would skip them because the code has not changed.
        if (BigFrame::ModeOf(static_cast<BigFrame::Page>(i)) != BigFrame::PageMode::Both) page->SetLanguage(lang);
        page->ModeChanged(multiDomain_);
        // Some pages name themselves by the mode (the DKIM defaults).
        ui_->id201->setTabText(ui_->id201->indexOf(page), page->TabText());
    }
    DialogButtons::NoDefaults(this);
    FillPageList();
    CommonSettings::EnableFontChanges(true);
    PMInit::ShowFailures(this);
}

// Records the top page and the window's place and size, once only. From then on closing_ also
// makes Apply, accept and reject do nothing.
void BigFrameDialog::CloseNotebook() {
    if (closing_) return;
    closing_ = true;
    CommonSettings::EnableFontChanges(false);
    // Stays 0 if no page is on top. Otherwise the page's widget is matched to its slot, and its ID
    // goes to TopPage together with the table of IDs.
    std::uint32_t topID = 0;
    if (auto* w = ui_->id201->currentWidget())
        for (int i = 0; i < BigFrame::PageCount; ++i)
            if (pages_[static_cast<std::size_t>(i)] == w) topID = IDofPage_[static_cast<std::size_t>(i)];
    BigFrame::StoreStartingPage(iniFileName_, BigFrame::TopPage(IDofPage_, topID));
    PMInit::StoreWindow(this, iniFileName_, "MainNotebook", false);
    PMInit::StoreSize(this, iniFileName_, "MainNotebook");
}

// Serves both Apply and OK. It gives false, with nothing stored, when the user wants to correct a
// field. Failures met while storing are shown but still give true, so OK closes the window after
// them.
bool BigFrameDialog::StoreAll() {
    // An edit that cannot be stored is never lost silently: the user
    // corrects it or drops it knowingly; every valid edit is stored.
    if (!ResolveInvalidFields()) return false;
    for (BigFrame::Page p : BigFrame::StoreOrder(multiDomain_))
        if (pages_[p] != nullptr) {
            pages_[p]->StoreData(multiDomain_);
            pages_[p]->Applied();
        }
    PMInit::ShowFailures(this);
    return true;
}

void BigFrameDialog::Apply() {
    if (!closing_) StoreAll();
}

bool BigFrameDialog::HasUnappliedEdits() const {
    for (NotebookPage* page : pages_)
        if (page != nullptr && page->HasUnappliedEdits()) return true;
    return false;
}

void BigFrameDialog::ShowHelp() {
    auto* page = qobject_cast<NotebookPage*>(ui_->id201->currentWidget());
    if (page == nullptr) return;
    // The page's object name, such as "id300", is also the name of its section in the help file.
    std::string text = HelpText::ForPage(CommonSettings::LanguageCode(), page->objectName().toStdString());
    QMessageBox box(QMessageBox::Information, page->TabText(),
                    text.empty() ? PMInit::Text("Help.missing") : QString::fromStdString(text), QMessageBox::Ok,
                    this);
    box.setObjectName("helpBox");
    box.exec();
}

void BigFrameDialog::ShowAbout() {
    QMessageBox box(QMessageBox::Information, PMInit::Text("About.title"),
                    QString::fromStdString(Setup::GetProgramName()) + "\n\n" + PMInit::Text("About.text"),
                    QMessageBox::Ok, this);
    box.setObjectName("aboutBox");
    box.exec();
}

// Gathers the fields that cannot be stored from the pages that are not read-only and asks about
// them in one box. True means that there were none or that the user dropped those edits, so
// storing may go on.
bool BigFrameDialog::ResolveInvalidFields() {
    // The id is the field's number in the model and, written as "id" and the number, the object
    // name of its widget.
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
    // Only a click on the drop button discards edits; closing the box in another way counts as
    // wanting to correct them.
    if (box.clickedButton() != drop) {
        // Back to the first field in question; nothing is stored yet.
        TurnToPage(bad.front().page);
        if (auto* w = pages_[bad.front().page]->findChild<QWidget*>(
                QStringLiteral("id%1").arg(bad.front().id)))
            w->setFocus();
        return false;
    }
    // Drops just the listed edits; valid edits on the same pages are stored afterwards by
    // StoreAll.
    for (const Bad& b : bad) b.model->DropEdit(b.id);
    return true;
}

void BigFrameDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The button box makes OK the default as it shows; Return on a page must
    // not store and close.
    DialogButtons::NoDefaults(this);
}

void BigFrameDialog::accept() {
    // Storing comes before CloseNotebook, so the window stays open and usable when the user goes
    // back to correct a field.
    if (closing_ || !StoreAll()) return;
    CloseNotebook();
    QDialog::accept();
}

void BigFrameDialog::reject() {
    if (closing_) return;
    // Edits not yet applied would be lost here, so a false from DropEdits keeps the window open.
    if (HasUnappliedEdits() && !DialogButtons::DropEdits(this)) return;
    CloseNotebook();
    QDialog::reject();
}

namespace BigFrameWindow {

// Returns only when the notebook has closed. The recovery must come before PrepareProfile, whose
// result decides for which mode the dialog builds its pages.
void OpenBigFrame(QWidget* owner, bool TNImode) {
    std::string ini = CommonSettings::SetupININame(TNImode);
    CommonSettings::EnableFontChanges(false);
    BigFrame::Page start = BigFrame::LoadStartingPage(ini);
    // A change an interrupted Setup left is settled before anything is shown.
    BigFrame::Recovery recovery = BigFrame::RecoverInterruptedChange();
    if (!recovery.message.empty()) {
        // Taken out of the queue so that the next ShowFailures does not show them after the
        // recovery message.
        RProfstore::TakeFailures();
        PMInit::MessageBox(owner, QString::fromStdString(recovery.message), QMessageBox::Ok,
                           recovery.pending ? QMessageBox::Warning : QMessageBox::Information, recovery.pending);
    }
    BigFrame::OpeningState opening = BigFrame::PrepareProfile();
    IMAPPage::MigrateOldSettings();
    BigFrameDialog dialog(owner, TNImode, opening, start);
    CurrentPtr() = &dialog;
    dialog.exec();
    // Cleared before the dialog goes out of scope, so Current does not hand out a dead pointer.
    CurrentPtr() = nullptr;
}

BigFrameDialog* Current() { return CurrentPtr(); }

bool MultidomainMode() { return CurrentPtr() != nullptr && CurrentPtr()->MultidomainMode(); }

}  // namespace BigFrameWindow
