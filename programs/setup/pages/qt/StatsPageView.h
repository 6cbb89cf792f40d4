// The statistics page's window: dialogue 2300 bound to its StatsPage logic.
// Live figures are read again every 2 seconds by a timer on the window's own
// thread, which stops when the page closes.
#pragma once
#include <memory>

#include "NotebookPage.h"
#include "StatsPage.h"

namespace Ui {
class StatsPageView;
}
class PageBinding;
class QTimer;

class StatsPageView : public NotebookPage {
    Q_OBJECT
public:
    explicit StatsPageView(QWidget* parent = nullptr);
    // For tests: another block and lock, another wait limit.
    StatsPageView(StatsPage::SharedNames names, std::chrono::milliseconds lockWait,
                  QWidget* parent = nullptr);
    ~StatsPageView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool /*multidomain*/) override {}  // the switch is written when clicked
    void ClosePage() override;
    PageModel::Model* Model() override { return page_.get(); }
    StatsPage::Page& Logic() { return *page_; }
    bool Refreshing() const;

    static constexpr int RefreshMilliseconds = 2000;

private:
    void ShowFigures();
    void ShowGroups();

    std::unique_ptr<Ui::StatsPageView> ui_;
    std::unique_ptr<StatsPage::Page> page_;
    PageBinding* binding_ = nullptr;  // owned by this window
    QTimer* timer_ = nullptr;         // owned by this window
};
