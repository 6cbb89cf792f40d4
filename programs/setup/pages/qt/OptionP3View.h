// Option page 3's window: dialogue 2100 bound to its OptionP3 logic, which the
// window owns.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "OptionP3.h"

namespace Ui {
class OptionP3View;
}
class PageBinding;

class OptionP3View : public NotebookPage {
    Q_OBJECT
public:
    explicit OptionP3View(QWidget* parent = nullptr);
    ~OptionP3View() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }

    OptionP3::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::OptionP3View> ui_;
    std::unique_ptr<OptionP3::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
