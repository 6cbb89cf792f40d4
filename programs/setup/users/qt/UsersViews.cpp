// Windows of the users, aliases and domains pages and their editors.
#include "UsersViews.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "OneLine.h"
#include "PMInit.h"
#include "PageBinding.h"
#include "RProfstore.h"
#include "SULogging.h"
#include "UserStore.h"
#include "ui_AliasPageView.h"
#include "ui_DomainPageView.h"
#include "ui_EditAliasDialog.h"
#include "ui_EditUserDialog.h"
#include "ui_UserPageView.h"

namespace UsersUi {

// `text` is both the starting value and the answer. A cancelled box and an empty answer both give
// false, so callers need no separate test for an empty name. The length limit passed on is 256.
AskLine DefaultAsk() {
    return [](QWidget* owner, const QString& prompt, std::string& text) {
        return OneLine::Edit(owner, prompt, text, KVSINI::TNIMode(), 256) && !text.empty();
    };
}

// Returns a reference to the function itself, so assigning to Ask() replaces the prompt for all
// pages in this file. The static is built at the first call, which avoids any dependence on
// start-up order. ConfirmBox, WarningBox and Run work the same way.
AskLine& Ask() {
    static AskLine f = DefaultAsk();
    return f;
}

Confirm& ConfirmBox() {
    static Confirm f = [](QWidget* owner, const QString& title, const QString& text) {
        QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, owner);
        box.setObjectName("confirmQuestion");
        // No is the default button, so a hasty Enter does not confirm a deletion or a conversion.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    return f;
}

Warn& WarningBox() {
    static Warn f = [](QWidget* owner, const QString& text) { PMInit::WarningBox(owner, text); };
    return f;
}

// The editors of this file are run through this one function. The aliases page decides by the code
// it returns; the users page ignores that code and asks the dialogue for its outcome.
RunDialog& Run() {
    static RunDialog f = [](QDialog& d) { return d.exec(); };
    return f;
}

}  // namespace UsersUi

namespace {

// Both directions use UTF-8, so text from a profile comes back from a widget with the same bytes,
// provided it was valid UTF-8.
QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }

// Finds the control by its number and sets its text in the way its class needs; check boxes and
// push buttons share the QAbstractButton case. A number with no widget is passed over, since
// qobject_cast of a null pointer gives null.
void SetLabel(QWidget* root, int id, const char* key) {
    QWidget* w = root->findChild<QWidget*>(PageBinding::ControlName(id));
    QString t = PMInit::Text(key);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(t);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(t);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(t);
}

// Gives -1 when no row is current; callers depend on that for their range tests and for the place
// of a new entry.
int Row(QListWidget* list) { return list->currentRow(); }

}  // namespace

// ------------------------------------------------------------ EditUser

EditUserDialog::EditUserDialog(QWidget* owner, EditUser::Editor& editor)
    : QDialog(owner), ui_(new Ui::EditUserDialog), editor_(editor) {
    // Must come before anything that touches ui_->id..., because it creates these widgets.
    ui_->setupUi(this);
    setObjectName("id800");
    setWindowTitle(PMInit::Text("Edituser.Title"));
    const std::pair<int, const char*> labels[] = {
        {818, "Edituser.Inactive"}, {819, "Edituser.AllowIMAP"},     {820, "Edituser.AllowSMTPAuth"},
        {822, "Edituser.logPOP"},   {801, "Edituser.Username"},      {804, "Edituser.Password"},
        {807, "Edituser.RealName"}, {809, "Edituser.Comments"},      {814, "Edituser.ForwardOption"},
        {817, "Edituser.KeepLocalCopy"}, {811, "Edituser.Override"}, {821, "Edituser.ForceFilter"},
        {805, "Buttons.OK"},        {806, "Buttons.Cancel"}};
    for (auto [id, key] : labels) SetLabel(this, id, key);
    // The editor must have been loaded by now: the fields are filled from its record once and not
    // read from it again.
    const EditUser::Record& r = editor_.Loaded();
    ui_->id802->setText(Q(r.name));
    ui_->id803->setText(Q(r.password));
    ui_->id808->setText(Q(r.realName));
    ui_->id810->setPlainText(Q(r.comments));
    ui_->id816->setText(Q(r.copyTo));
    ui_->id813->setText(Q(r.userFilter));
    ui_->id818->setChecked(r.inactive);
    ui_->id815->setChecked(r.forward);
    ui_->id817->setChecked(r.keepCopy);
    ui_->id821->setChecked(r.forceFilter);
    ui_->id819->setChecked(r.useIMAP);
    ui_->id820->setChecked(r.smtpAuth);
    ui_->id822->setChecked(r.logPOP);
    ui_->id812->setChecked(r.overrideFilter);
    // The signal is clicked, which setChecked does not emit. So EnableWindows can set a box itself
    // without being called again through this connection. The boxes are found by class, so a check
    // box added to the form is connected too.
    for (QCheckBox* b : findChildren<QCheckBox*>()) connect(b, &QCheckBox::clicked, this, [this] { EnableWindows(); });
    connect(ui_->id805, &QPushButton::clicked, this, &EditUserDialog::accept);
    connect(ui_->id806, &QPushButton::clicked, this, &EditUserDialog::reject);
    // Needed once by hand, because filling the boxes above emitted no click.
    EnableWindows();
}

