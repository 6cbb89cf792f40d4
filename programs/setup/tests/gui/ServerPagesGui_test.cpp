// The host-list, relay, blacklist, filter, TLS, DKIM and statistics pages on
// Qt's offscreen platform: each opens with its labels from Setup.EN.lng and
// its controls named after the dialogue IDs; the relay field is relabelled
// with the option, the DKIM page shows the DNS name, and the statistics page
// shows a published block and stops refreshing when it closes.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include "BlackListsView.h"
#include "CommonSettings.h"
#include "DKIMView.h"
#include "FilterView.h"
#include "HostListView.h"
#include "KVSINI.h"
#include "Languages.h"
#include "PMInit.h"
#include "Profile.h"
#include "RProfstore.h"
#include "RelayPageView.h"
#include "Remote.h"
#include "SUTLSView.h"
#include "StatsPageView.h"

#include "GuiTestSupport.h"

namespace {

using namespace GuiTest;

// Opens the profile if it exists and creates it only when missing, so the two calls in
// dkimShowsTheDnsName put their items into the same file. The handle is closed whether or not the
// write succeeded.
bool PutItem(const char* key, const std::vector<std::uint8_t>& v) {
    Profile::Handle h = QFile::exists("Kelvor.INI") ? Profile::OpenINIFile("Kelvor.INI")
                                                    : Profile::CreateINIFile("Kelvor.INI");
    bool ok = Profile::INIValid(h) && Profile::INIPutBinary(h, "$SYS", key, v);
    Profile::CloseINIFile(h);
    return ok;
}

// Writes the block and holds the lock the way the server does.
struct Published {
    StatsPage::SharedNames names;
    int fd = -1;
    sem_t* lock = SEM_FAILED;
    // Nothing is thrown on failure: fd stays -1 or lock stays SEM_FAILED, and the test must check
    // both before it uses the names. The process ID in the names keeps two runs on one machine
    // from sharing a block.
    explicit Published(const StatsPage::Block& b)
        : names{"/KELVOR.GUITEST." + std::to_string(::getpid()) + ".STATS",
                "/KELVOR.GUITEST." + std::to_string(::getpid()) + ".LOCK"} {
        fd = ::shm_open(names.memory.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        auto bytes = StatsPage::Encode(b);
        // A new shared memory object has length zero, so it gets its size before the bytes go in.
        // The `!` before the call is there because GCC still warns about an unused result behind a
        // plain cast to void.
        if (fd >= 0 && ::ftruncate(fd, StatsPage::BlockSize) == 0)
            (void)!::pwrite(fd, bytes.data(), bytes.size(), 0);
        // The starting value 1 means the lock is free, so the first wait on it passes at once;
        // with 0 a reader would find it taken.
        lock = ::sem_open(names.lock.c_str(), O_CREAT, 0600, 1);
    }
    // Closing drops only this process's handles; the names would outlive the process if they were
    // not unlinked as well.
    ~Published() {
        if (fd >= 0) ::close(fd);
        if (lock != SEM_FAILED) ::sem_close(lock);
        ::shm_unlink(names.memory.c_str());
        ::sem_unlink(names.lock.c_str());
    }
};

}  // namespace

class ServerPagesGuiTest : public QObject {
    Q_OBJECT
private slots:
    // The working directory is set before FreshStart because the tests use relative names such as
    // Kelvor.INI. A failed QVERIFY here makes Qt Test skip the test function.
    void init() {
        QVERIFY(serverDir.isValid());
        QVERIFY(QDir::setCurrent(serverDir.path()));
        FreshStart(failures);
        KVSINI::SetTNIMode(false);
        lang = Languages::UseLanguage("Setup", "EN");
        QVERIFY(lang != nullptr);
    }
    // Drops the language handle that init() took and resets the process-wide state, so that the
    // next test starts from its own init().
    void cleanup() {
        Languages::DropLanguage(lang);
        KVSINI::Reset();
        RProfstore::Reset();
        Remote::Finish();
        CommonSettings::Finish();
    }

