// The DKIM page's window: dialogue 2200 bound to its DKIM logic, for the
// master profile (main notebook) or one domain (that domain's notebook).
#pragma once
#include <memory>
#include <string>

#include "DKIM.h"
#include "NotebookPage.h"

namespace Ui {
class DKIMView;
}
class PageBinding;

class DKIMView : public NotebookPage {
    Q_OBJECT
public:
    // domain: empty for the master profile.
    explicit DKIMView(std::string domain = {}, QWidget* parent = nullptr);
    ~DKIMView() override;

    // Multi-domain mode, main notebook: the page edits every domain's
    // defaults; the tab says so and an explanation is shown.
    void DefaultStyle(bool on);

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    void ModeChanged(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    DKIM::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::DKIMView> ui_;
    std::unique_ptr<DKIM::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
    bool defaultStyle_ = false;
};