// Defined here, where the generated Ui class is complete; destroying ui_ requires that.
EditUserDialog::~EditUserDialog() = default;

// Reads every field, disabled ones included. A value that the current choices grey out is
// therefore still handed to Commit and to ComputeActive.
EditUser::Record EditUserDialog::Typed() const {
    EditUser::Record r;
    r.name = S(ui_->id802->text());
    r.password = S(ui_->id803->text());
    r.realName = S(ui_->id808->text());
    r.comments = S(ui_->id810->toPlainText());
    r.copyTo = S(ui_->id816->text());
    r.userFilter = S(ui_->id813->text());
    r.inactive = ui_->id818->isChecked();
    r.forward = ui_->id815->isChecked();
    r.keepCopy = ui_->id817->isChecked();
    r.forceFilter = ui_->id821->isChecked();
    r.useIMAP = ui_->id819->isChecked();
    r.smtpAuth = ui_->id820->isChecked();
    r.logPOP = ui_->id822->isChecked();
    r.overrideFilter = ui_->id812->isChecked();
    return r;
}

void EditUserDialog::EnableWindows() {
    // One number steers the fields. 0 disables the whole group below; above 1 the copy address and
    // keep-copy box open; an even number opens the force-filter box. So 1 opens neither, 2 opens
    // both, and 3 opens the copy fields but not the force-filter box.
    auto a = EditUser::ComputeActive(Typed());
    bool on = a != 0;
    // The inactive box (id818) and the comments (id810) are left out on purpose of this group, so
    // they remain usable when the number is 0 and the choice can be reversed.
    for (QWidget* w : std::initializer_list<QWidget*>{ui_->id819, ui_->id802, ui_->id803, ui_->id808, ui_->id815,
                                                      ui_->id812, ui_->id813, ui_->id821})
        w->setEnabled(on);
    ui_->id816->setEnabled(on && a > 1);
    ui_->id817->setEnabled(on && a > 1);
    // This and the next line narrow what the loop has just enabled for id821 and id813, so they
    // must stay after it.
    ui_->id821->setEnabled(on && a % 2 == 0);
    ui_->id813->setEnabled(on && ui_->id812->isChecked());
    // A user's own POP logging box can be used only while SULogging reports the global
    // suppression.
    ui_->id822->setEnabled(on && SULogging::GlobalSuppressPOP());
    ui_->id819->setVisible(editor_.Settings().showIMAP);
    // All users may use SMTP AUTH: the box is on and not the user's.
    if (editor_.Settings().suppressAUTH) {
        ui_->id820->setChecked(true);
        ui_->id820->setEnabled(false);
    }
}

// Replaces the plain closing of the dialogue: the OK button leads here and the commit decides. The
// outcome is kept for the page, which updates its list only for Written.
void EditUserDialog::accept() {
    outcome_ = editor_.Commit(Typed());
    switch (outcome_) {
        case EditUser::Editor::Outcome::Refused:
        case EditUser::Editor::Outcome::Failed:
            // The record stays as it was; the dialogue stays open to correct it.
            UsersUi::WarningBox()(this, Q(editor_.Message()));
            return;
        // Outcomes other than the two above close the dialogue, whether or not anything was
        // written.
        default:
            QDialog::accept();
    }
}

// ------------------------------------------------------------ users page