    // Every view, labelled: tab text and a few labels by control ID.
    void everyPageOpensWithItsLabels() {
        struct Case {
            std::function<NotebookPage*()> make;
            QString page, tab;
            std::vector<std::pair<QString, QString>> labels;
        };
        // The table holds factories, not views: each page is built only when the loop reaches its
        // row, after the page of the row before has been deleted.
        const std::vector<Case> cases = {
            {[] { return new HostListView(HostListPages::Category::local, false); }, "id1000", "Local",
             {{"id1003", "Add"}, {"id1008", "Add all local addresses"}, {"id1004", "Names and addresses of this server"}}},
            {[] { return new HostListView(HostListPages::Category::chunking, false); }, "id1350", "Chunking",
             {{"id1359", "Largest chunk (kB)"}, {"id1366", "Delete"}}},
            {[] { return new HostListView(HostListPages::Category::banned, false); }, "id1200", "Banned",
             {{"id1204", "Banned hosts"}, {"id1207", "Promote"}}},
            {[] { return new RelayPageView(false); }, "id1700", "Relay",
             {{"id1705", "Never"}, {"id1708", "Relay host name"}, {"id1714", "POP before SMTP"}}},
            {[] { return new BlackListsView; }, "id1400", "Blacklists",
             {{"id1436", "Address blacklists"}, {"id1437", "Domain blacklists"}}},
            {[] { return new FilterView; }, "id1800", "Filters",
             {{"id1801", "Filter programs"}, {"id1810", "After the message body"}}},
            {[] { return new SUTLSView; }, "id2250", "TLS",
             {{"id2261", "Incoming SMTP"}, {"id2258", "Revise"}, {"id2251", "Private key file"}}},
            {[] { return new DKIMView; }, "id2200", "DKIM",
             {{"id2201", "Sign outgoing mail"}, {"id2221", "relaxed"}, {"id2209", "Publish the public key in DNS as"}}},
            {[] { return new StatsPageView; }, "id2300", "Statistics",
             {{"id2347", "Collect statistics"}, {"id2343", "Suggested threads"}, {"id2323", "Message submission"}}},
        };
        for (const Case& c : cases) {
            // The owner deletes the page at the end of the round, and also when a failing QCOMPARE
            // returns from the test early.
            std::unique_ptr<NotebookPage> page(c.make());
            page->SetLanguage(lang);
            page->show();
            QCOMPARE(page->objectName(), c.page);
            QCOMPARE(page->TabText(), c.tab);
            for (const auto& [name, text] : c.labels) {
                // Looked up as a plain QWidget because the IDs belong to labels, buttons and boxes
                // alike.
                QWidget* w = page->findChild<QWidget*>(name);
                QVERIFY2(w != nullptr, qPrintable(c.page + " " + name));
                QCOMPARE(ShownText(w), text);
            }
        }
        // Checked after the loop, so it covers the failures collected from all the pages.
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
    }

    // One field serves two options: choosing the rules file enables it, fills in a file name and
    // changes its label from "Relay host name" to "Relay rules file".
    void relayFieldFollowsTheOption() {
        RelayPageView page(false);
        page.SetLanguage(lang);
        page.show();
        auto* rules = page.findChild<QRadioButton*>("id1723");
        auto* field = page.findChild<QLineEdit*>("id1709");
        QVERIFY(!field->isEnabled());
        // A radio button reacts only on its indicator and text, so the click goes 6 pixels from
        // the left edge; the centre of a wide button could miss both.
        QTest::mouseClick(rules, Qt::LeftButton, {}, QPoint(6, rules->height() / 2));
        QVERIFY(rules->isChecked());
        QVERIFY(field->isEnabled());
        QCOMPARE(field->text(), QString("RELAYRULES.TXT"));
        QCOMPARE(page.findChild<QLabel*>("id1708")->text(), QString("Relay rules file"));
        QVERIFY(!page.findChild<QWidget*>("id1710")->isEnabled());
    }

    void dkimShowsTheDnsName() {
        // Both items are written before the view exists, so it can load them. No selector is
        // written, and the page is expected to fall back to "default": with the domain ex.org the
        // label reads "default._domainkey.ex.org.", with a closing dot.
        QVERIFY(PutItem("DKIMSignEnable", {1}));
        QVERIFY(PutItem("DKIMSigning", {'e', 'x', '.', 'o', 'r', 'g'}));
        DKIMView page;
        page.SetLanguage(lang);
        page.show();
        QCOMPARE(page.findChild<QLabel*>("id2210")->text(), QString("default._domainkey.ex.org."));
        auto* selector = page.findChild<QLineEdit*>("id2206");
        selector->setFocus();
        // Selecting the old text makes the first key replace it; otherwise "s1" would be added to
        // the selector already there.
        selector->selectAll();
        QTest::keyClicks(selector, "s1");
        QCOMPARE(page.findChild<QLabel*>("id2210")->text(), QString("s1._domainkey.ex.org."));
        QVERIFY(!page.findChild<QLabel*>("id2226")->isVisible());
        page.DefaultStyle(true);
        QCOMPARE(page.TabText(), QString("DKIM defaults"));
        QVERIFY(page.findChild<QLabel*>("id2226")->isVisible());
    }

    void statisticsShowALiveBlockAndStopWhenClosed() {
        StatsPage::Block b{};
        b[0] = {0, 0.5, 8};
        // Declared before the page, and so destroyed after it: the names are still there for as
        // long as the page may read them.
        Published server(b);
        QVERIFY(server.fd >= 0 && server.lock != SEM_FAILED);
        StatsPageView page(server.names, std::chrono::milliseconds(50));
        page.SetLanguage(lang);
        page.show();
        // Nothing waits between show() and this check, so the first reading has to be made by then
        // and not on a later refresh.
        QCOMPARE(page.findChild<QLabel*>("id2318")->text(), QString("12"));
        QVERIFY(page.Refreshing());
        page.ClosePage();
        QVERIFY(!page.Refreshing());
    }

private:
    // One directory for all the tests of the class, removed with the object.
    QTemporaryDir serverDir;
    QStringList failures;
    Languages::LangHandle lang = nullptr;
};

QTEST_MAIN(ServerPagesGuiTest)
#include "ServerPagesGui_test.moc"
