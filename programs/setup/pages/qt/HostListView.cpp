// A host-list page's window.
#include "HostListView.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

#include "KVSINI.h"
#include "OneLine.h"
#include "PMInit.h"
#include "PageBinding.h"
#include "ui_HostListView.h"

namespace {
using HostListPages::Category;
namespace ID = HostListPages::ID;
}  // namespace

// Shows one category's entries in a shared form and passes add, edit, promote, delete and store
// requests to the page logic. The controls are renamed first, then the values are loaded, then the
// binding is made, since it looks the controls up by those names. The binding does not handle list
// widgets, so its onChanged callback fills the list through ShowList, which also brings the
// heading, count and buttons up to date. The list widget is only a copy: row numbers index the
// logic's entries, so a change there must be followed by a redraw.
HostListView::HostListView(Category category, bool multidomain, QWidget* parent)
    : NotebookPage(parent),
      ui_(new Ui::HostListView),
      page_(std::make_unique<HostListPages::Page>(category, multidomain)) {
    ui_->setupUi(this);
    NameControls();
    const auto& c = page_->Controls();
    // The binding keeps bare pointers to these two keys, so they live in members and must not be
    // altered once it has been built.
    tabKey_ = std::string(c.name) + ".tab";
    explainKey_ = std::string(c.name) + ".explain";
    page_->LoadValues();
    std::vector<PageBinding::Label> labels = {{c.add, "Buttons.Add"},
                                              {c.edit, "Buttons.Edit"},
                                              {c.promote, "Buttons.Promote"},
                                              {c.del, "Buttons.Delete"},
                                              {c.explain, explainKey_.c_str()}};
    if (category == Category::local) {
        labels.push_back({ID::AddAll, "Local.AddAll"});
        labels.push_back({ID::StrictChecking, "Local.StrictChecking"});
    }
    if (category == Category::chunking) labels.push_back({ID::MaxChunkLabel, "Chunking.max.Label"});
    binding_ = new PageBinding(this, *page_, std::move(labels), tabKey_.c_str());
    // Id 0 means everything was refreshed, as after storing or a language change. The redraw
    // passes -1, so the user's selection is dropped then.
    binding_->onChanged = [this](int id) {
        if (id == 0 || id == page_->Controls().listBox) ShowList(-1);
        if (id == 0) ShowModeParts();
    };
    connect(ui_->list, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    connect(ui_->list, &QListWidget::itemDoubleClicked, this, [this] { AskEdit(); });
    connect(ui_->add, &QPushButton::clicked, this, [this] { AskAdd(); });
    connect(ui_->edit, &QPushButton::clicked, this, [this] { AskEdit(); });
    connect(ui_->promote, &QPushButton::clicked, this, [this] {
        int row = ui_->list->currentRow();
        // The selection follows the moved entry: promoting row 3 selects row 2, so repeated clicks
        // keep lifting the same entry until row 0 disables the button.
        if (page_->Promote(row)) ShowList(row - 1);
    });
    connect(ui_->remove, &QPushButton::clicked, this, [this] {
        // Nothing is selected afterwards, so a second click cannot remove the neighbour that moved
        // into the row.
        if (page_->Delete(ui_->list->currentRow())) ShowList(-1);
    });
    connect(ui_->id1008, &QPushButton::clicked, this, [this] {
        Refused(page_->AddAllLocal());
        // Redraws whether or not a message was shown, and keeps the selected row number rather
        // than the entry.
        ShowList(ui_->list->currentRow());
    });
    binding_->Refresh();
    PMInit::ShowFailures(this);
}

HostListView::~HostListView() = default;

// One form serves every list: its controls take the category's dialogue IDs.
void HostListView::NameControls() {
    const auto& c = page_->Controls();
    setObjectName(PageBinding::ControlName(c.dialog));
    ui_->heading->setObjectName(PageBinding::ControlName(c.heading));
    ui_->list->setObjectName(PageBinding::ControlName(c.listBox));
    ui_->add->setObjectName(PageBinding::ControlName(c.add));
    ui_->edit->setObjectName(PageBinding::ControlName(c.edit));
    ui_->promote->setObjectName(PageBinding::ControlName(c.promote));
    ui_->remove->setObjectName(PageBinding::ControlName(c.del));
    ui_->count->setObjectName(PageBinding::ControlName(c.count));
    ui_->explain->setObjectName(PageBinding::ControlName(c.explain));
    bool local = page_->Kind() == Category::local;
    bool chunking = page_->Kind() == Category::chunking;
    ui_->id1008->setVisible(local);
    ui_->id1009->setVisible(local);
    ui_->id1359->setVisible(chunking);
    ui_->id1360->setVisible(chunking);
    // The button stays visible but disabled, with a tooltip giving the reason.
    if (local && !page_->AddAllAvailable()) {
        ui_->id1008->setEnabled(false);
        ui_->id1008->setToolTip(PMInit::Text("Local.noaddallremote"));
    }
}

void HostListView::ShowModeParts() {
    bool localMD = page_->Kind() == Category::local && page_->MultiDomain();
    // The strict-checking box stands in for the explanation in multi-domain mode.
    ui_->id1009->setVisible(localMD);
    ui_->explain->setVisible(!localMD);
    headingKey_ = std::string(page_->Controls().name) + (localMD ? ".LabelMD" : ".Label");
    ui_->heading->setText(QString::fromStdString(
        Languages::StrToBuffer(binding_->Language(), headingKey_)));
    // Exactly one entry takes the singular text; 0 and 2 both use the general one with the number
    // filled in.
    const auto n = std::uint32_t(page_->Entries().size());
    ui_->count->setText(QString::fromStdString(
        Languages::StrToBufferN(binding_->Language(), n == 1 ? "HostList.count1" : "HostList.count", n)));
}

// Rebuilds the widget from the logic's entries. A select value outside the new rows, such as -1 or
// 5 in a list of 5, leaves no row current.
void HostListView::ShowList(int select) {
    ui_->list->clear();
    for (const std::string& e : page_->Entries()) ui_->list->addItem(QString::fromStdString(e));
    if (select >= 0 && select < ui_->list->count()) ui_->list->setCurrentRow(select);
    ShowModeParts();
    // Called explicitly because currentRowChanged is not emitted when the row stays at -1.
    UpdateButtons();
}

void HostListView::UpdateButtons() {
    int row = ui_->list->currentRow();
    ui_->edit->setEnabled(row >= 0);
    ui_->remove->setEnabled(row >= 0);
    // Row 0 has nothing above it to change places with, so promotion starts at row 1.
    ui_->promote->setEnabled(row > 0);
}

// An empty message means there is nothing to report, so callers pass the logic's result straight
// in.
void HostListView::Refused(const std::string& message) {
    if (!message.empty())
        QMessageBox::information(this, PMInit::Text("PMInit.Warning", "Warning"),
                                 QString::fromStdString(message));
}

void HostListView::AskAdd() {
    std::string item;
    if (!OneLine::Edit(this, PMInit::Text("Local.EnterName"), item, KVSINI::TNIMode())) return;
    // Stays -1 unless Add reports a position; without one the list is left as it was.
    int pos = -1;
    Refused(page_->Add(item, ui_->list->currentRow(), pos));
    if (pos >= 0) ShowList(pos);
}

void HostListView::AskEdit() {
    int row = ui_->list->currentRow();
    // A double click also leads here, so the row is checked against the entries rather than
    // relying on the Edit button being disabled.
    if (row < 0 || row >= int(page_->Entries().size())) return;
    std::string item = page_->Entries()[std::size_t(row)];
    if (!OneLine::Edit(this, PMInit::Text("Local.EnterName"), item, KVSINI::TNIMode())) return;
    Refused(page_->Edit(row, item));
    ShowList(row);
}

QString HostListView::TabText() const { return binding_->TabText(); }

void HostListView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void HostListView::ModeChanged(bool multidomain) {
    page_->SetMultiDomain(multidomain);
    ShowModeParts();
}

void HostListView::StoreData(bool multidomain) {
    // The mode is set before storing so that the logic stores under the mode the caller gives.
    page_->SetMultiDomain(multidomain);
    page_->StoreData();
    binding_->Refresh();
    PMInit::ShowFailures(this);
}