UserPageView::UserPageView(std::string domain, QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::UserPageView), page_(std::make_unique<UserPage::Page>(std::move(domain))) {
    ui_->setupUi(this);
    setObjectName("id400");
    // The page's values are loaded before the binding is made and refreshed, so the controls start
    // from stored values.
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{404, "Users.Label"}, {403, "Buttons.Add"}, {407, "Buttons.Edit"},
                                {405, "Buttons.Delete"}, {409, "Users.EnableIMAP"},
                                {410, "Users.SMTPAuthAllUsers"}},
                               "Users.tab");
    binding_->onChanged = [this](int id) {
        // Id 0 is handled like a change of the list itself. UserEdited and Delete report the
        // list's id, and through this the view is filled again without their callers doing it.
        if (id == 0 || id == UserPage::ID::List) Fill();
    };
    connect(ui_->id403, &QPushButton::clicked, this, [this] { AddUser(); });
    connect(ui_->id407, &QPushButton::clicked, this, [this] { EditUserAt(Row(ui_->id402)); });
    connect(ui_->id405, &QPushButton::clicked, this, [this] { DeleteUserAt(Row(ui_->id402)); });
    connect(ui_->id402, &QListWidget::itemActivated, this, [this] { EditUserAt(Row(ui_->id402)); });
    // Edit and Delete need a current row; -1 disables both.
    connect(ui_->id402, &QListWidget::currentRowChanged, this, [this](int row) {
        ui_->id407->setEnabled(row >= 0);
        ui_->id405->setEnabled(row >= 0);
    });
    binding_->Refresh();
    Fill();
    // Shows what went wrong while the profile was being loaded, now that there is a window to own
    // the message.
    PMInit::ShowFailures(this);
}

UserPageView::~UserPageView() = default;

// Rebuilds the list from the page, so row numbers and Entries() indexes agree. The selection is
// lost by this, which is why both buttons are switched off here.
void UserPageView::Fill() {
    ui_->id402->clear();
    for (const auto& e : page_->Entries()) ui_->id402->addItem(Q(e));
    ui_->id407->setEnabled(false);
    ui_->id405->setEnabled(false);
    ui_->id408->setText(Q(Languages::StrToBufferN(binding_ ? binding_->Language() : nullptr, "Users.total",
                                                  static_cast<std::uint32_t>(page_->NumberOfUsers()))));
}

void UserPageView::AddUser() {
    // The empty entry asks for a new user, and the empty old entry given to UserEdited below makes
    // it remove nothing.
    auto editor = page_->MakeEditor("");
    editor.Load();
    EditUserDialog d(this, editor);
    UsersUi::Run()(d);
    if (d.Outcome() == EditUser::Editor::Outcome::Written) page_->UserEdited(editor, "");
    PMInit::ShowFailures(this);
}

void UserPageView::EditUserAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    // A copy, not a reference: UserEdited erases this entry from the vector while it still uses
    // the old name.
    std::string entry = page_->Entries()[static_cast<std::size_t>(row)];
    auto editor = page_->MakeEditor(entry);
    editor.Load();
    EditUserDialog d(this, editor);
    UsersUi::Run()(d);
    // Cancelling or an outcome other than Written leaves the list as it is, so it keeps matching
    // the profile.
    if (d.Outcome() == EditUser::Editor::Outcome::Written) page_->UserEdited(editor, entry);
    PMInit::ShowFailures(this);
}

namespace {
// Whether the user's mail directory holds anything (mail that the deletion
// would leave without its user).
bool HoldsMail(const std::string& userDirectory, std::string entry) {
    // The parameter is taken by value so the inactive mark can be cut off; the directory carries
    // the bare name.
    if (!entry.empty() && entry.front() == '*') entry.erase(0, 1);
    std::string dir = RProfstore::MakeSubName(userDirectory, entry);
    RProfstore::SearchState search;
    std::string name;
    // The entries "." and ".." do not count as content, so the loop below steps over them. The
    // first other entry is enough for true, and a search that finds none gives false.
    bool found = RProfstore::FirstDirEntry(RProfstore::MakeSubName(dir, "*"), true, false, true, search, name);
    while (found && (name == "." || name == "..")) found = RProfstore::NextDirEntry(search, name);
    // Ends the search on both paths, found or not.
    RProfstore::DirSearchDone(search);
    return found;
}
}  // namespace

