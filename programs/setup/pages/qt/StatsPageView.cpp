// The statistics page's window.
#include "StatsPageView.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>

#include "PMInit.h"
#include "PageBinding.h"
#include "ui_StatsPageView.h"

// Shows server statistics, either live or saved, for each group that the logic lists. This
// constructor passes the server's shared names and a 200 ms lock wait to the full one, which binds
// the labels, loads the values and starts a timer if the figures are live. Each tick refreshes the
// logic and rewrites the figures and the line that names their source.
StatsPageView::StatsPageView(QWidget* parent)
    : StatsPageView(StatsPage::SharedNames::Server(), std::chrono::milliseconds(200), parent) {}

StatsPageView::StatsPageView(StatsPage::SharedNames names, std::chrono::milliseconds lockWait,
                             QWidget* parent)
    : NotebookPage(parent),
      ui_(new Ui::StatsPageView),
      page_(std::make_unique<StatsPage::Page>(std::move(names), lockWait)) {
    ui_->setupUi(this);
    setObjectName("id2300");
    page_->LoadValues();
    std::vector<PageBinding::Label> labels = {{StatsPage::ID::Enable, "StatsPage.statsenable"}};
    for (const StatsPage::Group& g : StatsPage::Groups()) {
        // A group without a boxKey gets no title from the binding; its other three labels are
        // added regardless.
        if (g.boxKey != nullptr) labels.push_back({g.box, g.boxKey});
        labels.push_back({g.rateLabel, g.rateKey});
        labels.push_back({g.durationLabel, "StatsPage.muinv"});
        labels.push_back({g.suggestionLabel, g.suggestionKey});
    }
    binding_ = new PageBinding(this, *page_, std::move(labels), "StatsPage.tab");
    // Turning collection on or off changes both which boxes are visible and the source line, so
    // both are redrawn.
    connect(ui_->id2347, &QAbstractButton::clicked, this, [this] {
        ShowGroups();
        ShowFigures();
    });
    // The timer runs on this window's thread, so the figures are written to
    // the controls where they live; it dies with the window.
    timer_ = new QTimer(this);
    timer_->setInterval(RefreshMilliseconds);
    connect(timer_, &QTimer::timeout, this, [this] {
        // A failed refresh ends the polling, but the figures are still drawn once more so the
        // source line matches the logic's state.
        if (!page_->Refresh()) timer_->stop();
        ShowFigures();
    });
    // Saved figures are not polled.
    if (page_->Live()) timer_->start();
    binding_->Refresh();
    ShowGroups();
    ShowFigures();
    PMInit::ShowFailures(this);
}

StatsPageView::~StatsPageView() { timer_->stop(); }

bool StatsPageView::Refreshing() const { return timer_->isActive(); }

// Ends the polling at once, without waiting for the destructor.
void StatsPageView::ClosePage() { timer_->stop(); }

void StatsPageView::ShowGroups() {
    bool on = page_->Enabled();
    // Only visibility changes; ShowFigures still fills the labels in hidden boxes.
    for (const StatsPage::Group& g : StatsPage::Groups())
        if (auto* box = findChild<QGroupBox*>(PageBinding::ControlName(g.box))) box->setVisible(on);
}

void StatsPageView::ShowFigures() {
    for (const StatsPage::Group& g : StatsPage::Groups())
        for (int id : {g.rate, g.duration, g.suggestion})
            if (auto* l = findChild<QLabel*>(PageBinding::ControlName(id)))
                l->setText(QString::fromStdString(page_->FieldText(id)));
    // Later tests override earlier ones: saved is the default, live or busy replaces it, and off
    // wins over them all.
    const char* key = "StatsPage.saved";
    if (page_->FiguresFrom() == StatsPage::Source::Live) key = "StatsPage.live";
    if (page_->FiguresFrom() == StatsPage::Source::Busy) key = "StatsPage.busy";
    // With collection off the page would stand empty under its heading.
    if (!page_->Enabled()) key = "StatsPage.off";
    ui_->source->setText(QString::fromStdString(Languages::StrToBuffer(binding_->Language(), key)));
}

QString StatsPageView::TabText() const {
    return binding_->Language() == nullptr ? QStringLiteral("Statistics") : binding_->TabText();
}

void StatsPageView::SetLanguage(Languages::LangHandle lang) {
    binding_->SetLanguage(lang);
    // The source line is not among the bound labels, so it must be written again in the new
    // language.
    ShowFigures();
}
