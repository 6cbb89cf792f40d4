// The filter page's window: dialogue 1800 bound to its Filter logic.
#pragma once
#include <memory>

#include "Filter.h"
#include "NotebookPage.h"

namespace Ui {
class FilterView;
}
class PageBinding;

class FilterView : public NotebookPage {
    Q_OBJECT
public:
    explicit FilterView(QWidget* parent = nullptr);
    ~FilterView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    Filter::Page& Logic() { return *page_; }

private:
    std::unique_ptr<Ui::FilterView> ui_;
    std::unique_ptr<Filter::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
