// The blacklist page's window: dialogue 1400 bound to its BlackLists logic.
#pragma once
#include <memory>

#include "BlackLists.h"
#include "NotebookPage.h"

namespace Ui {
class BlackListsView;
}
class PageBinding;

class BlackListsView : public NotebookPage {
    Q_OBJECT
public:
    explicit BlackListsView(QWidget* parent = nullptr);
    ~BlackListsView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    BlackLists::Page& Logic() { return *page_; }

private:
    std::unique_ptr<Ui::BlackListsView> ui_;
    std::unique_ptr<BlackLists::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
