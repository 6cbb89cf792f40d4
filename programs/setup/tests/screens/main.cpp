// setupscreens: draws Setup's windows into PNG files for review, on a copy of
// a server directory (scripts/setup-screens.sh makes the copy). Not shipped:
// Setup itself knows nothing of screenshots.
//   setupscreens ORIGINAL-DIR OUTDIR   (run in the copy)
// A profile whose mail root is an absolute path inside ORIGINAL-DIR is
// pointed at the same place in the copy; one outside it is refused, so that
// nothing is ever written where the original lives.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <functional>
#include <string>

#include "BigFrameDialog.h"
#include "CommonSettings.h"
#include "DomainEditorDialog.h"
#include "KVSINI.h"
#include "Languages.h"
#include "PMInit.h"
#include "Profile.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "Setup.h"

namespace {

QString outDir;
int shot = 0;

void Save(QWidget* w, const QString& name) {
    QApplication::processEvents();
    w->grab().save(QDir(outDir).filePath(QStringLiteral("%1-%2.png").arg(++shot, 2, 10, QLatin1Char('0')).arg(name)));
}

// Once a modal window other than `not` shows: `act` on it.
void WhenModal(QWidget* notThis, std::function<void(QWidget*)> act, int tries = 300) {
    QTimer::singleShot(30, [notThis, act, tries] {
        QWidget* w = QApplication::activeModalWidget();
        if (w != nullptr && w != notThis && w->isVisible()) {
            act(w);
            return;
        }
        if (tries > 0) WhenModal(notThis, act, tries - 1);
    });
}

// Draws the next modal window and presses its named button (or Escape).
void ShootModal(QWidget* owner, const QString& name, const QString& button) {
    WhenModal(owner, [name, button](QWidget* w) {
        Save(w, name);
        if (auto* b = w->findChild<QAbstractButton*>(button)) b->click();
        else if (auto* d = qobject_cast<QDialog*>(w)) d->reject();
    });
}

QString Safe(const QString& s) {
    QString out;
    for (QChar c : s) out += c.isLetterOrNumber() ? c : QChar('_');
    return out;
}

// The mail root of the copy's profile: inside the original, rewritten into
// the copy; absolute elsewhere: refused.
bool KeepMailRootInCopy(const std::string& original, const std::string& copy) {
    for (const char* name : {"Kelvor.INI", "Kelvor.TNI", "KELVOR.INI", "KELVOR.TNI"}) {
        if (!QFile::exists(name)) continue;
        Profile::Handle h = Profile::OpenINIFile(name);
        if (!Profile::INIValid(h)) continue;
        std::string root;
        if (!Profile::INIGetString(h, "$SYS", "MailRoot", root) || root.empty() || root[0] != '/') continue;
        std::string base = original.back() == '/' ? original : original + "/";
        if (root.rfind(base, 0) != 0 && root + "/" != base) {
            std::fprintf(stderr, "setupscreens: the mail root %s lies outside %s; refused\n", root.c_str(),
                         original.c_str());
            return false;
        }
        std::string moved = copy + "/" + root.substr(std::min(root.size(), base.size()));
        if (!Profile::INIPutString(h, "$SYS", "MailRoot", moved)) return false;
        Profile::CloseINIFile(h);
    }
    return true;
}

void Tour(BigFrameDialog* nb) {
    QTreeWidget* list = nb->PageList();
    // Every page of the main notebook, through the page list.
    for (int g = 0; g < list->topLevelItemCount(); ++g)
        for (int i = 0; i < list->topLevelItem(g)->childCount(); ++i) {
            QTreeWidgetItem* item = list->topLevelItem(g)->child(i);
            list->setCurrentItem(item);
            Save(nb, "page-" + Safe(item->text(0)));
        }
    // Help and About of the basic page.
    nb->TurnToPage(BigFrame::pbase);
    ShootModal(nb, "box-help", "");
    nb->findChild<QPushButton*>("help")->click();
    ShootModal(nb, "box-about", "");
    nb->findChild<QPushButton*>("about")->click();
    // The one-line dialogue (Escape: nothing is added).
    nb->TurnToPage(BigFrame::pbanned);
    ShootModal(nb, "dialogue-oneline", "cancel");
    nb->findChild<QPushButton*>("id1203")->click();
    // The user and alias editors (Cancel).
    if (!nb->MultidomainMode()) {
        nb->TurnToPage(BigFrame::puser);
        ShootModal(nb, "dialogue-user", "id806");
        nb->findChild<QPushButton*>("id403")->click();
        nb->TurnToPage(BigFrame::palias);
        WhenModal(nb, [nb](QWidget* line) {
            // The alias name first, then its editor.
            ShootModal(line, "dialogue-alias", "id608");
            if (auto* ok = line->findChild<QAbstractButton*>("ok")) {
                line->findChild<QLineEdit*>("id701")->setText("sales");
                ok->click();
            }
            (void)nb;
        });
        nb->findChild<QPushButton*>("id503")->click();
        // Multi-domain mode, in the copy only: the domains page and a
        // domain's own notebook.
        nb->findChild<QCheckBox*>("id333")->click();
    }
    nb->TurnToPage(BigFrame::pdomains);
    Save(nb, "page-domains-after-switch");
    ShootModal(nb, "box-encrypt-question", "");  // Escape: No
    if (auto* b = nb->findChild<QPushButton*>("id1561")) b->click();
    auto* domains = nb->findChild<QListWidget*>("id1552");
    if (domains != nullptr && domains->count() > 0) {
        const std::string domain = domains->item(0)->text().toStdString();
        WhenModal(nb, [](QWidget* w) {
            auto* tabs = w->findChild<QTabWidget*>("id1601");
            for (int i = 0; tabs && i < tabs->count(); ++i) {
                tabs->setCurrentIndex(i);
                Save(w, "domain-" + Safe(tabs->tabText(i)));
            }
            if (auto* b = w->findChild<QAbstractButton*>("cancel")) b->click();
        });
        DomainEditorWindow::Edit(nb, domain, SUDomains::MailRoot(), false, KVSINI::TNIMode());
    }
    // An edit, then Cancel: the question, answered "keep", then the window
    // closes without storing.
    nb->TurnToPage(BigFrame::pbase);
    if (auto* port = nb->findChild<QLineEdit*>("id312")) {
        port->setText(port->text() + "0");
        emit port->textEdited(port->text());
    }
    ShootModal(nb, "box-cancel-question", "keep");
    nb->findChild<QPushButton*>("cancel")->click();
    nb->done(QDialog::Rejected);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: setupscreens ORIGINAL-DIR OUTDIR (run in a copy of the directory)\n");
        return 2;
    }
    const std::string original = QDir(QString::fromLocal8Bit(argv[1])).absolutePath().toStdString();
    const std::string copy = QDir::currentPath().toStdString();
    if (original == copy) {
        std::fprintf(stderr, "setupscreens: run in a copy of %s, never in it\n", original.c_str());
        return 1;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[2])).absolutePath();
    if (!KeepMailRootInCopy(original, copy)) return 1;
    Languages::SetProgramDirectory(QCoreApplication::applicationDirPath().toStdString());
    Remote::Start();
    KVSINI::SetTNIMode(QFile::exists("Kelvor.TNI"));
    CommonSettings::SetFonts(KVSINI::TNIMode());
    CommonSettings::SetInitialLanguage();
    RProfstore::SetRemote(false);
    // A message box nobody in the tour expects (a warning, a failure
    // report) is drawn too and closed after a while, so the tour never stops.
    QTimer strays;
    QWidget* seen = nullptr;
    int seenTicks = 0;
    QObject::connect(&strays, &QTimer::timeout, [&seen, &seenTicks] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box != seen) {
            seen = box;
            seenTicks = 0;
            return;
        }
        if (++seenTicks < 4) return;
        Save(box, "box-other");
        if (QAbstractButton* b = box->escapeButton()) b->click();
        else if (QAbstractButton* d = box->defaultButton()) d->click();
        else box->reject();
        seen = nullptr;
    });
    strays.start(500);
    QTimer::singleShot(300, [] {
        if (BigFrameDialog* nb = BigFrameWindow::Current()) Tour(nb);
    });
    BigFrameWindow::OpenBigFrame(nullptr, KVSINI::TNIMode());
    KVSINI::Reset();
    RProfstore::Reset();
    Remote::Finish();
    CommonSettings::Finish();
    Languages::Finish();
    std::printf("%d pictures in %s\n", shot, outDir.toLocal8Bit().constData());
    return 0;
}
