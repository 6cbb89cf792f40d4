// The option, logging and IMAP pages on Qt's offscreen platform: each opens
// in the notebook with its labels from Setup.EN.lng, its controls follow
// their switches, option page 2 and the IMAP page change the basic page's
// thread count, the host name arrives while the window stays usable, and
// the edits reach the profile when the notebook closes.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "BigFrameDialog.h"
#include "GuiTestSupport.h"
#include "CommonSettings.h"
#include "DomainEditorDialog.h"
#include "KVSINI.h"
#include "Languages.h"
#include "OpeningDialogue.h"
#include "OptionP1.h"
#include "PMInit.h"
#include "Profile.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "Setup.h"

namespace {

using namespace GuiTest;


// Tab text and a label of every kind on each page, as Setup.EN.lng gives them.
struct PageLabels {
    // Object name by which the page is looked up among the notebook's descendants, and also the
    // suffix of its screenshot file.
    const char* page;
    const char* tab;
    // Pairs of a control's object name and the text it has to show. The name is searched for
    // inside the page, so a control that has moved to another page counts as missing.
    std::vector<std::pair<const char*, const char*>> labels;
};
// The entries have to stand in the notebook's tab order, because the test that walks them demands
// a rising tab index. A new page therefore goes between its neighbours rather than simply at the
// end. The table is built on the first call and handed out by reference.
const std::vector<PageLabels>& ExpectedLabels() {
    static const std::vector<PageLabels> pages = {
        {"id2000", "IMAP",
         {{"id2001", "IMAP"},
          {"id2002", "Port"},
          {"id2004", "Timeout"},
          {"id2006", "Max users"},
          {"id2008", "Enabled"},
          {"id2010", "Transaction log"},
          {"id2014", "Disk"},
          {"id2015", "Screen"},
          {"id2011", "Log file name"}}},
        {"id1900", "Logging",
         {{"id1901", "Transfer logs"},
          {"id1907", "SMTP"},
          {"id1903", "POP"},
          {"id1909", "Outgoing"},
          {"id1902", "Transaction log"},
          {"id1912", "Detailed log to"},
          {"id1913", "Disk"},
          {"id1914", "Screen"},
          {"id1916", "Pipe"},
          {"id1917", "Syslog"},
          {"id1915", "Log file name"},
          {"id1919", "Syslog host"},
          {"id1921", "Leave POP sessions out of the transaction log"},
          {"id1922", "Log the host lists at start-up"},
          {"id1918", "More detailed logging"}}},
        {"id350", "Options 1",
         {{"id356", "Bad password limit"},
          {"id367", "Enabled"},
          {"id368", "Failed logins allowed"},
          {"id371", "Refuse hosts whose name has no DNS entry"},
          {"id370", "Refuse hosts whose address has no reverse DNS entry"},
          {"id357", "Check the MAIL FROM address"},
          {"id369", "SPF checks"},
          {"id353", "Authentication for relaying"},
          {"id358", "A POP login authenticates SMTP for"},
          {"id360", "minutes"},
          {"id354", "SMTP AUTH methods"},
          {"id361", "PLAIN"},
          {"id362", "LOGIN"},
          {"id363", "CRAM-MD5"},
          {"id364", "Report our host name as"}}},
        {"id380", "Options 2",
         {{"id381", "Go online"},
          {"id382", "When a file called ONLINE is present"},
          {"id383", "When a dial-up connection is detected"},
          {"id384", "Always"},
          {"id395", "Postmaster checks"},
          {"id397", "Disabled"},
          {"id398", "Copy failures to the \"suspect\" directory"},
          {"id399", "Reject failures"},
          {"id388", "POP3 login"},
          {"id391", "Hours to keep trying outgoing mail"},
          {"id393", "Maximum recipients per item"},
          {"id387", "Accept only the first user name/domain match"},
          {"id389", "Outbound mail threads"}}},
        {"id2100", "Options 3",
         {{"id2105", "Listen on"},
          {"id2106", "All addresses"},
          {"id2107", "This address only"},
          {"id2101", "Non-delivery reports"},
          {"id2102", "Attach the whole original message"},
          {"id2104", "Bytes of the original to include"},
          {"id2109", "Maximum message size (bytes)"}}},
    };
    return pages;
}

// A resolver that answers only when the test lets it.
struct Gate {
    // Guards the flag below, which the resolver reads and the test sets.
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Blocks the caller until Open has been called. The predicate makes the order of the two calls
    // irrelevant: if the gate is already open, the wait ends at once. After 20 seconds it returns
    // anyway, so a test that never opens the gate cannot hold the resolver for good.
    void Wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
    }
    // May be called repeatedly; the flag stays set and later waits pass straight through.
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

// The checks of a test run inside the callback given to WhenNotebookOpens, while
// CreateMainDialogue is still busy with the notebook. A failed QVERIFY there leaves only the
// callback, not the test function, so each test sets a flag as the callback's checks are done and
// tests it after CreateMainDialogue returns. Without the flag, a callback that never ran would
// pass unnoticed.
class SetupPagesGuiTest : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test. The working directory is set first because the tests read the profile
    // by its bare name, Kelvor.INI. The results of the removals are not checked, since on the
    // first run there is nothing to remove.
    void init() {
        QVERIFY(serverDir.isValid());
        QVERIFY(QDir::setCurrent(serverDir.path()));
        QFile::remove(serverDir.path() + "/Kelvor.INI");
        QFile::remove(serverDir.path() + "/Setup.INI");
        // Mail directories of an earlier test's users would belong to no user here.
        QDir(serverDir.path() + "/MailRoot").removeRecursively();
        // The list is handed over here, and the tests later require it to be empty, so that
        // failures outside their own checks count too.
        FreshStart(failures);
        // A fixed answer keeps the pages independent of the machine's real host name and its name
        // service.
        OptionP1::SetHostNameLookup([] { return std::string("mail.example.test"); });
    }
    // Runs after each test, a failed one included, so the shared state is given up here rather
    // than at the end of the test functions.
    void cleanup() {
        OptionP1::SetHostNameLookup({});
        KVSINI::Reset();
        RProfstore::Reset();
        Remote::Finish();
        CommonSettings::Finish();
    }