void UserPageView::DeleteUserAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    // Copied because Delete removes this very entry from the vector.
    const std::string entry = page_->Entries()[static_cast<std::size_t>(row)];
    // The question comes only when the directory holds something; a user without mail is deleted
    // at once. The tests run in this order so that nobody is asked needlessly.
    if (HoldsMail(page_->UserDirectory(), entry) &&
        !UsersUi::ConfirmBox()(this, PMInit::Text("Users.deletetitle"),
                               PMInit::TextA("Users.deletewithmail", entry)))
        return;
    page_->Delete(entry);
    PMInit::ShowFailures(this);
}

// The total under the list is a composed text that the binding's labels do not include, so the
// list is filled again in the new language. This also drops the selection.
void UserPageView::SetLanguage(Languages::LangHandle lang) {
    binding_->SetLanguage(lang);
    Fill();
}
QString UserPageView::TabText() const { return binding_->TabText(); }
void UserPageView::StoreData(bool) { page_->SaveIMAPandAUTHFlags(); }
// Goes through the same saving as StoreData; when that has already stored the switches, nothing
// differs and the profile is not opened again.
void UserPageView::ClosePage() { page_->Close(); }

// ------------------------------------------------------------ EditAlias

EditAliasDialog::EditAliasDialog(QWidget* owner, const std::string& alias)
    : QDialog(owner), ui_(new Ui::EditAliasDialog), editor_(alias) {
    ui_->setupUi(this);
    setObjectName("id600");
    setWindowTitle(PMInit::TextA("Editalias.Title", alias));
    ui_->heading->setText(PMInit::TextA("Editalias.Title", alias));  // titles are easily missed
    const std::pair<int, const char*> labels[] = {{609, "Editalias.private"}, {603, "Buttons.Add"},
                                                  {604, "Buttons.Revise"},    {605, "Buttons.Delete"},
                                                  {606, "Buttons.OK"},        {608, "Buttons.Cancel"}};
    for (auto [id, key] : labels) SetLabel(this, id, key);
    // Has to run before Loaded() is read for the addresses and the private box.
    editor_.Load();
    for (const auto& a : editor_.Loaded().addresses) ui_->id607->addItem(Q(a));
    // The box says private while the record holds public, hence the negation.
    ui_->id609->setChecked(!editor_.Loaded().isPublic);
    ui_->id604->setEnabled(false);
    ui_->id605->setEnabled(false);
    connect(ui_->id607, &QListWidget::currentRowChanged, this, [this](int row) {
        ui_->id604->setEnabled(row >= 0);
        ui_->id605->setEnabled(row >= 0);
    });
    // Adding, revising and deleting change the list widget alone. Nothing reaches the profile
    // until the page saves the addresses after OK, so Cancel needs no undoing. Addresses are put
    // into lower case on entry.
    auto add = [this] {
        std::string a;
        if (UsersUi::Ask()(this, PMInit::Text("Editalias.EnterAddress"), a) && !a.empty())
            ui_->id607->addItem(Q(UserStore::Lower(a)));
    };
    auto revise = [this] {
        auto* item = ui_->id607->currentItem();
        if (!item) return;
        // The prompt starts with the present address; if it is cancelled or emptied the item keeps
        // its text.
        std::string a = S(item->text());
        if (UsersUi::Ask()(this, PMInit::Text("Editalias.EditAddress"), a) && !a.empty())
            item->setText(Q(UserStore::Lower(a)));
    };
    connect(ui_->id603, &QPushButton::clicked, this, add);
    connect(ui_->id604, &QPushButton::clicked, this, revise);
    connect(ui_->id607, &QListWidget::itemActivated, this, revise);
    // Deleting a QListWidgetItem also takes it out of its list. With no current item the pointer
    // is null and delete does nothing.
    connect(ui_->id605, &QPushButton::clicked, this, [this] { delete ui_->id607->currentItem(); });
    connect(ui_->id606, &QPushButton::clicked, this, &QDialog::accept);
    connect(ui_->id608, &QPushButton::clicked, this, &QDialog::reject);
}

EditAliasDialog::~EditAliasDialog() = default;

// Reads the widget rather than the editor's record, so the result holds the user's changes in the
// order shown.
std::vector<std::string> EditAliasDialog::Addresses() const {
    std::vector<std::string> out;
    for (int i = 0; i < ui_->id607->count(); ++i) out.push_back(S(ui_->id607->item(i)->text()));
    return out;
}

