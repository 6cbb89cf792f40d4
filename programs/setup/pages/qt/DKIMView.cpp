// The DKIM page's window.
#include "DKIMView.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_DKIMView.h"

namespace {
namespace ID = DKIM::ID;
}

// An empty domain makes this the server-wide page; otherwise it edits one domain's settings. The
// values are loaded before the binding shows them, and UpdateStates runs last to set visibility
// from the loaded state.
DKIMView::DKIMView(std::string domain, QWidget* parent)
    : NotebookPage(parent), ui_(new Ui::DKIMView), page_(std::make_unique<DKIM::Page>(std::move(domain))) {
    ui_->setupUi(this);
    setObjectName("id2200");
    page_->LoadValues();
    binding_ = new PageBinding(this, *page_,
                               {{ID::CheckEnable, "DKIM.CheckEnable"},
                                {ID::SignEnable, "DKIM.Enable"},
                                {ID::SigningLabel, "DKIM.SigningDomain"},
                                {ID::SelectorLabel, "DKIM.Selector"},
                                {ID::DNSLabel, "DKIM.DNSTXT"},
                                {ID::Copy, "DKIM.copy"},
                                {ID::KeyLabel, "DKIM.PrivKeyFile"},
                                {ID::HeadersLabel, "DKIM.Headers"},
                                {ID::Canonic, "DKIM.Canonic"},
                                {ID::HeaderLabel, "DKIM.header"},
                                {ID::BodyLabel, "DKIM.body"},
                                {ID::HeaderSimple, "DKIM.simple"},
                                {ID::BodySimple, "DKIM.simple"},
                                {ID::HeaderRelaxed, "DKIM.relaxed"},
                                {ID::BodyRelaxed, "DKIM.relaxed"},
                                {ID::DefaultText, "DKIM.DefaultText"},
                                {ID::UseDefaults, "DKIM.usedefaults"}},
                               "DKIM.tab");
    binding_->onChanged = [this](int) { UpdateStates(); };
    connect(ui_->id2201, &QAbstractButton::clicked, this, [this] { UpdateStates(); });
    // The button beside the DNS name puts the name on the clipboard, for the
    // zone file or the DNS provider's form.
    connect(ui_->id2230, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(ui_->id2210->text()); });
    // The model changes without any edit in the window, so the binding must be refreshed for the
    // controls to follow.
    connect(ui_->id2231, &QPushButton::clicked, this, [this] {
        page_->UseServerDefaults();
        binding_->Refresh();
        PMInit::ShowFailures(this);
    });
    binding_->Refresh();
    UpdateStates();
    PMInit::ShowFailures(this);
}

DKIMView::~DKIMView() = default;

// Derives the DNS name, visibility and enabling from the model and defaultStyle_ each time,
// keeping no state of its own, so it can be called after any change.
void DKIMView::UpdateStates() {
    ui_->id2210->setText(QString::fromStdString(page_->DnsName()));
    bool on = page_->SigningShown();
    for (QWidget* w : findChildren<QWidget*>()) {
        // Control numbers come from object names: "id2210" gives 2210. Other names give 0, which
        // lies in neither range below.
        int id = w->objectName().startsWith("id") ? w->objectName().mid(2).toInt() : 0;
        if ((id >= 2205 && id <= 2212) || (id >= 2215 && id <= 2225)) w->setVisible(on);
    }
    // The algorithm box and the copy button fall outside the number ranges above, so they are
    // switched separately. A new signing control needs a number in those ranges or a line here.
    ui_->algorithmBox->setVisible(on);
    ui_->id2230->setVisible(on);
    ui_->id2226->setVisible(defaultStyle_);
    // Only a domain's page has server defaults to return to.
    ui_->id2231->setVisible(!page_->Domain().empty());
    // With no settings of its own, a domain has nothing to drop in favour of the defaults, so the
    // button is greyed.
    ui_->id2231->setEnabled(page_->HasOwnSettings());
}

void DKIMView::DefaultStyle(bool on) {
    defaultStyle_ = on;
    UpdateStates();
}

// Only the page without a domain follows the mode: in multi-domain mode it takes the defaults tab
// title and shows control 2226. A domain's page keeps its style.
void DKIMView::ModeChanged(bool multidomain) {
    if (page_->Domain().empty()) DefaultStyle(multidomain);
}

QString DKIMView::TabText() const {
    return defaultStyle_ ? PMInit::Text("DKIM.defaultstab") : binding_->TabText();
}

void DKIMView::SetLanguage(Languages::LangHandle lang) {
    binding_->SetLanguage(lang);
    UpdateStates();
}

// Storing can change whether the domain has its own settings, so the states are worked out again
// after the refresh.
void DKIMView::StoreData(bool /*multidomain*/) {
    page_->StoreData();
    binding_->Refresh();
    UpdateStates();
    PMInit::ShowFailures(this);
}
