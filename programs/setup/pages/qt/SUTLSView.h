// The TLS page's window: dialogue 2250 bound to its SUTLS logic.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "SUTLS.h"

namespace Ui {
// Declares the TLS page's window, which owns its logic and form. The private methods rebuild the
// chain list, match the buttons to the selection and ask for names.
class SUTLSView;
}
class PageBinding;

class SUTLSView : public NotebookPage {
    Q_OBJECT
public:
    explicit SUTLSView(QWidget* parent = nullptr);
    ~SUTLSView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    SUTLS::Page& Logic() { return *page_; }

private:
    // A select of -1 requests no selection.
    void ShowList(int select);
    void UpdateButtons();
    void AskAdd();
    void AskRevise();

    std::unique_ptr<Ui::SUTLSView> ui_;
    std::unique_ptr<SUTLS::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
