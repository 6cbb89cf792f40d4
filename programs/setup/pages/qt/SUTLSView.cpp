// The TLS page's window.
#include "SUTLSView.h"

#include <QListWidget>
#include <QPushButton>

#include "KVSINI.h"
#include "OneLine.h"
#include "PMInit.h"
#include "PageBinding.h"
#include "ui_SUTLSView.h"

namespace {
namespace ID = SUTLS::ID;
}

// Shows the TLS settings, with an editable list of certificate chain names beside the bound
// controls. The logic owns the chain: each button asks it for a change, and only if that succeeds
// does ShowList rebuild the list widget from Chain(). UpdateButtons then matches the buttons to
// the selected row.
SUTLSView::SUTLSView(QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::SUTLSView), page_(std::make_unique<SUTLS::Page>()) {
    ui_->setupUi(this);
    setObjectName("id2250");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::EnableGroup, "TLS.enable"},
                                {ID::POP3, "TLS.POP3"},
                                {ID::SMTPin, "TLS.SMTPin"},
                                {ID::MSA, "TLS.MSA"},
                                {ID::SMTPout, "TLS.SMTPout"},
                                {ID::POP3Snote, "TLS.POP3Snote"},
                                {ID::KeyLabel, "TLS.PrivateKey"},
                                {ID::ChainLabel, "TLS.ChainLabel"},
                                {ID::Add, "Buttons.Add"},
                                {ID::Promote, "Buttons.Promote"},
                                {ID::Delete, "Buttons.Delete"},
                                {ID::Revise, "Buttons.Revise"}},
                               "TLS.tab");
    connect(ui_->id2254, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    connect(ui_->id2254, &QListWidget::itemActivated, this, [this] { AskRevise(); });
    connect(ui_->id2255, &QPushButton::clicked, this, [this] { AskAdd(); });
    connect(ui_->id2258, &QPushButton::clicked, this, [this] { AskRevise(); });
    connect(ui_->id2256, &QPushButton::clicked, this, [this] {
        // The row is read before ShowList clears the list. The selection follows the entry: one
        // promoted from row 2 is selected again at row 1.
        int row = ui_->id2254->currentRow();
        if (page_->Promote(row)) ShowList(row - 1);
    });
    connect(ui_->id2257, &QPushButton::clicked, this, [this] {
        // Passing -1 asks for no selection, so the entry that moves up into the gap is not picked
        // by this call.
        if (page_->Delete(ui_->id2254->currentRow())) ShowList(-1);
    });
    binding_->Refresh();
    ShowList(-1);
    PMInit::ShowFailures(this);
}

SUTLSView::~SUTLSView() = default;

void SUTLSView::ShowList(int select) {
    // Clearing also loses the current row, so the wanted one is set only after the items are back.
    // A select outside the list, such as -1, is ignored.
    ui_->id2254->clear();
    for (const std::string& e : page_->Chain()) ui_->id2254->addItem(QString::fromStdString(e));
    if (select >= 0 && select < ui_->id2254->count()) ui_->id2254->setCurrentRow(select);
    // Called directly because currentRowChanged is not sent when the row was -1 and stays -1.
    UpdateButtons();
}

void SUTLSView::UpdateButtons() {
    int row = ui_->id2254->currentRow();
    ui_->id2258->setEnabled(row >= 0);
    ui_->id2257->setEnabled(row >= 0);
    // Row 0 can be revised or deleted but has nothing above it, so promoting needs row 1 or
    // higher.
    ui_->id2256->setEnabled(row > 0);
}

void SUTLSView::AskAdd() {
    std::string item;
    if (!OneLine::Edit(this, PMInit::Text("TLS.EnterName"), item, KVSINI::TNIMode(), SUTLS::MaxChainName))
        return;
    // The current row is -1 when nothing is selected. A negative result leaves the list as it was.
    int pos = page_->Add(item, ui_->id2254->currentRow());
    if (pos >= 0) ShowList(pos);
}

void SUTLSView::AskRevise() {
    int row = ui_->id2254->currentRow();
    // Activating an item also leads here, so the button's state is not enough of a guard; the row
    // must be checked before it indexes the chain.
    if (row < 0 || row >= int(page_->Chain().size())) return;
    // A copy is edited, so cancelling the dialogue leaves the chain untouched.
    std::string item = page_->Chain()[std::size_t(row)];
    if (!OneLine::Edit(this, PMInit::Text("TLS.ReviseName"), item, KVSINI::TNIMode(), SUTLS::MaxChainName))
        return;
    if (page_->Revise(row, item)) ShowList(row);
}

QString SUTLSView::TabText() const {
    // Before the language is set the tab reads "TLS".
    return binding_->Language() == nullptr ? QStringLiteral("TLS") : binding_->TabText();
}

void SUTLSView::SetLanguage(Languages::LangHandle lang) { binding_->SetLanguage(lang); }

void SUTLSView::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
    PMInit::ShowFailures(this);
}
