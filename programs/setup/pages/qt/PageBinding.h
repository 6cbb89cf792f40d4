// Ties a page window made from a .ui file to its headless page model: the
// controls named "id<N>" show and edit the model's values, labels come from
// the language by key, invalid fields are marked, the logic's changes are
// shown, and an edit's reaction reaches the notebook.
#pragma once
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Languages.h"
#include "PageModel.h"

class NotebookPage;
class QWidget;

class PageBinding : public QObject {
    Q_OBJECT
public:
    // A control's text from a label key (QLabel, button, check box, radio
    // button, group box, or the page's tab when id is 0).
    struct Label {
        int id;
        const char* key;
    };

    // Connects every declared control of the model that the page holds.
    PageBinding(NotebookPage* page, PageModel::Model& model, std::vector<Label> labels,
                const char* tabKey);

    // Sets every label (and the "Font..." menu entry) from the language.
    void SetLanguage(Languages::LangHandle lang);
    Languages::LangHandle Language() const { return lang_; }
    QString TabText() const;

    // Shows every value of the model again and marks the invalid fields.
    void Refresh();
    // Shows one control's value again (0: all).
    void Show(int id);

    // Called after the binding showed a value the logic changed: for derived
    // displays the page draws itself (e.g. a count made from several fields).
    std::function<void(int id)> onChanged;

    static QString ControlName(int id) { return QStringLiteral("id%1").arg(id); }

private:
    void Edited(int id);
    void MarkInvalid();

    NotebookPage* page_;
    PageModel::Model& model_;
    std::vector<Label> labels_;
    const char* tabKey_;
    Languages::LangHandle lang_ = nullptr;
    PageModel::Subscription subscription_;
    bool showing_ = false;
};
