// The opening dialogue.
#include "OpeningDialogue.h"

#include <QApplication>
#include <QTimer>

#include "BigFrameDialog.h"
#include "CommonSettings.h"
#include "PMInit.h"
#include "RProfstore.h"
#include "Remote.h"
#include "RemoteDialogue.h"
#include "Setup.h"
#include "ui_OpeningDialogue.h"

// Lets the user choose between the local and a remote server, then runs the notebook on that
// choice. The choice lives in remote_, which SetRemoteChoice keeps in step with the buttons. Go
// connects if need be, points RProfstore at the chosen side, opens the notebook, and afterwards
// notifies the server and saves the choice. A start argument can preset the choice and queue Go
// without a click.
OpeningDialogue::OpeningDialogue(std::uint32_t LocalRemote, bool useTNI)
    : QDialog(nullptr), ui_(new Ui::OpeningDialogue), useTNI_(useTNI),
      ini_(CommonSettings::SetupININame(useTNI)) {
    CommonSettings::SetFonts(useTNI);
    // The language has to be settled before the font menu and SetTexts below, which look up their
    // labels in the current language.
    CommonSettings::SetInitialLanguage();
    ui_->setupUi(this);
    setObjectName("id100");
    PMInit::RestoreWindow(this, ini_, "Opening", true);
    PMInit::InstallFontMenu(this, [this](const QFont& f) { setFont(f); });
    // No remote directory is guessed: the remote server's own layout decides.
    remote_ = Remote::InitialSetup(CommonSettings::CurrentLanguage(), "Kelvor", "Setup", "", useTNI);
    SetTexts();
    ui_->id105->setChecked(!remote_);
    ui_->id103->setChecked(remote_);
    ui_->id106->setEnabled(remote_);
    connect(ui_->id103, &QRadioButton::clicked, this, [this] { SetRemoteChoice(true); });
    connect(ui_->id105, &QRadioButton::clicked, this, [this] { SetRemoteChoice(false); });
    connect(ui_->id106, &QPushButton::clicked, this, [this] {
        ui_->id109->clear();
        RemoteWindow::OpenSetupDialogue(this);
    });
    connect(ui_->id107, &QPushButton::clicked, this, &OpeningDialogue::Exit);
    connect(ui_->id108, &QPushButton::clicked, this, &OpeningDialogue::Go);
    // A value matching neither test keeps the choice InitialSetup returned; if it is above zero,
    // Go still starts with that choice.
    if (LocalRemote == Setup::Local) SetRemoteChoice(false);
    if (LocalRemote == Setup::RemoteChoice) SetRemoteChoice(true);
    // The zero timer fires only once exec() runs the event loop. Called directly here, Go would
    // reach done() before exec(), which would then show the dialogue again.
    if (LocalRemote > 0) QTimer::singleShot(0, this, &OpeningDialogue::Go);
}

OpeningDialogue::~OpeningDialogue() = default;

void OpeningDialogue::SetTexts() {
    setWindowTitle(PMInit::Text("Opening.title", "Kelvor Setup"));
    ui_->id105->setText(PMInit::Text("Opening.local", "Local"));
    ui_->id103->setText(PMInit::Text("Opening.remote", "Remote"));
    ui_->id106->setText(PMInit::Text("Opening.setup", "Remote settings"));
    ui_->id108->setText(PMInit::Text("Opening.go", "Go"));
    ui_->id107->setText(PMInit::Text("Opening.exit", "Exit"));
    // No pointer to the font action is kept, so it is found by the object name InstallFontMenu
    // gave it.
    for (QAction* a : actions())
        if (a->objectName() == "FontMenu") a->setText(PMInit::Text("Menu.Font", "Font..."));
}

// The buttons are wired to clicked, which setChecked does not emit, so calling this from code or
// from a click does not run it again.
void OpeningDialogue::SetRemoteChoice(bool remote) {
    remote_ = remote;
    ui_->id103->setChecked(remote);
    ui_->id105->setChecked(!remote);
    ui_->id106->setEnabled(remote);
}

void OpeningDialogue::Go() {
    if (remote_) {
        bool ok = Remote::ConnectToServer([this](const std::string& text) {
            ui_->id109->setText(QString::fromStdString(text));
            QApplication::processEvents();
        });
        // After a failed connection the dialogue stays open with the last progress text showing,
        // and nothing has been stored, so the user can change the settings and press Go again.
        if (!ok) return;
    }
    ui_->id109->setText(PMInit::Text("Opening.status.loading", "Loading the settings..."));
    QApplication::processEvents();
    RProfstore::SetRemote(remote_);
    ui_->id109->clear();
    hide();
    BigFrameWindow::OpenBigFrame(this, useTNI_);
    // The server is notified in both modes, but a failure is shown only for a remote one. The
    // TakeFailures call below then discards whatever a local run left queued.
    if (!Setup::NotifyServer(remote_) && remote_) PMInit::ShowFailures(this);
    RProfstore::TakeFailures();
    Remote::SaveRemoteFlag(remote_);
    PMInit::StoreWindow(this, ini_, "Opening", true);
    done(QDialog::Accepted);
}

void OpeningDialogue::Exit() {
    Remote::SaveRemoteFlag(remote_);
    PMInit::StoreWindow(this, ini_, "Opening", true);
    done(QDialog::Rejected);
}

// Escape and closing the window arrive here. Unlike Exit, this leaves the saved remote flag
// untouched.
void OpeningDialogue::reject() {
    PMInit::StoreWindow(this, ini_, "Opening", true);
    done(QDialog::Rejected);
}

namespace OpeningWindow {
void CreateMainDialogue(std::uint32_t LocalRemote, bool useTNI) {
    OpeningDialogue dialog(LocalRemote, useTNI);
    dialog.exec();
}
}  // namespace OpeningWindow
