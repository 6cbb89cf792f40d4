// The one-line edit dialogue.
#include "OneLine.h"

#include <QDialog>
#include <QLineEdit>

#include "CommonSettings.h"
#include "PMInit.h"
#include "ui_OneLine.h"

namespace OneLine {

void Edit(QWidget* owner, const QString& title, std::string& item, bool UseTNI, std::size_t capacity) {
    QDialog dialog(owner);
    Ui::OneLine ui;
    ui.setupUi(&dialog);
    std::string ini = CommonSettings::SetupININame(UseTNI);
    PMInit::RestoreWindow(&dialog, ini, "OneLine", true);
    PMInit::InstallFontMenu(&dialog, [&dialog](const QFont& f) { dialog.setFont(f); });
    dialog.setWindowTitle(title);
    ui.id701->setText(QString::fromStdString(item));
    QObject::connect(ui.id701, &QLineEdit::returnPressed, &dialog, &QDialog::accept);
    dialog.exec();
    item = ui.id701->text().toStdString().substr(0, capacity);
    PMInit::StoreWindow(&dialog, ini, "OneLine", true);
}

}  // namespace OneLine
