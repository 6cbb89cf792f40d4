// The notebooks' shared button handling.
#include "DialogButtons.h"

#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>

#include "PMInit.h"

namespace DialogButtons {

// The table covers the four standard buttons that the notebooks' boxes may hold. Texts are looked
// up at each call, so the labels show what PMInit::Text gives at that moment.
void Label(QDialogButtonBox* box) {
    const struct {
        QDialogButtonBox::StandardButton which;
        const char* name;
        const char* key;
    } buttons[] = {{QDialogButtonBox::Ok, "ok", "Buttons.OK"},
                   {QDialogButtonBox::Cancel, "cancel", "Buttons.Cancel"},
                   {QDialogButtonBox::Apply, "apply", "Buttons.Apply"},
                   {QDialogButtonBox::Help, "help", "Buttons.Help"}};
    for (const auto& b : buttons) {
        // QDialogButtonBox::button returns null for a button the box was not given, so a box
        // holding only some of the four is fine.
        if (QPushButton* p = box->button(b.which)) {
            p->setObjectName(b.name);
            p->setText(PMInit::Text(b.key));
        }
    }
}

void NoDefaults(QWidget* root) {
    // The search is recursive but sees only buttons that exist now, so buttons created later need
    // another call.
    for (QPushButton* b : root->findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
}

bool DropEdits(QWidget* owner) {
    QMessageBox box(QMessageBox::Question, PMInit::Text("Cancel.title"), PMInit::Text("Cancel.question"),
                    QMessageBox::NoButton, owner);
    box.setObjectName("cancelQuestion");
    QPushButton* drop = box.addButton(PMInit::Text("Cancel.drop"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(PMInit::Text("Cancel.keep"), QMessageBox::RejectRole);
    drop->setObjectName("drop");
    keep->setObjectName("keep");
    box.setDefaultButton(keep);
    // Return, Escape and closing the box all count as keep, so only pressing drop returns true.
    box.setEscapeButton(keep);
    box.exec();
    return box.clickedButton() == drop;
}

}  // namespace DialogButtons
