// The main notebook window: builds the pages of the current mode, keeps their
// fonts and language in step, switches modes, and stores all at close.
#pragma once
#include <QDialog>
#include <array>
#include <memory>

#include "BigFrame.h"
#include "NotebookPage.h"

class QTabWidget;
class QTreeWidget;
namespace Ui {
class BigFrameDialog;
}

class BigFrameDialog : public QDialog {
    Q_OBJECT
public:
    BigFrameDialog(QWidget* owner, bool useTNI, const BigFrame::OpeningState& opening,
                   BigFrame::Page startingPage);
    ~BigFrameDialog() override;

    bool MultidomainMode() const { return multiDomain_; }
    QTabWidget* Notebook() const;
    NotebookPage* PageWindow(BigFrame::Page p) const { return pages_[p]; }

    // Font, language and mode changes (the notebook's private messages).
    void ApplyPageFonts(bool all);
    void SetLanguage();
    void SwitchMode(bool multidomain);
    void TurnToPage(BigFrame::Page p);

    // OK: every page stores, the notebook closes. Apply: every page stores.
    // Cancel (also Escape and the window's close button): the page edits
    // since the last Apply are dropped, after a question when there are any.
    void Apply();
    bool HasUnappliedEdits() const;
    // The page list beside the stack (the page group labels and page names).
    QTreeWidget* PageList() const;

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;

public slots:
    void reject() override;

private:
    // Stores every page; false (nothing stored) when the user chose to
    // correct a field that cannot be stored.
    bool StoreAll();
    void FillPageList();
    void SelectInPageList();
    void ShowHelp();
    void ShowAbout();
    void KeepMinimumSize();
    void BuildNotebook();
    void CreatePage(BigFrame::Page p);
    void ClosePageWindow(BigFrame::Page p);
    // Takes a page out of the notebook after it stored (a mode switch).
    void RemovePageWindow(BigFrame::Page p);
    void CloseNotebook();
    // Fields that cannot be stored: the user corrects them (false, the
    // notebook stays open) or drops those edits (true).
    bool ResolveInvalidFields();
    void SetTabFont(const QFont& font);

    std::unique_ptr<Ui::BigFrameDialog> ui_;
    std::string iniFileName_;
    bool useTNI_;
    bool multiDomain_;
    bool initialMultidomainSwitch_;
    bool acceptUnknown_;
    bool profileOpened_;
    bool changeInProgress_ = false;
    bool closing_ = false;
    BigFrame::Page startingPage_;
    std::string pageFont_;
    std::string labelledCode_;
    std::array<NotebookPage*, BigFrame::PageCount> pages_{};
    std::array<std::uint32_t, BigFrame::PageCount> IDofPage_{};
    std::uint32_t nextID_ = 1;
};

namespace BigFrameWindow {
// Shows the main notebook modally; returns when it is closed.
void OpenBigFrame(QWidget* owner, bool TNImode);
// The notebook while it is open (tests), else null.
BigFrameDialog* Current();
bool MultidomainMode();
}  // namespace BigFrameWindow
