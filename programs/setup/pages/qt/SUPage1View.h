// The basic settings page's window: binds the controls of dialogue 300 to
// the SUPage1 logic.
#pragma once
#include <memory>

#include "NotebookPage.h"

namespace Ui {
class SUPage1View;
}

class SUPage1View : public NotebookPage {
    Q_OBJECT
public:
    explicit SUPage1View(QWidget* parent = nullptr);
    ~SUPage1View() override;

    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;

    // Shows the logic's field values again (after it changed them).
    void Refresh();
    void SetMultiDomainCheck(bool on);

private:
    void Edited(int id);
    void ShowThreads();
    void MarkInvalid();

    std::unique_ptr<Ui::SUPage1View> ui_;
    Languages::LangHandle lang_ = nullptr;
};
