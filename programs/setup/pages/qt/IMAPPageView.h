// The IMAP page's window: dialogue 2000 bound to its IMAPPage logic, which the
// window owns.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "IMAPPage.h"

namespace Ui {
class IMAPPageView;
}
class PageBinding;

class IMAPPageView : public NotebookPage {
    Q_OBJECT
public:
    explicit IMAPPageView(QWidget* parent = nullptr);
    ~IMAPPageView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    // Removed from the notebook: it stores as it goes.
    void ClosePage() override;

    IMAPPage::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::IMAPPageView> ui_;
    std::unique_ptr<IMAPPage::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