bool EditAliasDialog::Private() const { return ui_->id609->isChecked(); }

// ------------------------------------------------------------ aliases page

AliasPageView::AliasPageView(bool addWild, QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::AliasPageView), page_(std::make_unique<AliasPage::Page>(addWild)) {
    ui_->setupUi(this);
    setObjectName("id500");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{507, "Aliases.Label"}, {503, "Buttons.Add"}, {506, "Buttons.Rename"},
                                {504, "Buttons.Edit"}, {508, "Buttons.Promote"}, {509, "Buttons.Demote"},
                                {505, "Buttons.Delete"}},
                               "Aliases.tab");
    // A function, not a stored number: the row is looked up at the moment of each click.
    auto row = [this] { return Row(ui_->id502); };
    connect(ui_->id503, &QPushButton::clicked, this, [this] { AddAlias(); });
    connect(ui_->id504, &QPushButton::clicked, this, [this, row] { EditAliasAt(row()); });
    connect(ui_->id502, &QListWidget::itemActivated, this, [this, row] { EditAliasAt(row()); });
    connect(ui_->id506, &QPushButton::clicked, this, [this, row] { RenameAliasAt(row()); });
    // The selection follows the alias that was moved: row 3 becomes row 2 and stays current, so
    // repeated clicks carry it further up. Demote below does the same downwards.
    connect(ui_->id508, &QPushButton::clicked, this, [this, row] {
        int r = row();
        if (page_->Promote(static_cast<std::size_t>(r))) Fill(r - 1);
    });
    connect(ui_->id509, &QPushButton::clicked, this, [this, row] {
        int r = row();
        if (r >= 0 && page_->Demote(static_cast<std::size_t>(r))) Fill(r + 1);
    });
    connect(ui_->id505, &QPushButton::clicked, this, [this, row] {
        int r = row();
        // Clearing the selection keeps a second click from deleting the alias that moved up into
        // the freed row.
        if (r >= 0 && page_->Delete(static_cast<std::size_t>(r))) Fill(-1);
        PMInit::ShowFailures(this);
    });
    // Promote needs a row above and Demote a row below. With three aliases last is 2: row 0 allows
    // only Demote, row 1 both, row 2 only Promote.
    connect(ui_->id502, &QListWidget::currentRowChanged, this, [this](int r) {
        int last = static_cast<int>(page_->Entries().size()) - 1;
        for (QPushButton* b : {ui_->id504, ui_->id506, ui_->id505}) b->setEnabled(r >= 0);
        ui_->id508->setEnabled(r > 0);
        ui_->id509->setEnabled(r >= 0 && r < last);
    });
    binding_->Refresh();
    Fill(-1);
    PMInit::ShowFailures(this);
}

AliasPageView::~AliasPageView() = default;

void AliasPageView::Fill(int select) {
    ui_->id502->clear();
    for (const auto& e : page_->Entries()) ui_->id502->addItem(Q(e));
    // Making a row current emits currentRowChanged, which sets the buttons. When the row was
    // already -1 there is no change and no signal, so the case below switches them off directly.
    ui_->id502->setCurrentRow(select);
    if (select < 0)
        for (QPushButton* b : {ui_->id504, ui_->id506, ui_->id505, ui_->id508, ui_->id509}) b->setEnabled(false);
}

void AliasPageView::AddAlias() {
    std::string name;
    if (!UsersUi::Ask()(this, PMInit::Text("Aliases.EnterName"), name)) return;
    // The name is checked before the editor opens, so that nobody types a list of addresses for a
    // name that is then refused.
    std::string problem = page_->CheckNewName(name);
    if (!problem.empty()) {
        UsersUi::WarningBox()(this, Q(problem));
        return;
    }
    // The new alias goes just below the current one: with row 2 current it lands at 3. Without a
    // selection Row gives -1 and it goes to the top, at 0.
    int at = Row(ui_->id502) + 1;
    // The title and the editor get the name trimmed and in lower case.
    EditAliasDialog d(this, UserStore::Lower(UserStore::Trim(name)));
    // A cancelled editor leaves nothing behind: only OK writes the alias.
    if (UsersUi::Run()(d) != QDialog::Accepted) return;
    std::string why;
    if (!page_->AddNew(name, static_cast<std::size_t>(at), d.Addresses(), d.Private(), &why))
        UsersUi::WarningBox()(this, Q(why));
    else
        Fill(at);
    PMInit::ShowFailures(this);
}

