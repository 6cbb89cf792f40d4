// The per-domain notebook window.
#include "DomainEditorDialog.h"

#include <QTabBar>
#include <QTabWidget>

#include "CommonSettings.h"
#include "DomainEditor.h"
#include "PMInit.h"
#include "SetupProfile.h"
#include "ui_DomainEditorDialog.h"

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
        if (entry.page < 0 || entry.page > 3) continue;
        NotebookPage* page = entry.create();
        page->setParent(ui_->id1601);
        page->SetLanguage(lang);
        ui_->id1601->addTab(page, page->TabText());
        pages_[static_cast<std::size_t>(entry.page)] = page;
        connect(page, &NotebookPage::fontChosen, this, [this](const QFont& f) {
            if (CommonSettings::UpdateFont(CommonSettings::FontGroup::DomainNotebook,
                                           PMInit::FontText(f)))
                ApplyFonts();
        });
    }
    ApplyFonts();
    if (startingPage < pages_.size() && pages_[startingPage] != nullptr)
        ui_->id1601->setCurrentWidget(pages_[startingPage]);
}

DomainEditorDialog::~DomainEditorDialog() = default;

void DomainEditorDialog::ApplyFonts() {
    QFont f = PMInit::ToQFont(CommonSettings::CurrentFont(CommonSettings::FontGroup::DomainNotebook));
    for (auto* p : pages_)
        if (p) p->SetPageFont(f);
}

std::uint8_t DomainEditorDialog::TopPage() const {
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (pages_[i] != nullptr && pages_[i] == ui_->id1601->currentWidget())
            return static_cast<std::uint8_t>(i);
    return 0;
}

void DomainEditorDialog::reject() {
    if (!closing_) {
        closing_ = true;
        PMInit::StoreWindow(this, iniFileName_, "DomainEditor", false);
        if (pages_[0]) pages_[0]->ClosePage();
        if (pages_[2]) pages_[2]->StoreData(true);
        if (pages_[3]) pages_[3]->StoreData(true);
    }
    QDialog::accept();
}

namespace DomainEditorWindow {

void Edit(QWidget* owner, const std::string& DomainName, const std::string& GlobalMailRoot,
          bool OpenAndClose, bool TNImode) {
    std::uint8_t start = 0;
    if (!DomainEditor::Begin(DomainName, GlobalMailRoot, start)) {
        PMInit::ShowFailures(owner);
        return;
    }
    std::uint8_t top = start;
    {
        DomainEditorDialog dialog(owner, DomainName, TNImode, start);
        if (OpenAndClose) {
            dialog.reject();
        } else {
            dialog.exec();
        }
        top = dialog.TopPage();
    }
    DomainEditor::End(DomainName, GlobalMailRoot, top);
    PMInit::ShowFailures(owner);
}

}  // namespace DomainEditorWindow
