// Windows of the users, aliases and domains pages and their editors, bound
// to the logic in users/. What a window asks the user (a line of text, a
// confirmation, a warning) goes through the hooks below, so that tests can
// answer without a modal box.
#pragma once
#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AliasPage.h"
#include "DomainPage.h"
#include "EditAlias.h"
#include "EditUser.h"
#include "NotebookPage.h"
#include "UserPage.h"

class PageBinding;
class QListWidget;

namespace Ui {
class UserPageView;
class EditUserDialog;
class AliasPageView;
class EditAliasDialog;
class DomainPageView;
}  // namespace Ui

namespace UsersUi {
// A line of text (prompt, in/out text); false when cancelled or empty.
using AskLine = std::function<bool(QWidget* owner, const QString& prompt, std::string& text)>;
AskLine& Ask();
// The one-line dialogue itself (what Ask holds unless a test replaced it).
AskLine DefaultAsk();
// Yes/No question whose default is No; true for Yes.
using Confirm = std::function<bool(QWidget* owner, const QString& title, const QString& text)>;
Confirm& ConfirmBox();
using Warn = std::function<void(QWidget* owner, const QString& text)>;
Warn& WarningBox();
// Runs a modal editor; tests replace it to drive the dialogue.
using RunDialog = std::function<int(QDialog& dialog)>;
RunDialog& Run();
}  // namespace UsersUi

// Dialogue 800: one user's record.
class EditUserDialog : public QDialog {
    Q_OBJECT
public:
    EditUserDialog(QWidget* owner, EditUser::Editor& editor);
    ~EditUserDialog() override;
    EditUser::Record Typed() const;
    // The outcome of the OK that closed the dialogue (Unchanged when cancelled).
    EditUser::Editor::Outcome Outcome() const { return outcome_; }

public slots:
    void accept() override;

private:
    void EnableWindows();
    std::unique_ptr<Ui::EditUserDialog> ui_;
    EditUser::Editor& editor_;
    EditUser::Editor::Outcome outcome_ = EditUser::Editor::Outcome::Unchanged;
};

// Dialogue 400: the users of one profile.
class UserPageView : public NotebookPage {
    Q_OBJECT
public:
    explicit UserPageView(std::string domain = {}, QWidget* parent = nullptr);
    ~UserPageView() override;
    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    void ClosePage() override;
    PageModel::Model* Model() override { return page_.get(); }
    bool HasUnappliedEdits() override { return false; }  // the editor and Delete act at once
    UserPage::Page& Logic() { return *page_; }

    void AddUser();
    void EditUserAt(int row);
    void DeleteUserAt(int row);

private:
    void Fill();
    std::unique_ptr<Ui::UserPageView> ui_;
    std::unique_ptr<UserPage::Page> page_;
    PageBinding* binding_ = nullptr;
};

// Dialogue 600: one alias's expansion.
class EditAliasDialog : public QDialog {
    Q_OBJECT
public:
    EditAliasDialog(QWidget* owner, const std::string& alias);
    ~EditAliasDialog() override;
    std::vector<std::string> Addresses() const;
    bool Private() const;
    EditAlias::Editor& Editor() { return editor_; }

private:
    std::unique_ptr<Ui::EditAliasDialog> ui_;
    EditAlias::Editor editor_;
};

// Dialogue 500: the aliases of one profile.
class AliasPageView : public NotebookPage {
    Q_OBJECT
public:
    explicit AliasPageView(bool addWild = false, QWidget* parent = nullptr);
    ~AliasPageView() override;
    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool) override {}
    PageModel::Model* Model() override { return page_.get(); }
    bool HasUnappliedEdits() override { return false; }  // every command acts at once
    AliasPage::Page& Logic() { return *page_; }

    void AddAlias();
    void EditAliasAt(int row);
    void RenameAliasAt(int row);

private:
    void Fill(int select);
    std::unique_ptr<Ui::AliasPageView> ui_;
    std::unique_ptr<AliasPage::Page> page_;
    PageBinding* binding_ = nullptr;
};

// Dialogue 1550: the domains (multi-domain mode).
class DomainPageView : public NotebookPage {
    Q_OBJECT
public:
    explicit DomainPageView(bool acceptUnknown = false, QWidget* parent = nullptr);
    ~DomainPageView() override;
    void SetLanguage(Languages::LangHandle lang) override;
    QString TabText() const override;
    void StoreData(bool multidomain) override;
    void ClosePage() override;
    PageModel::Model* Model() override { return page_.get(); }
    // Only the order waits for OK or Apply; the other commands act at once.
    bool HasUnappliedEdits() override { return reordered_; }
    void Applied() override { reordered_ = false; }
    DomainPage::Page& Logic() { return *page_; }

    void AddDomain();
    void RenameDomainAt(int row);
    void DeleteDomainAt(int row);
    // Opens the domain editor (set by the frame; nothing when unset).
    std::function<void(QWidget* owner, const std::string& domain)> editDomain;

private:
    void Fill(int select);
    void Tell(const SUDomains::Result& r);
    void ToggleEncryption();
    bool reordered_ = false;
    std::unique_ptr<Ui::DomainPageView> ui_;
    std::unique_ptr<DomainPage::Page> page_;
    PageBinding* binding_ = nullptr;
};
