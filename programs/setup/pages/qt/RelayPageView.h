// The relay page's window: dialogue 1700 bound to its RelayPage logic.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "RelayPage.h"

namespace Ui {
class RelayPageView;
}
class PageBinding;

class RelayPageView : public NotebookPage {
    Q_OBJECT
public:
    // `multidomain`: the frame's mode, for the rule that relaying everything
    // needs a server without local users (or domains).
    explicit RelayPageView(bool multidomain, QWidget* parent = nullptr);
    ~RelayPageView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    void ModeChanged(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    RelayPage::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::RelayPageView> ui_;
    std::unique_ptr<RelayPage::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
