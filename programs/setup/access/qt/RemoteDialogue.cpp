// The remote settings dialogue.
#include "RemoteDialogue.h"

#include <QLineEdit>

#include "PMInit.h"
#include "Remote.h"
#include "Wipe.h"
#include "ui_RemoteDialogue.h"

namespace {
// Shows the current remote details for editing and hands the typed ones back to Remote, which
// holds them between openings. The constructor sets the labels, restores the window and fills the
// fields. OK leads to accept, which checks the port, stores the details and closes the dialogue,
// while Cancel goes to reject and stores nothing.
QString Text(std::string_view label, std::string_view fallback) {
    return QString::fromStdString(Remote::Text(label, fallback));
}
}  // namespace

RemoteDialogue::RemoteDialogue(QWidget* owner) : QDialog(owner), ui_(new Ui::RemoteDialogue) {
    ui_->setupUi(this);
    setObjectName("id900");
    setWindowTitle(Text("Remote.title", "Remote server details"));
    ui_->id915->setText(Text("Remote.HostLabel", "Hostname"));
    ui_->id913->setText(Text("Remote.PortLabel", "Norvane port"));
    ui_->id911->setText(Text("Remote.PassLabel", "Norvane password"));
    ui_->id904->setText(PMInit::TextA("Remote.DirLabel", Remote::AppTitle()));
    ui_->id909->setText(PMInit::Text("Buttons.OK"));
    ui_->cancel->setText(PMInit::Text("Buttons.Cancel"));
    ui_->id903->setPlaceholderText(PMInit::Text("Remote.DirExample"));
    PMInit::RestoreWindow(this, Remote::OurINI(), "Remote", true);
    PMInit::InstallFontMenu(this, [this](const QFont& f) { setFont(f); });
    Remote::Details d = Remote::CurrentDetails();
    ui_->id914->setText(QString::fromStdString(d.host));
    ui_->id912->setText(QString::number(d.port));
    ui_->id910->setText(QString::fromStdString(d.password));
    // The field holds its own copy of the text by now, so this one can be wiped at once.
    platform::SecureWipe(d.password.data(), d.password.size());
    ui_->id903->setText(QString::fromStdString(d.directory));
    connect(ui_->id909, &QPushButton::clicked, this, &RemoteDialogue::accept);
    // Cancel (and Escape) keep the stored details as they were.
    connect(ui_->cancel, &QPushButton::clicked, this, &RemoteDialogue::reject);
}

// Defined here because deleting ui_ needs the complete Ui::RemoteDialogue, which the header only
// declares.
RemoteDialogue::~RemoteDialogue() = default;

void RemoteDialogue::accept() {
    // The port is checked before anything is collected or stored. An empty field, "0" or "65536"
    // brings the message and returns with the dialogue still open and the typed text in place.
    auto port = Remote::ParsePort(ui_->id912->text().toStdString());
    if (!port) {
        PMInit::MessageBox(this, Text("Remote.badport", "The port must be a number from 1 to 65535"),
                           QMessageBox::Ok, QMessageBox::Warning, true);
        return;
    }
    Remote::Details d;
    d.host = ui_->id914->text().toStdString();
    d.port = *port;
    d.password = ui_->id910->text().toStdString();
    d.directory = ui_->id903->text().toStdString();
    std::string error;
    bool ok = Remote::StoreDetails(d, &error);
    // The clear password is wiped before any message box, which would otherwise keep it in memory
    // for as long as the user leaves the box open.
    platform::SecureWipe(d.password.data(), d.password.size());
    if (!ok) PMInit::MessageBox(this, QString::fromStdString(error), QMessageBox::Ok,
                                QMessageBox::Warning, true);
    PMInit::StoreWindow(this, Remote::OurINI(), "Remote", true);
    // The base class is named because a plain accept() would call this override again without end.
    QDialog::accept();
}

namespace RemoteWindow {
void OpenSetupDialogue(QWidget* owner) {
    RemoteDialogue d(owner);
    d.exec();
}
}  // namespace RemoteWindow
