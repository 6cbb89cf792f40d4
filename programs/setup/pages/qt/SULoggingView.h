// The logging page's window: dialogue 1900 bound to its SULogging logic, which
// the window owns.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "SULogging.h"

namespace Ui {
class SULoggingView;
}
class PageBinding;

class SULoggingView : public NotebookPage {
    Q_OBJECT
public:
    explicit SULoggingView(QWidget* parent = nullptr);
    ~SULoggingView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }

    SULogging::Page& Logic() { return *page_; }

private:
    void UpdateStates();

    std::unique_ptr<Ui::SULoggingView> ui_;
    std::unique_ptr<SULogging::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
