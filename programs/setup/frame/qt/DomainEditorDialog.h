// The per-domain notebook window (users, aliases, local host names, DKIM of
// one domain of a multi-domain server).
#pragma once
#include <QDialog>
#include <array>
#include <memory>
#include <string>

#include "NotebookPage.h"

namespace Ui {
class DomainEditorDialog;
}

class DomainEditorDialog : public QDialog {
    Q_OBJECT
public:
    DomainEditorDialog(QWidget* owner, const std::string& domain, bool useTNI,
                       std::uint8_t startingPage);
    ~DomainEditorDialog() override;
    std::uint8_t TopPage() const;

    // As the main notebook: OK stores and closes, Apply stores, Cancel drops
    // the page edits since the last Apply (asking when there are any). The
    // users and aliases pages act at once and have none.
    void Apply();
    bool HasUnappliedEdits() const;

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;

public slots:
    void reject() override;

private:
    void ApplyFonts();
    void StorePages();
    void Finish();
    std::unique_ptr<Ui::DomainEditorDialog> ui_;
    std::string iniFileName_;
    std::array<NotebookPage*, 4> pages_{};
    bool closing_ = false;
};

namespace DomainEditorWindow {
// Edits one domain; with OpenAndClose the window closes right after it is
// built, so that its pages write their first values.
void Edit(QWidget* owner, const std::string& DomainName, const std::string& GlobalMailRoot,
          bool OpenAndClose, bool TNImode);
}  // namespace DomainEditorWindow
