// Nothing changes by accident, on Qt's offscreen platform: Escape in the
// one-line dialogue adds nothing, Return on the domains page converts
// nothing, Cancel drops the edits since the last Apply (after a question),
// the revert box never stays ticked while the mode stays, the DKIM page names
// itself by the mode, and the obsolete IMAP.ini is taken over when the
// notebook opens.
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QLayout>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

#include "BigFrameDialog.h"
#include "CommonSettings.h"
#include "DomainEditorDialog.h"
#include "GuiTestSupport.h"
#include "HostListView.h"
#include "KVSINI.h"
#include "OpeningDialogue.h"
#include "PMInit.h"
#include "RemoteDialogue.h"
#include "Profile.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "SUTLSView.h"
#include "Setup.h"
#include "UsersViews.h"

namespace {

using namespace GuiTest;

// Once a modal window named `name` shows, `act` runs on it (bounded tries).
void WhenModal(const QString& name, std::function<void(QWidget*)> act, int tries = 250) {
    QTimer::singleShot(20, [name, act, tries] {
        QWidget* w = QApplication::activeModalWidget();
        if (w != nullptr && w->objectName() == name) {
            act(w);
            return;
        }
        if (tries > 0) WhenModal(name, act, tries - 1);
    });
}

// Presses the named button of the next modal window named `name`; `seen`
// counts the windows answered.
void Answer(const QString& name, const QString& button, int* seen = nullptr) {
    WhenModal(name, [button, seen](QWidget* w) {
        if (seen) ++*seen;
        if (auto* b = w->findChild<QAbstractButton*>(button)) b->click();
    });
}

void AnswerBox(QMessageBox::StandardButton which) {
    QTimer::singleShot(20, [which] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box && box->button(which)) box->button(which)->click();
        else AnswerBox(which);
    });
}

void MakeProfile(bool multidomain) {
    QFile::remove("Kelvor.INI");
    Profile::Handle h = Profile::CreateINIFile("Kelvor.INI", true);
    std::uint8_t on = multidomain ? 1 : 0;
    Profile::INIPutBinary(h, "$SYS", "MultiDomainEnabled", &on, 1);
    Profile::CloseINIFile(h);
}

QString TabOf(BigFrameDialog* nb, const char* page) {
    QTabWidget* tabs = nb->Notebook();
    return tabs->tabText(tabs->indexOf(nb->findChild<QWidget*>(page)));
}

QStringList ListedPages(BigFrameDialog* nb) {
    QStringList out;
    QTreeWidget* list = nb->PageList();
    for (int g = 0; g < list->topLevelItemCount(); ++g)
        for (int i = 0; i < list->topLevelItem(g)->childCount(); ++i)
            out << list->topLevelItem(g)->child(i)->text(0);
    return out;
}

}  // namespace

class NothingByAccidentGuiTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QVERIFY(dir.isValid());
        QDir(dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(dir.path()));
        QVERIFY(QDir::setCurrent(dir.path()));
        FreshStart(failures);
        QVERIFY(CommonSettings::ChangeLanguageTo("en"));
        KVSINI::SetTNIMode(false);
        SUDomains::Reset();
        UsersUi::Ask() = UsersUi::DefaultAsk();
    }
    void cleanup() {
        SUDomains::Reset();
        KVSINI::Reset();
        RProfstore::Reset();
        Remote::Finish();
        CommonSettings::Finish();
    }

    // The one-line dialogue shows its prompt and reads its text back only on
    // OK: Escape after typing leaves every caller's list as it was.
    void escapeInTheOneLineDialogueAddsNothing_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("add");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("prompt");
        QTest::newRow("host list") << 0 << "id1203" << "id1202" << "Host name or address";
        QTest::newRow("TLS chain") << 1 << "id2255" << "id2254" << "Certificate file name";
        QTest::newRow("domains") << 2 << "id1553" << "id1552" << "Name of the new domain";
    }
    void escapeInTheOneLineDialogueAddsNothing() {
        QFETCH(int, which);
        QFETCH(QString, add);
        QFETCH(QString, list);
        QFETCH(QString, prompt);
        std::unique_ptr<NotebookPage> page;
        if (which == 0) page.reset(new HostListView(HostListPages::Category::banned, false));
        if (which == 1) page.reset(new SUTLSView);
        if (which == 2) page.reset(new DomainPageView);
        page->SetLanguage(CommonSettings::CurrentLanguage());
        page->show();
        QString shown;
        bool answered = false;
        WhenModal("id700", [&](QWidget* d) {
            shown = d->findChild<QLabel*>("prompt") ? d->findChild<QLabel*>("prompt")->text() : QString();
            auto* field = d->findChild<QLineEdit*>("id701");
            QTest::keyClicks(field, "typed.example");
            QTest::keyClick(field, Qt::Key_Escape);
            answered = true;
        });
        page->findChild<QPushButton*>(add)->click();
        QVERIFY(answered);
        QCOMPARE(shown, prompt);
        QCOMPARE(page->findChild<QListWidget*>(list)->count(), 0);
        page->StoreData(false);
        QVERIFY(Item("Kelvor.INI", "$SYS", "Banned").empty());
        QVERIFY(Item("Kelvor.INI", "$SYS", "CertChain").empty());
        QVERIFY(Item("Kelvor.INI", "$SYS", "Domains").empty());
        QVERIFY(!QDir("MailRoot/typed.example").exists());
    }

    // No button of the notebook is a default button: Return on the domains
    // page, even on its encryption button, converts nothing.
    void returnOnTheDomainsPageChangesNothing() {
        MakeProfile(true);
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QVERIFY(QTest::qWaitForWindowExposed(nb));
            nb->TurnToPage(BigFrame::pdomains);
            auto* encrypt = nb->findChild<QPushButton*>("id1561");
            QVERIFY(encrypt != nullptr);
            for (QPushButton* b : nb->findChildren<QPushButton*>()) QVERIFY2(!b->isDefault(), qPrintable(b->objectName()));
            QTest::keyClick(nb, Qt::Key_Return);
            encrypt->setFocus();
            QTest::keyClick(encrypt, Qt::Key_Return);
            QTest::keyClick(encrypt, Qt::Key_Enter);
            QVERIFY(nb->isVisible());
            QCOMPARE(encrypt->text(), QString("Encrypt all passwords"));
            QVERIFY(Item("Kelvor.INI", "$SYS", "PassEncr").empty());
            checked = true;
            nb->findChild<QPushButton*>("ok")->click();
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        auto encrypted = Item("Kelvor.INI", "$SYS", "PassEncr");
        QVERIFY(encrypted.empty() || encrypted == std::vector<std::uint8_t>{0});
    }

    // Cancel drops the edits made since the last Apply, after a question;
    // with nothing to drop it closes at once.
    void cancelDropsTheEditsSinceApply() {
        bool checked = false;
        int questions = 0;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QWidget* basic = nb->findChild<QWidget*>("id300");
            auto* smtpPort = basic->findChild<QLineEdit*>("id312");
            QVERIFY(!nb->HasUnappliedEdits());
            TypeInto(smtpPort, "2525");
            QVERIFY(nb->HasUnappliedEdits());
            nb->findChild<QPushButton*>("apply")->click();
            QVERIFY(nb->isVisible());
            QCOMPARE(Item("Kelvor.INI", "$SYS", "ServerPort"), Card({110, 2525, 587, 143, 995}));
            QVERIFY(!nb->HasUnappliedEdits());
            TypeInto(smtpPort, "2626");
            // Escape asks too; keeping the edits leaves the notebook open.
            Answer("cancelQuestion", "keep", &questions);
            QTest::keyClick(nb, Qt::Key_Escape);
            QVERIFY(nb->isVisible());
            QCOMPARE(smtpPort->text(), QString("2626"));
            Answer("cancelQuestion", "drop", &questions);
            nb->findChild<QPushButton*>("cancel")->click();
            QVERIFY(!nb->isVisible());
            checked = true;
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        QCOMPARE(questions, 2);
        QCOMPARE(Item("Kelvor.INI", "$SYS", "ServerPort"), Card({110, 2525, 587, 143, 995}));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    // The domain editor too: Cancel drops its pages' edits after the
    // question, OK stores them.
    void theDomainEditorsCancelDropsItsEdits() {
        QVERIFY(QDir().mkpath("MailRoot/example.org"));
        const std::string root = (dir.path() + "/MailRoot/").toStdString();
        const QString domainProfile = dir.path() + "/MailRoot/example.org/DOMAIN.INI";
        for (const char* button : {"cancel", "ok"}) {
            int questions = 0;
            WhenModal("id1600", [&questions, button](QWidget* w) {
                auto* tabs = w->findChild<QTabWidget*>("id1601");
                tabs->setCurrentIndex(3);
                Click(tabs->widget(3)->findChild<QCheckBox*>("id2201"));
                TypeInto(tabs->widget(3)->findChild<QLineEdit*>("id2206"), "sel2027");
                if (QString(button) == "cancel") Answer("cancelQuestion", "drop", &questions);
                w->findChild<QPushButton*>(button)->click();
            });
            DomainEditorWindow::Edit(nullptr, "example.org", root, false, false);
            if (QString(button) == "cancel") {
                QCOMPARE(questions, 1);
                QVERIFY(Item(domainProfile, "$SYS", "DKIMSelector").empty());
            } else {
                QCOMPARE(questions, 0);
                QCOMPARE(Item(domainProfile, "$SYS", "DKIMSelector"),
                         (std::vector<std::uint8_t>{'s', 'e', 'l', '2', '0', '2', '7'}));
            }
        }
    }

    // The revert box is unticked when the switch back is cancelled, and the
    // DKIM page takes the name of the mode it is in after each switch.
    void theRevertBoxAndTheDkimNameFollowTheMode() {
        MakeProfile(false);
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QCOMPARE(TabOf(nb, "id2200"), QString("DKIM"));
            Click(nb->findChild<QCheckBox*>("id333"));
            QVERIFY(nb->MultidomainMode());
            QCOMPARE(TabOf(nb, "id2200"), QString("DKIM defaults"));
            QVERIFY(ListedPages(nb).contains("DKIM defaults"));
            auto* revert = nb->findChild<QCheckBox*>("id1559");
            QVERIFY(revert != nullptr);
            AnswerBox(QMessageBox::Cancel);
            Click(revert);
            QVERIFY(nb->MultidomainMode());
            QVERIFY(!revert->isChecked());
            AnswerBox(QMessageBox::Ok);
            Click(revert);
            QVERIFY(!nb->MultidomainMode());
            QCOMPARE(TabOf(nb, "id2200"), QString("DKIM"));
            QVERIFY(ListedPages(nb).contains("DKIM"));
            QVERIFY(!ListedPages(nb).contains("DKIM defaults"));
            checked = true;
            nb->findChild<QPushButton*>("ok")->click();
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
    }

    // A switch back that is refused (another domain still has users) says
    // why in one box, not again among the failures, and the revert box is
    // unticked again.
    void aRefusedSwitchBackIsSaidOnce() {
        const std::string root = (dir.path() + "/MailRoot/").toStdString();
        {
            Profile::Handle h = Profile::CreateINIFile("Kelvor.INI", true);
            std::uint8_t on = 1;
            Profile::INIPutBinary(h, "$SYS", "MultiDomainEnabled", &on, 1);
            Profile::INIPutBinary(h, "$SYS", "MailRoot", reinterpret_cast<const std::uint8_t*>(root.c_str()),
                                  root.size() + 1);
            const char domains[] = "first.example\0second.example\0";
            Profile::INIPutBinary(h, "$SYS", "Domains", reinterpret_cast<const std::uint8_t*>(domains),
                                  sizeof domains);
            Profile::INIPutBinary(h, "$SYS", "OriginalDomainName",
                                  reinterpret_cast<const std::uint8_t*>("first.example"), 14);
            Profile::CloseINIFile(h);
        }
        for (const char* d : {"first.example", "second.example"}) {
            QVERIFY(QDir().mkpath(QString("MailRoot/") + d));
            Profile::Handle h = Profile::CreateINIFile(root + d + "/DOMAIN.INI", true);
            Profile::INIPutBinary(h, "bob", "Password", reinterpret_cast<const std::uint8_t*>("x"), 2);
            Profile::CloseINIFile(h);
        }
        QStringList boxes;
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            nb->TurnToPage(BigFrame::pdomains);
            auto* revert = nb->findChild<QCheckBox*>("id1559");
            QVERIFY(revert != nullptr);
            // Every box is answered OK and its text kept, the question first.
            QTimer answerer;
            QSet<QWidget*> seen;
            QObject::connect(&answerer, &QTimer::timeout, [&boxes, &seen] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box == nullptr || seen.contains(box)) return;
                seen.insert(box);
                boxes << box->text();
                if (box->button(QMessageBox::Ok)) box->button(QMessageBox::Ok)->click();
            });
            answerer.start(20);
            Click(revert);
            QTest::qWait(300);
            answerer.stop();
            QVERIFY(nb->MultidomainMode());
            QVERIFY(!revert->isChecked());
            checked = true;
            nb->findChild<QPushButton*>("ok")->click();
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        QCOMPARE(boxes.size(), 2);  // the question, then the refusal
        QVERIFY2(boxes[1].contains("second.example"), qPrintable(boxes.join(" | ")));
        for (const QString& f : failures) QVERIFY2(!f.contains("second.example"), qPrintable(f));
    }

    // The domain editor keeps its size as the notebook does.
    void theDomainEditorKeepsItsSize() {
        QVERIFY(QDir().mkpath("MailRoot/example.org"));
        const std::string root = (dir.path() + "/MailRoot/").toStdString();
        QSize wanted, opened;
        for (int round = 0; round < 2; ++round) {
            WhenModal("id1600", [&wanted, &opened, round](QWidget* w) {
                if (round == 0) {
                    w->resize(w->size() + QSize(173, 91));
                    wanted = w->size();
                } else {
                    opened = w->size();
                }
                w->findChild<QPushButton*>("ok")->click();
            });
            DomainEditorWindow::Edit(nullptr, "example.org", root, false, false);
        }
        QCOMPARE(opened, wanted);
        QVERIFY(!Item("Setup.INI", "WindowSize", "DomainEditor").empty());
    }

    // Every page is in the grouped list beside the stack, under its group, and
    // choosing it there turns to it; the window cannot be made so small that
    // a page is cut.
    void everyPageIsListedAndReachable() {
        MakeProfile(false);
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QTreeWidget* list = nb->PageList();
            QStringList groups;
            int listed = 0;
            for (int g = 0; g < list->topLevelItemCount(); ++g) {
                groups << list->topLevelItem(g)->text(0);
                for (int i = 0; i < list->topLevelItem(g)->childCount(); ++i) {
                    QTreeWidgetItem* item = list->topLevelItem(g)->child(i);
                    list->setCurrentItem(item);
                    QCOMPARE(list->currentItem()->text(0), item->text(0));
                    auto* page = qobject_cast<NotebookPage*>(nb->Notebook()->currentWidget());
                    QVERIFY(page != nullptr);
                    QCOMPARE(page->TabText(), item->text(0));
                    ++listed;
                }
            }
            QCOMPARE(groups, (QStringList{"Server", "Users", "Delivery", "Security", "Host lists"}));
            QCOMPARE(listed, nb->Notebook()->count());
            QVERIFY(!nb->Notebook()->tabBar()->isVisible());
            // Turning pages elsewhere moves the list's selection along.
            nb->TurnToPage(BigFrame::prelay);
            QCOMPARE(list->currentItem()->text(0), QString("Relay"));
            QVERIFY(nb->minimumWidth() >= nb->layout()->minimumSize().width());
            for (int i = 0; i < nb->Notebook()->count(); ++i) {
                QWidget* page = nb->Notebook()->widget(i);
                QVERIFY2(nb->Notebook()->minimumSizeHint().width() >= page->minimumSizeHint().width(),
                         qPrintable(page->objectName()));
            }
            // Help shows the current page's text from Setup.EN.hlp; About the version.
            QString help, about;
            nb->TurnToPage(BigFrame::pdkim);
            WhenModal("helpBox", [&help](QWidget* w) {
                help = static_cast<QMessageBox*>(w)->text();
                static_cast<QMessageBox*>(w)->accept();
            });
            nb->findChild<QPushButton*>("help")->click();
            QVERIFY2(help.startsWith("DKIM signing of outgoing mail"), qPrintable(help));
            WhenModal("aboutBox", [&about](QWidget* w) {
                about = static_cast<QMessageBox*>(w)->text();
                static_cast<QMessageBox*>(w)->accept();
            });
            nb->findChild<QPushButton*>("about")->click();
            QVERIFY2(about.contains(QString::fromStdString(Setup::GetProgramName())), qPrintable(about));
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        // The size is kept beside the position.
        QVERIFY(!Item("Setup.INI", "WindowSize", "MainNotebook").empty());
    }

    // An IMAP.ini left by an older server hands its NextUIDValidity to the
    // server profile when the notebook opens, and goes.
    void imapIniIsTakenOverWhenTheNotebookOpens() {
        MakeProfile(false);
        {
            Profile::Handle h = Profile::CreateINIFile("IMAP.ini", true);
            std::uint32_t next = 77;
            QVERIFY(Profile::INIPutBinary(h, "$SYS", "NextUIDValidity", reinterpret_cast<std::uint8_t*>(&next), 4));
            Profile::CloseINIFile(h);
        }
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QCOMPARE(Item("Kelvor.INI", "$SYS", "NextUIDValidity"), Card({77}));
            QVERIFY(!QFile::exists("IMAP.ini"));
            checked = true;
            nb->findChild<QPushButton*>("ok")->click();
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
    }

    // The remote details dialogue offers Cancel, which keeps what was stored,
    // and guesses no directory of another system's form.
    void theRemoteDetailsDialogueCancels() {
        OpeningDialogue opening(Setup::NoneGiven, false);
        QCOMPARE(QString::fromStdString(Remote::CurrentDetails().directory), QString());
        const std::string host = Remote::CurrentDetails().host;
        RemoteDialogue d(&opening);
        d.show();
        auto* cancel = d.findChild<QPushButton*>("cancel");
        QVERIFY(cancel != nullptr);
        QCOMPARE(cancel->text(), QString("Cancel"));
        d.findChild<QLineEdit*>("id914")->setText("elsewhere.example");
        d.findChild<QLineEdit*>("id903")->setText("/srv/other");
        cancel->click();
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(Remote::CurrentDetails().host, host);
        QVERIFY(Item("Setup.INI", "Setup", "Directory").empty());
        opening.Exit();
    }

private:
    QTemporaryDir dir;
    QStringList failures;
};

QTEST_MAIN(NothingByAccidentGuiTest)
#include "NothingByAccidentGui_test.moc"