    void everyPageOpensWithItsLabels() {
        bool checked = false;
        // The lambda captures by reference, which is sound because it runs before
        // CreateMainDialogue returns and so while these locals are still alive.
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QTabWidget* tabs = nb->findChild<QTabWidget*>("id201");
            QVERIFY(tabs != nullptr);
            // Starting at -1 lets the first page sit at index 0. It also catches a widget that
            // exists but is no tab: indexOf then gives -1, which is not greater than -1.
            int lastIndex = -1;
            // When the variable is unset this is empty and no picture is taken, so an ordinary run
            // writes no image files.
            QString shots = qEnvironmentVariable("KELVOR_SCREENSHOTS");
            for (const PageLabels& p : ExpectedLabels()) {
                QWidget* page = tabs->findChild<QWidget*>(p.page);
                QVERIFY2(page != nullptr, p.page);
                int index = tabs->indexOf(page);
                QVERIFY2(index > lastIndex, p.page);  // in the notebook's page order
                lastIndex = index;
                QCOMPARE(tabs->tabText(index), QString(p.tab));
                // The id doubles as the failure message, which tells the control that is missing
                // out of a long table.
                for (const auto& [id, text] : p.labels) {
                    QWidget* w = page->findChild<QWidget*>(id);
                    QVERIFY2(w != nullptr, id);
                    QCOMPARE(ShownText(w), QString(text));
                }
                if (!shots.isEmpty()) {
                    // A tab widget shows only its current page, so the page has to be brought
                    // forward before the notebook is grabbed.
                    tabs->setCurrentIndex(index);
                    nb->grab().save(shots + "/notebook-" + p.page + ".png");
                }
            }
            // The POP3 user matching belongs to multi-domain mode.
            QVERIFY(tabs->findChild<QWidget*>("id388")->isHidden());
            checked = true;
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        // Fails if the callback was not run or stopped at one of its own checks.
        QVERIFY(checked);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    void controlsFollowTheirSwitches() {
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QTabWidget* tabs = nb->findChild<QTabWidget*>("id201");
            // The simulated clicks and typing below need a window that is really up.
            QVERIFY(QTest::qWaitForWindowExposed(nb));
            // Brings a page to the front before its controls are used, since a control on a page
            // behind another is not visible to the user or to simulated input.
            auto show = [&](const char* name) {
                QWidget* page = tabs->findChild<QWidget*>(name);
                tabs->setCurrentWidget(page);
                return page;
            };
            QWidget* p1 = show("id350");
            auto* name = p1->findChild<QLineEdit*>("id365");
            QVERIFY(!name->isEnabled());
            Click(p1->findChild<QCheckBox*>("id364"));
            QVERIFY(name->isEnabled());
            // The answer comes in later through the event loop, so the text is polled for up to
            // five seconds instead of being compared once.
            QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("mail.example.test"), 5000);
            // Switches the limit off: its number field disappears, and the profile check further
            // down expects a stored limit of 0.
            Click(p1->findChild<QCheckBox*>("id367"));
            QVERIFY(p1->findChild<QLineEdit*>("id366")->isHidden());

            QWidget* p3 = show("id2100");
            auto* address = p3->findChild<QLineEdit*>("id2108");
            QVERIFY(!address->isEnabled());
            Click(p3->findChild<QRadioButton*>("id2107"));
            QVERIFY(address->isEnabled());
            QVERIFY(!p3->findChild<QRadioButton*>("id2106")->isChecked());
            // Not a valid address, as 300 does not fit in one byte.
            TypeInto(address, "300.1.1.1");
            QVERIFY(!address->toolTip().isEmpty());  // marked as not storable
            // The square brackets are accepted around an address and are not stored: the profile
            // later holds just the four bytes 192, 0, 2, 25.
            TypeInto(address, "[192.0.2.25]");
            QVERIFY(address->toolTip().isEmpty());
            auto* bytes = p3->findChild<QLineEdit*>("id2103");
            // isHidden asks about the control's own state, whereas isVisible would also be false
            // whenever a parent is not shown.
            QVERIFY(bytes->isHidden());
            // Clearing the box for the whole message brings out the byte count, which comes with
            // 1024 already filled in.
            Click(p3->findChild<QCheckBox*>("id2102"));
            QVERIFY(!bytes->isHidden());
            QCOMPARE(bytes->text(), QString("1024"));

            QWidget* log = show("id1900");
            QVERIFY(log->findChild<QCheckBox*>("id1921")->isEnabled());
            Click(log->findChild<QCheckBox*>("id1914"));  // no destination left
            QVERIFY(!log->findChild<QCheckBox*>("id1921")->isEnabled());
            QVERIFY(!log->findChild<QCheckBox*>("id1918")->isEnabled());
            QVERIFY(!log->findChild<QLineEdit*>("id1908")->isEnabled());
            // The log name follows its own box alone: it becomes usable here although no
            // destination for the transaction log is left.
            Click(log->findChild<QCheckBox*>("id1907"));
            QVERIFY(log->findChild<QLineEdit*>("id1908")->isEnabled());

            // Option page 2 and the IMAP page change the basic page's figure.
            QLabel* threads = tabs->findChild<QLabel*>("id332");
            QCOMPARE(threads->text(), QString("Threads needed: 38"));  // 16 + 12 + 10
            QWidget* p2 = show("id380");
            // Outbound threads were 16 of the 38, so the clamped entry gives 38 - 16 + 64 = 86.
            TypeInto(p2->findChild<QLineEdit*>("id390"), "100");
            QCOMPARE(threads->text(), QString("Threads needed: 86"));  // clamped to 64
            QWidget* imap = show("id2000");
            // Typed while IMAP is still off. Only when the next click enables it do the 5 users
            // count, giving 86 + 5 = 91.
            TypeInto(imap->findChild<QLineEdit*>("id2007"), "5");
            Click(imap->findChild<QCheckBox*>("id2008"));
            QCOMPARE(threads->text(), QString("Threads needed: 91"));
            // Set before OK is pressed, so it vouches for the checks above; what OK stores is
            // compared after the window has gone.
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        QCOMPARE(Item("Kelvor.INI", "$SYS", "UseFixedLocalName"), std::vector<std::uint8_t>{1});
        // The name was never typed: it is the resolver's answer, stored as its 17 characters with
        // no closing zero.
        QCOMPARE(Item("Kelvor.INI", "$SYS", "OurHostName"),
                 (std::vector<std::uint8_t>{'m', 'a', 'i', 'l', '.', 'e', 'x', 'a', 'm', 'p', 'l',
                                            'e', '.', 't', 'e', 's', 't'}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "BadPasswordLimit"), Card({0}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "BindAddr"), (std::vector<std::uint8_t>{192, 0, 2, 25}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "BounceBytes"), Card({1024}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "TransLevel"), Card({0}));
        // Two bytes, the low one first. The stored number is the clamped 64, not the 100 that was
        // typed.
        QCOMPARE(Item("Kelvor.INI", "$SYS", "OutputThreads"), (std::vector<std::uint8_t>{64, 0}));
        QCOMPARE(Item("Kelvor.INI", "$SYS", "MaxUsers"), Card({10, 10, 10, 5, 10}));
        // The 8 is 1 << 3, the same position, counted from 0, at which the 5 typed for IMAP stands
        // in MaxUsers above.
        QCOMPARE(Item("Kelvor.INI", "$SYS", "Enable"), Card({1 + 8}));
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    void theWindowStaysUsableDuringTheLookUp() {
        // Shared ownership, with a copy in the resolver, keeps the gate alive for a look-up that
        // is still waiting after this function has ended.
        auto gate = std::make_shared<Gate>();
        OptionP1::SetHostNameLookup([gate] {
            // This test passes only if the resolver runs away from the GUI thread; otherwise the
            // wait here would hold up the clicks that are to happen before the gate opens.
            gate->Wait();
            return std::string("slow.example.test");
        });
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QWidget* p1 = nb->findChild<QWidget*>("id350");
            auto* name = p1->findChild<QLineEdit*>("id365");
            // While the look-up is pending the field itself stays empty and only the placeholder
            // tells of it, so the notice cannot be taken for a name.
            QCOMPARE(name->text(), QString());
            QCOMPARE(name->placeholderText(), QString("Looking up the host name..."));
            // The event loop runs meanwhile: another page's edit is handled.
            nb->findChild<QTabWidget*>("id201")->setCurrentWidget(p1);
            Click(p1->findChild<QCheckBox*>("id369"));
            QVERIFY(p1->findChild<QCheckBox*>("id369")->isChecked());
            // Opened only after the click has been checked, which proves that the edit did not
            // have to wait for the answer.
            gate->Open();
            QTRY_COMPARE_WITH_TIMEOUT(name->text(), QString("slow.example.test"), 5000);
            QCOMPARE(name->placeholderText(), QString());
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        // If a check in the callback failed, its own Open was never reached. This one releases the
        // resolver then, instead of leaving it to its 20 seconds; after a good run it changes
        // nothing.
        gate->Open();
        QVERIFY(checked);
        QCOMPARE(Item("Kelvor.INI", "$SYS", "SPFenabled"), std::vector<std::uint8_t>{1});
    }

    // An edit that cannot be stored stops the close: the user corrects it, or
    // drops it knowingly; the valid edit beside it is stored either way.
    void anInvalidFieldAtCloseIsCorrectedOrDropped() {
        bool checked = false;
        // Collects the texts of the questions in order. The timers of AnswerCloseQuestion write
        // into it by reference, so it belongs to the test function and not to the callback.
        QStringList asked;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            QWidget* basic = nb->findChild<QWidget*>("id300");
            // Leaves the basic page out of sight, so that the later check on the current page
            // shows that the close itself went back to the field at fault.
            nb->findChild<QTabWidget*>("id201")->setCurrentWidget(nb->findChild<QWidget*>("id2100"));
            TypeInto(basic->findChild<QLineEdit*>("id308"), "abc");  // SMTP time-out
            TypeInto(basic->findChild<QLineEdit*>("id319"), "300");  // POP3 time-out
            for (const char* answer : {"correct", "drop"}) {
                // Armed before OK is pressed, because the question has to be answered while the
                // press is still being handled.
                AnswerCloseQuestion(answer, asked);
                PressOk(nb);
                if (QString(answer) == "correct") {
                    QVERIFY(nb->isVisible());
                    QCOMPARE(nb->findChild<QTabWidget*>("id201")->currentWidget(), basic);
                    QCOMPARE(basic->findChild<QLineEdit*>("id308")->text(), QString("abc"));
                    // The POP3 value beside it is valid, yet it too is held back until the close
                    // goes through.
                    QVERIFY(Item("Kelvor.INI", "$SYS", "TimeOut").empty());  // nothing stored yet
                }
            }
            // Reached after the second round: dropping the bad entry lets the same notebook close.
            QVERIFY(!nb->isVisible());
            checked = true;
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
        QCOMPARE(asked.size(), 2);
        // The question has to name the field by its label and quote the text typed, or the user
        // could not tell what would be dropped.
        QVERIFY2(asked[0].contains("SMTP timeout") && asked[0].contains("abc"), qPrintable(asked[0]));
        // The five numbers form one record, so the dropped entry still has a number in it while
        // the typed 300 is stored.
        QCOMPARE(Item("Kelvor.INI", "$SYS", "TimeOut"), Card({300, 120, 120, 0, 300}));
    }

    // The multi-domain box switches the mode: the users move into the original
    // domain and the profile records the mode; back again after the question,
    // the users are the server's again.
    void theMultiDomainBoxSwitchesTheModeAndBack() {
        bool checked = false;
        WhenNotebookOpens([&](BigFrameDialog* nb) {
            auto* tabs = nb->findChild<QTabWidget*>("id201");
            // The same pointer is used after both switches, so the box has to survive them; a
            // switch that rebuilt its page would break this test.
            auto* box = nb->findChild<QCheckBox*>("id333");
            QVERIFY(box->isEnabled());
            QVERIFY(!nb->MultidomainMode());
            Click(box);
            QVERIFY(nb->MultidomainMode());
            QVERIFY(box->isChecked());
            // Read while the notebook is still open: the switch writes the mode at once and does
            // not wait for OK as the edits on the pages do.
            QCOMPARE(Item("Kelvor.INI", "$SYS", "MultiDomainEnabled"), std::vector<std::uint8_t>{1});
            QVERIFY(tabs->findChild<QWidget*>("id300") != nullptr);
            // The original domain's own notebook: users, aliases, local names, DKIM.
            QStringList domainTabs;
            // Set up before Edit is called, since the call below does not come back until its
            // window has been closed, and this timer is what closes it.
            QTimer::singleShot(100, [&domainTabs] {
                for (QWidget* w : QApplication::topLevelWidgets()) {
                    if (w->objectName() != "id1600" || !w->isVisible()) continue;
                    auto* book = w->findChild<QTabWidget*>("id1601");
                    // The test for null lets a window without tabs fall through to reject. It then
                    // closes normally, and the count of four fails afterwards.
                    for (int i = 0; book && i < book->count(); ++i) domainTabs << book->tabText(i);
                    static_cast<QDialog*>(w)->reject();
                }
            });
            DomainEditorWindow::Edit(nb, SUDomains::GetOriginalDomainName(), SUDomains::MailRoot(), false, false);
            QCOMPARE(domainTabs.size(), 4);
            for (const QString& t : domainTabs) QVERIFY2(!t.isEmpty(), qPrintable(domainTabs.join(",")));
            // Only the way back asks, so the answer is prepared just before the second click.
            AnswerAnyBox(QMessageBox::Ok);
            Click(box);
            QVERIFY(!nb->MultidomainMode());
            QVERIFY(!box->isChecked());
            // The entry stays in the profile with the value 0 rather than being removed.
            QCOMPARE(Item("Kelvor.INI", "$SYS", "MultiDomainEnabled"), std::vector<std::uint8_t>{0});
            checked = true;
            PressOk(nb);
        });
        OpeningWindow::CreateMainDialogue(Setup::Local, false);
        QVERIFY(checked);
    }

private:
    // Presses the given button of the next message box that shows.
    static void AnswerAnyBox(QMessageBox::StandardButton which, int tries = 200) {
        // Looks again every 20 ms until a fitting box is up. The default of 200 tries gives 201
        // looks, about four seconds in all, after which it stops quietly. Timers keep firing while
        // a modal box runs its own event loop, which is why the box can be pressed from here.
        QTimer::singleShot(20, [which, tries] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // A box without the wanted button is left alone and the search goes on.
            if (box != nullptr && box->button(which) != nullptr) {
                box->button(which)->click();
                return;
            }
            if (tries > 0) AnswerAnyBox(which, tries - 1);
        });
    }

    // Presses a button of the close question once it shows; its text is kept.
    static void AnswerCloseQuestion(const char* button, QStringList& asked, int tries = 200) {
        // Copied because the timer fires after this call has returned. The repeat below passes a
        // pointer into a temporary, which is good only until that call ends and is copied here in
        // time.
        QString name(button);
        QTimer::singleShot(20, [name, &asked, tries] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // The object name keeps other message boxes from being answered by mistake.
            if (box != nullptr && box->objectName() == "closeQuestion") {
                // The text is taken before the click, which closes the box.
                asked << box->text();
                box->findChild<QAbstractButton*>(name)->click();
                return;
            }
            if (tries > 0) AnswerCloseQuestion(name.toLatin1().constData(), asked, tries - 1);
        });
    }

    // One directory serves all tests of the run, so init has to clear what the previous one left
    // in it. It is deleted together with the test object.
    QTemporaryDir serverDir;
    QStringList failures;
};

// Supplies main with a QApplication. The include after it is needed because a Q_OBJECT class
// defined in a source file has its generated code compiled along with it.
QTEST_MAIN(SetupPagesGuiTest)
#include "SetupPagesGui_test.moc"
