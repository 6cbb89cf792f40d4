// The basic settings page's window: dialogue 300 bound to its SUPage1 logic,
// which the window owns.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "SUPage1.h"

namespace Ui {
class SUPage1View;
}
class PageBinding;

class SUPage1View : public NotebookPage {
    Q_OBJECT
public:
    explicit SUPage1View(QWidget* parent = nullptr);
    ~SUPage1View() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }

    SUPage1::Page& Logic() { return *page_; }
    void SetMultiDomainCheck(bool on);

private:
    void ShowThreads();

    std::unique_ptr<Ui::SUPage1View> ui_;
    std::unique_ptr<SUPage1::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