void AliasPageView::EditAliasAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    EditAliasDialog d(this, page_->Entries()[static_cast<std::size_t>(row)]);
    if (UsersUi::Run()(d) != QDialog::Accepted) return;
    std::string why;
    // A refusal with a reason gets its own warning; one without leaves the message to
    // ShowFailures. The list is not filled again, since editing addresses changes no name.
    if (!d.Editor().Save(d.Addresses(), d.Private(), &why) && !why.empty()) UsersUi::WarningBox()(this, Q(why));
    PMInit::ShowFailures(this);
}

void AliasPageView::RenameAliasAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    // A copy that serves as the prompt's starting text and receives the answer; the page's entry
    // changes only through Rename.
    std::string name = page_->Entries()[static_cast<std::size_t>(row)];
    if (!UsersUi::Ask()(this, PMInit::Text("Aliases.NewName"), name)) return;
    std::string why;
    if (!page_->Rename(static_cast<std::size_t>(row), name, &why)) UsersUi::WarningBox()(this, Q(why));
    // Filled again whether or not the rename worked, with the same row current, so the list shows
    // what the page holds.
    Fill(row);
    PMInit::ShowFailures(this);
}

// Unlike the users page there is no count under this list, so the binding's texts are all that
// must change.
void AliasPageView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }
QString AliasPageView::TabText() const { return binding_->TabText(); }

// ------------------------------------------------------------ domains page

DomainPageView::DomainPageView(bool acceptUnknown, QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::DomainPageView), page_(std::make_unique<DomainPage::Page>(acceptUnknown)) {
    ui_->setupUi(this);
    setObjectName("id1550");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{1559, "Domains.revert"}, {1551, "Domains.Label"}, {1553, "Buttons.Add"},
                                {1558, "Buttons.Rename"}, {1557, "Buttons.Edit"}, {1554, "Buttons.Promote"},
                                {1555, "Buttons.Delete"}, {1556, "Domains.explain"}},
                               "Domains.tab");
    auto row = [this] { return Row(ui_->id1552); };
    // The page does not switch the mode itself; it emits a request with false for single-domain
    // mode and leaves the work to whoever is connected. Clearing the box asks for nothing.
    connect(ui_->id1559, &QCheckBox::clicked, this, [this](bool on) {
        if (on) emit modeSwitchRequested(false);
    });
    connect(ui_->id1561, &QPushButton::clicked, this, [this] { ToggleEncryption(); });
    connect(ui_->id1553, &QPushButton::clicked, this, [this] { AddDomain(); });
    connect(ui_->id1558, &QPushButton::clicked, this, [this, row] { RenameDomainAt(row()); });
    connect(ui_->id1555, &QPushButton::clicked, this, [this, row] { DeleteDomainAt(row()); });
    // Shared by the Edit button and by activating a row. Without a row, or while no editDomain
    // function has been set, it does nothing.
    auto edit = [this, row] {
        int r = row();
        if (r >= 0 && editDomain) editDomain(this, page_->Entries()[static_cast<std::size_t>(r)]);
    };
    connect(ui_->id1557, &QPushButton::clicked, this, edit);
    connect(ui_->id1552, &QListWidget::itemActivated, this, edit);
    connect(ui_->id1554, &QPushButton::clicked, this, [this, row] {
        int r = row();
        if (page_->Promote(static_cast<std::size_t>(r))) {
            // Remembers that the user has changed the order; set only when the page accepted the
            // move.
            reordered_ = true;
            Fill(r - 1);
        }
    });
    // This list can only be reordered upwards, so Promote is the one button that depends on the
    // position: row 0 has nothing above it.
    connect(ui_->id1552, &QListWidget::currentRowChanged, this, [this](int r) {
        for (QPushButton* b : {ui_->id1558, ui_->id1557, ui_->id1555}) b->setEnabled(r >= 0);
        ui_->id1554->setEnabled(r > 0);
    });
    binding_->Refresh();
    Fill(-1);
    PMInit::ShowFailures(this);
}

DomainPageView::~DomainPageView() = default;

