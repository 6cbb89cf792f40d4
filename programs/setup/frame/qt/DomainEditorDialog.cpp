// The per-domain notebook window.
#include "DomainEditorDialog.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>

#include "CommonSettings.h"
#include "DialogButtons.h"
#include "DomainEditor.h"
#include "PMInit.h"
#include "SetupProfile.h"
#include "ui_DomainEditorDialog.h"

// Pages are created, labelled and entered in pages_ first, because ApplyFonts and the choice of
// the starting tab both work through that array. The tab widget owns the pages; pages_ only points
// at them. The buttons are wired one by one to accept, reject and Apply.
DomainEditorDialog::DomainEditorDialog(QWidget* owner, const std::string& domain, bool useTNI,
                                       std::uint8_t startingPage)
    : QDialog(owner), ui_(new Ui::DomainEditorDialog), iniFileName_(CommonSettings::SetupININame(useTNI)) {
    ui_->setupUi(this);
    setObjectName("id1600");
    PMInit::RestoreWindow(this, iniFileName_, "DomainEditor", false);
    setWindowTitle(PMInit::Text("DomainEditor.title", "Domain = ") + QString::fromStdString(domain));
    auto tabFont = SetupProfile::ReadText(iniFileName_, "Font", "DomainNotebookTabs");
    ui_->id1601->tabBar()->setFont(
        PMInit::ToQFont(tabFont && !tabFont->empty() ? *tabFont : CommonSettings::DefaultFont));
    PMInit::InstallFontMenu(ui_->id1601->tabBar(), [this](const QFont& f) {
        SetupProfile::WriteText(iniFileName_, "Font", "DomainNotebookTabs", PMInit::FontText(f));
        ui_->id1601->tabBar()->setFont(f);
    });
    auto lang = CommonSettings::CurrentLanguage();
    for (const auto& entry : DomainNotebookPages()) {
        // The page number indexes the four slots of pages_ below, so an entry outside 0 to 3 is
        // skipped before its page is even created.
        if (entry.page < 0 || entry.page > 3) continue;
        NotebookPage* page = entry.create();
        page->setParent(ui_->id1601);
        page->SetLanguage(lang);
        ui_->id1601->addTab(page, page->TabText());
        pages_[static_cast<std::size_t>(entry.page)] = page;
        connect(page, &NotebookPage::fontChosen, this, [this](const QFont& f) {
            // A font chosen on one page goes to the whole group: when UpdateFont returns true,
            // ApplyFonts reads it back and sets it on every page.
            if (CommonSettings::UpdateFont(CommonSettings::FontGroup::DomainNotebook,
                                           PMInit::FontText(f)))
                ApplyFonts();
        });
    }
    ApplyFonts();
    // The size test comes first, so a start of 7 never reads past the array; the current tab then
    // stays as it is.
    if (startingPage < pages_.size() && pages_[startingPage] != nullptr)
        ui_->id1601->setCurrentWidget(pages_[startingPage]);
    DialogButtons::Label(ui_->buttons);
    DialogButtons::NoDefaults(this);
    PMInit::RestoreSize(this, iniFileName_, "DomainEditor");
    connect(ui_->buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &DomainEditorDialog::accept);
    connect(ui_->buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this,
            &DomainEditorDialog::reject);
    connect(ui_->buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &DomainEditorDialog::Apply);
}

DomainEditorDialog::~DomainEditorDialog() = default;

void DomainEditorDialog::ApplyFonts() {
    QFont f = PMInit::ToQFont(CommonSettings::CurrentFont(CommonSettings::FontGroup::DomainNotebook));
    for (auto* p : pages_)
        if (p) p->SetPageFont(f);
}

// Gives the index in pages_, which need not equal the tab position when a page is absent. 0 is
// also the answer when no page matches.
std::uint8_t DomainEditorDialog::TopPage() const {
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] != nullptr && pages_[i] == ui_->id1601->currentWidget())
            return static_cast<std::uint8_t>(i);
    return 0;
}

void DomainEditorDialog::StorePages() {
    // Only local host names (2) and DKIM (3) are stored here, since users and aliases act at once.
    // Applied follows StoreData so that, by default, the stored edits no longer count as
    // unapplied.
    for (std::size_t i : {std::size_t(2), std::size_t(3)})
        if (pages_[i]) {
            pages_[i]->StoreData(true);
            pages_[i]->Applied();
        }
    PMInit::ShowFailures(this);
}

void DomainEditorDialog::Apply() {
    if (!closing_) StorePages();
}

bool DomainEditorDialog::HasUnappliedEdits() const {
    for (NotebookPage* p : pages_)
        if (p != nullptr && p->HasUnappliedEdits()) return true;
    return false;
}

// Shared end of accept and reject. closing_ is set first, so that further calls of accept, reject
// or Apply do nothing. It runs before the QDialog call that hides the window, and only page 0 gets
// ClosePage.
void DomainEditorDialog::Finish() {
    closing_ = true;
    PMInit::StoreWindow(this, iniFileName_, "DomainEditor", false);
    PMInit::StoreSize(this, iniFileName_, "DomainEditor");
    if (pages_[0]) pages_[0]->ClosePage();
}

void DomainEditorDialog::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The button box makes OK the default as it shows; Return on a page must
    // not store and close.
    DialogButtons::NoDefaults(this);
}

void DomainEditorDialog::accept() {
    if (closing_) return;
    StorePages();
    Finish();
    QDialog::accept();
}

void DomainEditorDialog::reject() {
    if (closing_) return;
    // QDialog also sends Escape and the window's close button here, so they ask the same question.
    // Choosing keep returns before Finish, leaving the window open and closing_ false.
    if (HasUnappliedEdits() && !DialogButtons::DropEdits(this)) return;
    Finish();
    QDialog::reject();
}

namespace DomainEditorWindow {

void Edit(QWidget* owner, const std::string& DomainName, const std::string& GlobalMailRoot,
          bool OpenAndClose, bool TNImode) {
    std::uint8_t start = 0;
    // When Begin fails, no window is built and End is not called.
    if (!DomainEditor::Begin(DomainName, GlobalMailRoot, start)) {
        PMInit::ShowFailures(owner);
        return;
    }
    std::uint8_t top = start;
    {
        DomainEditorDialog dialog(owner, DomainName, TNImode, start);
        if (OpenAndClose) {
            // accept runs without exec, so pages 2 and 3 are stored and page 0 is closed without a
            // modal loop.
            dialog.accept();
        } else {
            dialog.exec();
        }
        // The page is read while the dialog still exists; the block then destroys the window and
        // its pages before End runs. End follows a cancelled dialog too.
        top = dialog.TopPage();
    }
    DomainEditor::End(DomainName, GlobalMailRoot, top);
    PMInit::ShowFailures(owner);
}

}  // namespace DomainEditorWindow
