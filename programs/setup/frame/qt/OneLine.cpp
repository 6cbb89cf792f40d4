// The one-line edit dialogue.
#include "OneLine.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "CommonSettings.h"
#include "PMInit.h"
#include "ui_OneLine.h"

namespace OneLine {

// Runs a modal dialogue that lives on the stack, so exec() blocks until the user finishes.
// Position and font come from Setup's profile under "OneLine" before it opens and go back there
// however it ends, while item changes only on acceptance.
bool Edit(QWidget* owner, const QString& prompt, std::string& item, bool UseTNI, std::size_t capacity) {
    QDialog dialog(owner);
    Ui::OneLine ui;
    ui.setupUi(&dialog);
    std::string ini = CommonSettings::SetupININame(UseTNI);
    PMInit::RestoreWindow(&dialog, ini, "OneLine", true);
    PMInit::InstallFontMenu(&dialog, [&dialog](const QFont& f) { dialog.setFont(f); });
    dialog.setWindowTitle(prompt);
    ui.prompt->setText(prompt);
    // The limit is set before the text, so an item longer than capacity is already cut when it
    // enters the field.
    ui.id701->setMaxLength(static_cast<int>(capacity));
    ui.id701->setText(QString::fromStdString(item));
    ui.buttons->button(QDialogButtonBox::Ok)->setText(PMInit::Text("Buttons.OK"));
    ui.buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    ui.buttons->button(QDialogButtonBox::Cancel)->setText(PMInit::Text("Buttons.Cancel"));
    ui.buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    QObject::connect(ui.buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(ui.buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    const bool ok = dialog.exec() == QDialog::Accepted;
    // The field counts UTF-16 units but the string holds UTF-8 bytes, hence the second cut: with
    // capacity 4, four "é" fit the field yet make 8 bytes, of which 4 are kept.
    if (ok) item = ui.id701->text().toStdString().substr(0, capacity);
    PMInit::StoreWindow(&dialog, ini, "OneLine", true);
    return ok;
}

}  // namespace OneLine