// Besides the list this renews the count and the encryption button's text, which both depend on
// the page's state. As on the aliases page, -1 needs the buttons switched off directly.
void DomainPageView::Fill(int select) {
    ui_->id1552->clear();
    for (const auto& e : page_->Entries()) ui_->id1552->addItem(Q(e));
    ui_->id1552->setCurrentRow(select);
    if (select < 0)
        for (QPushButton* b : {ui_->id1558, ui_->id1557, ui_->id1555, ui_->id1554}) b->setEnabled(false);
    ui_->id1560->setText(Q(Languages::StrToBufferN(binding_ ? binding_->Language() : nullptr,
                                                   "Domains.DomainCount",
                                                   static_cast<std::uint32_t>(page_->NumberOfDomains()))));
    ui_->id1561->setText(PMInit::Text(page_->EncryptionLabel()));
}

void DomainPageView::Tell(const SUDomains::Result& r) {
    if (!r.message.empty()) UsersUi::WarningBox()(this, Q(r.message));
    RProfstore::TakeFailures();  // said above, in one message
    PMInit::ShowFailures(this);
}

void DomainPageView::ToggleEncryption() {
    // Every domain's passwords are rewritten at once: asked first.
    const bool encrypt = !page_->PasswordsEncrypted();
    if (!UsersUi::ConfirmBox()(this, PMInit::Text(page_->EncryptionLabel()),
                               PMInit::Text(encrypt ? "Domains.askencrypt" : "Domains.askdecrypt")))
        return;
    Tell(page_->ToggleEncryption());
    // Read again from the page rather than assumed: after a failed conversion the label must show
    // the state that still holds.
    ui_->id1561->setText(PMInit::Text(page_->EncryptionLabel()));
}

void DomainPageView::AddDomain() {
    std::string name;
    if (!UsersUi::Ask()(this, PMInit::Text("Domains.EnterName"), name)) return;
    // Below the current domain, or at the top when none is current. The same index serves three
    // times: for the page's list, for the selection and to find the entry whose editor opens.
    int at = Row(ui_->id1552) + 1;
    auto r = page_->Add(name, static_cast<std::size_t>(at));
    Tell(r);
    // After a refusal the list is left alone and no editor opens for a domain that was not made.
    if (!r.ok) return;
    Fill(at);
    if (editDomain) editDomain(this, page_->Entries()[static_cast<std::size_t>(at)]);
}

void DomainPageView::RenameDomainAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    std::string name = page_->Entries()[static_cast<std::size_t>(row)];
    if (!UsersUi::Ask()(this, PMInit::Text("Domains.NewName"), name)) return;
    // The result is told before the list is filled again, and the list is filled in either case,
    // so a refused name does not remain on show.
    Tell(page_->Rename(static_cast<std::size_t>(row), name));
    Fill(row);
}

void DomainPageView::DeleteDomainAt(int row) {
    if (row < 0 || row >= static_cast<int>(page_->Entries().size())) return;
    // Deleting a domain is never undone: asked every time, with its users
    // counted when there are any.
    auto users = page_->UsersOf(static_cast<std::size_t>(row));
    // A reference into the page's list: it may be used for the question only, because Delete below
    // changes that list.
    const std::string& name = page_->Entries()[static_cast<std::size_t>(row)];
    QString text = users == 0 ? PMInit::TextA("Domains.willdeleteempty", name)
                              : Q(Languages::StrToBufferAN(CommonSettings::CurrentLanguage(), "Domains.willdelete",
                                                           name, users));
    if (!UsersUi::ConfirmBox()(this, PMInit::Text("Domains.areyousure"), text)) return;
    Tell(page_->Delete(static_cast<std::size_t>(row)));
    // No row stays current, so another click on Delete cannot hit the next domain.
    Fill(-1);
}

void DomainPageView::SetLanguage(Languages::LangHandle lang) {
    binding_->SetLanguage(lang);
    // The row is read before Fill clears the list, so the selection survives a change of language.
    Fill(Row(ui_->id1552));
}
QString DomainPageView::TabText() const { return binding_->TabText(); }
void DomainPageView::StoreData(bool) { page_->StoreData(); }
void DomainPageView::ClosePage() {
    // Closing can end with a warning text, which is shown here; an empty one means there is
    // nothing to say.
    std::string warning = page_->Close();
    if (!warning.empty()) UsersUi::WarningBox()(this, Q(warning));
}
