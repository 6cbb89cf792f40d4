// What the notebooks expect of every page window, and the tables that say
// which pages each notebook holds. A new page: its logic class in pages/ (on
// PageModel), a NotebookPage subclass in pages/qt/ that owns it and binds it
// with PageBinding, and one line in PageTable.cpp (docs/setup-pages.md).
#pragma once
#include <QFont>
#include <QString>
#include <QWidget>
#include <functional>
#include <vector>

#include "BigFrame.h"
#include "Languages.h"
#include "PageModel.h"

class NotebookPage : public QWidget {
    Q_OBJECT
public:
    explicit NotebookPage(QWidget* parent = nullptr) : QWidget(parent) {}

    // Sets the tab text and every label from the language.
    virtual void SetLanguage(Languages::LangHandle lang) = 0;
    virtual QString TabText() const = 0;
    virtual void SetPageFont(const QFont& font) { setFont(font); }
    // Writes the page's values to the profile; `multidomain` is the frame's mode.
    virtual void StoreData(bool multidomain) = 0;
    // The page is being removed (mode switch) or saves as it closes.
    virtual void ClosePage() {}
    // The frame's mode changed (some pages show parts only in one mode).
    virtual void ModeChanged(bool /*multidomain*/) {}
    // The page's logic, when it is built on the page model (the frame asks
    // it about invalid fields before the notebook closes).
    virtual PageModel::Model* Model() { return nullptr; }
    // Edits that Cancel would drop (stored by OK or Apply). Pages whose
    // commands act at once have none.
    virtual bool HasUnappliedEdits() { return Model() != nullptr && Model()->EditedSinceStore(); }
    // The notebook stored the page (OK or Apply).
    virtual void Applied() {
        if (Model() != nullptr) Model()->ForgetEdits();
    }

signals:
    // The user chose a font for the page: the page group's font changes.
    void fontChosen(const QFont& font);
    // The page changed Setup's language: every page is to be relabelled.
    void languageChanged();
    // The page asks for the single-/multi-domain switch.
    void modeSwitchRequested(bool multidomain);
};

// Creates a page window (it loads its values at once).
using PageFactory = std::function<NotebookPage*()>;

// What a main-notebook page is made knowing: the frame's mode (some pages load
// differently) and whether the profile asked for unknown recipients to be
// accepted (the alias page turns that into the wildcard alias once).
struct PageContext {
    bool multidomain = false;
    bool acceptUnknown = false;
};
using MainPageFactory = std::function<NotebookPage*(const PageContext&)>;

struct MainPageEntry {
    BigFrame::Page page;
    MainPageFactory create;
};
// The pages of the main notebook that exist so far, in tab order.
const std::vector<MainPageEntry>& MainNotebookPages();

// The domain editor's pages (0 users, 1 aliases, 2 local host names, 3 DKIM),
// each made for the domain whose profile KVSINI currently names.
struct DomainPageEntry {
    int page;
    PageFactory create;
};
const std::vector<DomainPageEntry>& DomainNotebookPages();

// Where a main-notebook page stands in the page list beside the stack.
enum class PageGroup { Server, Users, Delivery, Security, HostLists };
inline constexpr PageGroup AllPageGroups[] = {PageGroup::Server, PageGroup::Users, PageGroup::Delivery,
                                              PageGroup::Security, PageGroup::HostLists};
PageGroup GroupOf(BigFrame::Page p);
const char* GroupLabel(PageGroup g);
