// Setup on Qt's offscreen platform: it starts on a demo server directory, the
// notebook shows its pages labelled from the language file, an edit on the
// basic page reaches the profile when the notebook closes, and the "updated"
// event is posted - locally and through the stand-in server.
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "BigFrameDialog.h"
#include "GuiTestSupport.h"
#include "CommonSettings.h"
#include "Profile.h"
#include "KVSINI.h"
#include "Languages.h"
#include "OpeningDialogue.h"
#include "PMInit.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUPage1.h"
#include "Setup.h"
#include "SetupProfile.h"

namespace {

using namespace GuiTest;

// A test-unique "updated" event.
struct Event {
    // Two spellings of one semaphore: Setup is given the first, the test opens the second. Tag
    // GUITEST42 gives \SEM32\KELVOR\GUITEST42 and /KELVOR.GUITEST42, and the tests hold only if
    // Setup maps the one to the other.
    std::string os2, posix;
    sem_t* sem = SEM_FAILED;
    Event() {
        std::string tag = "GUITEST" + std::to_string(::getpid());
        os2 = "\\SEM32\\KELVOR\\" + tag;
        posix = "/KELVOR." + tag;
        ::sem_unlink(posix.c_str());
        // O_EXCL refuses an existing semaphore, hence the unlink just before, which clears one
        // left under the same process ID. Starting from 0, the value afterwards is the number of
        // posts.
        sem = ::sem_open(posix.c_str(), O_CREAT | O_EXCL, 0600, 0);
        Setup::SetUpdatedEventName(os2);
    }
    ~Event() {
        if (sem != SEM_FAILED) ::sem_close(sem);
        ::sem_unlink(posix.c_str());
        // The event name is process-wide, so the usual one is put back for the tests that follow.
        Setup::SetUpdatedEventName(Setup::UpdatedEventName);
    }
    // Reads the count without taking a post; -1 means it could not be read.
    int Value() {
        int v = -1;
        ::sem_getvalue(sem, &v);
        return v;
    }
};

// The stand-in server on a free loopback port.
struct StandIn {
    // These values also mark failure: the destructor acts only on a positive pid, and
    // remoteSession requires a positive port.
    pid_t pid = -1;
    int port = 0;
    // Starts the server with its standard output on a pipe and blocks until it has printed a whole
    // line, from which the port is read. Port "0" lets the system choose a free one. If the
    // program cannot be started, the child exits with 127, the pipe ends and port stays 0.
    StandIn(const QString& root, const QString& passwordFile) {
        QString exe = qEnvironmentVariable("KELVOR_BIN_DIR") + "/profileserver";
        int out[2];
        if (::pipe(out) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // Named variables, because execl gets pointers into these arrays and they must live
            // until the call.
            QByteArray e = exe.toLocal8Bit(), r = root.toLocal8Bit(), p = passwordFile.toLocal8Bit();
            ::execl(e.constData(), e.constData(), "--root", r.constData(), "--port", "0",
                    "--password-file", p.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has just closed its own write end; if it were still open, read() would never
        // report the end of the pipe when the child dies early.
        QByteArray text;
        char buf[128];
        ssize_t n;
        while (!text.contains('\n') && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, n);
        ::close(out[0]);
        int at = text.indexOf(" port ");
        // The 6 is the length of " port ". A line ending in " port 4711" leaves "4711" after
        // trimming; text that is no number gives 0.
        if (at >= 0) port = text.mid(at + 6).trimmed().toInt();
    }
    ~StandIn() {
        // The guard matters: kill() with -1 would signal every process the user may signal.
        // Waiting reaps the child, so the server is gone before remoteSession's directory,
        // declared earlier, is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};


}  // namespace

class SetupGuiTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QVERIFY(serverDir.isValid());
        QVERIFY(QDir::setCurrent(serverDir.path()));
        FreshStart(failures);
    }
    // Clears what a session leaves in process-wide state, so that the next test reads its settings
    // from the files again.
    void cleanup() {
        KVSINI::Reset();
        RProfstore::Reset();
        Remote::Finish();
        CommonSettings::Finish();
        }

    // CreateMainDialogue returns only after the notebook has closed, so the lambda checks the open
    // window and the lines after the call check what was stored.
    void localSession() {
        Event ev;
        QVERIFY(ev.sem != SEM_FAILED);
        // Stands in for the font dialogue, which would wait for a user. Returning true accepts the
        // font, and its size 11 is looked for on the page and in Setup.INI.
        PMInit::SetFontChooser([](QWidget*, const QFont&, QFont& chosen) {
            chosen = QFont("Sans", 11);
            return true;
        });
        // A failed QVERIFY inside the lambda returns from the lambda only. The flag stays false
        // then, and also when the notebook never opens.
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QTabWidget* tabs = nb->findChild<QTabWidget*>("id201");
            QVERIFY(tabs != nullptr);
            // Every page but the domains page (multi-domain mode only).
            QCOMPARE(tabs->count(), int(MainNotebookPages().size()) - 1);
            QCOMPARE(tabs->tabText(0), QString("Basic"));
            QWidget* page = tabs->widget(0);
            QCOMPARE(page->findChild<QLabel*>("id307")->text(), QString("Port"));
            QCOMPARE(page->findChild<QCheckBox*>("id333")->text(), QString("Multidomain mode"));
            QCOMPARE(page->findChild<QLabel*>("id332")->text(), QString("Threads needed: 38"));
            QVERIFY(nb->windowTitle().endsWith("      Kelvor.INI"));
            // Pictures for review, when asked for.
            QString shots = qEnvironmentVariable("KELVOR_SCREENSHOTS");
            if (!shots.isEmpty()) nb->grab().save(shots + "/notebook-basic.png");
            TypeInto(page->findChild<QLineEdit*>("id312"), "2525");
            TypeInto(page->findChild<QLineEdit*>("id309"), "40");
            // Max users are written at once; the thread count follows.
            QCOMPARE(Item("Kelvor.INI", "$SYS", "MaxUsers"), Card({10, 40, 10, 0, 10}));
            auto* smtpOn = page->findChild<QCheckBox*>("id304");
            // Ticking the box raises the thread count from 38 to 78, by the 40 users just typed
            // in.
            QTest::mouseClick(smtpOn, Qt::LeftButton, {}, QPoint(6, smtpOn->height() / 2));
            QCOMPARE(page->findChild<QLabel*>("id332")->text(), QString("Threads needed: 78"));
            // The port waits for the close.
            QCOMPARE(Item("Kelvor.INI", "$SYS", "ServerPort"), std::vector<std::uint8_t>{});
            // The "Font..." entry of the page's context menu sets the group font.
            QAction* font = page->findChild<QAction*>("FontMenu");
            QVERIFY(font != nullptr);
            QCOMPARE(font->text(), QString("Font..."));
            font->trigger();
            QCOMPARE(page->font().pointSize(), 11);
            // Set before the notebook is closed, as the last step that depends on the checks
            // above.
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        // Only the second port was typed; the other four must come out with their defaults.
        QCOMPARE(Item("Kelvor.INI", "$SYS", "ServerPort"), Card({110, 2525, 587, 143, 995}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "Enable"), Card({3}));
        // One post for the whole session, even though the user limits were written while the
        // notebook was still open.
        QCOMPARE(ev.Value(), 1);
        auto fontName = Item("Setup.INI", "Font", "MainNotebook");
        // rfind with position 0 is a "starts with" test: the stored font text begins with the
        // point size and a dot.
        QVERIFY(std::string(fontName.begin(), fontName.end()).rfind("11.", 0) == 0);
        // The page is kept as a binary zero, whereas the Remote flag below is the character '0'
        // with no terminator.
        QCOMPARE(Item("Setup.INI", "StartingPage", "MainNotebook"), std::vector<std::uint8_t>{0});
        QCOMPARE(Item("Setup.INI", "Setup", "Remote"), (std::vector<std::uint8_t>{'0'}));
        // Only the length is compared, since the position itself depends on the platform.
        QCOMPARE(Item("Setup.INI", "WindowPos", "MainNotebook").size(), std::size_t(8));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    void remoteSession() {
        QTemporaryDir remoteRoot;
        QVERIFY(remoteRoot.isValid());
        {
            Profile::Handle h = Profile::CreateINIFile((remoteRoot.path() + "/Kelvor.INI").toStdString());
            QVERIFY(Profile::INIValid(h));
        }
        QString pwFile = serverDir.path() + "/pw.txt";
        {
            // The inner block destroys the QFile, which flushes and closes it before the server
            // reads the password.
            QFile f(pwFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("gui-test-pw\n");
        }
        StandIn standin(remoteRoot.path(), pwFile);
        QVERIFY(standin.port > 0);
        // The details are stored and Remote is then finished, so the session below has to work
        // from what was saved and not from what this test left in memory.
        Remote::InitialSetup(nullptr, "Kelvor", "Setup", "/", false);
        Remote::Details d;
        d.port = static_cast<std::uint32_t>(standin.port);
        d.password = "gui-test-pw";
        d.directory = remoteRoot.path().toStdString();
        QVERIFY(Remote::StoreDetails(d));
        Remote::Finish();
        Event ev;
        QVERIFY(ev.sem != SEM_FAILED);
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QVERIFY(nb->windowTitle().startsWith("Kelvor server settings (remote)"));
            QWidget* page = nb->findChild<QTabWidget*>("id201")->widget(0);
            TypeInto(page->findChild<QLineEdit*>("id316"), "1110");
            TypeInto(page->findChild<QLineEdit*>("id325"), "de");
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::RemoteChoice, false);
        QVERIFY(checked);
        QString remoteProfile = remoteRoot.path() + "/Kelvor.INI";
        // Read straight from the server's directory, not through the connection, to show that the
        // edit reached the file there.
        QCOMPARE(Item(remoteProfile, "$SYS", "ServerPort"), Card({1110, 25, 587, 143, 995}));
        QCOMPARE(Item(remoteProfile, "$SYS", "Language"), (std::vector<std::uint8_t>{'d', 'e'}));
        QCOMPARE(ev.Value(), 1);
        QCOMPARE(Item("Setup.INI", "Setup", "Remote"), (std::vector<std::uint8_t>{'1'}));
        // The password is kept protected, never in clear.
        auto pw = Item("Setup.INI", "Setup", "Password");
        // The password has 11 characters but the item has 64 bytes, so its size does not give the
        // length away.
        QCOMPARE(pw.size(), std::size_t(64));
        QVERIFY(std::string(pw.begin(), pw.end()).find("gui-test-pw") == std::string::npos);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    // A profile in multi-domain mode opens in that mode, the box shows it,
    // and closing keeps it.
    void multiDomainModeIsShownAndKept() {
        // The directory is shared by the tests, so a profile from an earlier one is removed before
        // this one is made.
        QFile::remove("Kelvor.INI");
        {
            Profile::Handle h = Profile::CreateINIFile("Kelvor.INI", true);
            QVERIFY(Profile::INIValid(h));
            std::uint8_t on = 1;
            QVERIFY(Profile::INIPutBinary(h, "$SYS", "MultiDomainEnabled", &on, 1));
            Profile::CloseINIFile(h);
        }
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QVERIFY(nb->MultidomainMode());
            auto* multi = nb->findChild<QCheckBox*>("id333");
            QVERIFY(QTest::qWaitForWindowExposed(nb));
            QVERIFY(multi->isChecked());
            QVERIFY(multi->isEnabled());
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        QCOMPARE(Item("Kelvor.INI", "$SYS", "MultiDomainEnabled"), std::vector<std::uint8_t>{1});
    }

    void openingDialogueControls() {
        // Written before the dialogue is built, because its first choice comes from this item: "0"
        // selects Local, which leaves the settings button disabled.
        QVERIFY(SetupProfile::WriteText("Setup.INI", "Setup", "Remote", "0"));
        OpeningDialogue dialog(Setup::NoneGiven, false);
        QCOMPARE(dialog.windowTitle(), QString("Kelvor Setup"));
        auto* local = dialog.findChild<QRadioButton*>("id105");
        auto* remote = dialog.findChild<QRadioButton*>("id103");
        auto* settings = dialog.findChild<QPushButton*>("id106");
        QCOMPARE(local->text(), QString("Local"));
        QCOMPARE(dialog.findChild<QPushButton*>("id108")->text(), QString("Go"));
        QVERIFY(local->isChecked());
        QVERIFY(!settings->isEnabled());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The flag and the settings button must follow each click at once, in both directions.
        QTest::mouseClick(remote, Qt::LeftButton, {}, QPoint(6, remote->height() / 2));
        QVERIFY(dialog.RemoteFlag());
        QVERIFY(settings->isEnabled());
        QTest::mouseClick(local, Qt::LeftButton, {}, QPoint(6, local->height() / 2));
        QVERIFY(!dialog.RemoteFlag());
        QVERIFY(!settings->isEnabled());
        dialog.Exit();
    }

private:
    QTemporaryDir serverDir;
    QStringList failures;
};

// Supplies main() with a QApplication. The .moc include after it is needed because the Q_OBJECT
// class is defined in a .cpp file.
QTEST_MAIN(SetupGuiTest)
#include "SetupGui_test.moc"
