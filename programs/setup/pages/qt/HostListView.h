// A host-list page's window: one form for the seven lists, its controls
// named after the category's dialogue IDs, bound to its HostListPages logic.
#pragma once
#include <memory>
#include <string>

#include "HostListPages.h"
#include "NotebookPage.h"

namespace Ui {
class HostListView;
}
class PageBinding;
class QListWidget;

class HostListView : public NotebookPage {
    Q_OBJECT
public:
    HostListView(HostListPages::Category category, bool multidomain, QWidget* parent = nullptr);
    ~HostListView() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    void ModeChanged(bool multidomain) override;
    PageModel::Model* Model() override { return page_.get(); }
    HostListPages::Page& Logic() { return *page_; }

private:
    void NameControls();
    void ShowList(int select);
    void UpdateButtons();
    void ShowModeParts();
    void AskAdd();
    void AskEdit();
    void Refused(const std::string& message);

    std::unique_ptr<Ui::HostListView> ui_;
    std::unique_ptr<HostListPages::Page> page_;
    std::string tabKey_, headingKey_, explainKey_;
    PageBinding* binding_ = nullptr;  // owned by this window
};
