// Option page 1's window: dialogue 350 bound to its OptionP1 logic, which the
// window owns. It shows the looked-up host name when the look-up ends.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "OptionP1.h"

class QTimer;
namespace Ui {
class OptionP1View;
}
class PageBinding;

class OptionP1View : public NotebookPage {
    Q_OBJECT
public:
    explicit OptionP1View(QWidget* parent = nullptr);
    ~OptionP1View() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }

    OptionP1::Page& Logic() { return *page_; }

private:
    void UpdateStates();
    QTimer* lookupTimer_ = nullptr;

    std::unique_ptr<Ui::OptionP1View> ui_;
    std::unique_ptr<OptionP1::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
