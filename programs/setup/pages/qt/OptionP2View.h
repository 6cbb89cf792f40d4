// Option page 2's window: dialogue 380 bound to its OptionP2 logic, which the
// window owns.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "OptionP2.h"

namespace Ui {
class OptionP2View;
}
class PageBinding;

class OptionP2View : public NotebookPage {
    Q_OBJECT
public:
    explicit OptionP2View(QWidget* parent = nullptr);
    ~OptionP2View() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    // The POP3 user matching is shown only in multi-domain mode.
    void ModeChanged(bool multidomain) override;
    void SetPOP3Visible(bool visible);

    OptionP2::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::OptionP2View> ui_;
    std::unique_ptr<OptionP2::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
