// The users, aliases and domains windows on Qt's offscreen platform: their
// labels from Setup.EN.lng, the editors driven through their controls, a
// refused record keeping the editor open with nothing written, a cancelled
// new alias leaving nothing, and the domains page's commands reaching the
// profile and the mail directories.
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "PMInit.h"
#include "Profile.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SUDomains.h"
#include "UsersViews.h"

#include "GuiTestSupport.h"

namespace {

using namespace GuiTest;

// The bytes of the text without a closing zero, which is how the profile entries compared with it
// are stored.
std::vector<std::uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

// Turns a control's number into its object name, so 402 becomes "id402". The type has to match as
// well: a control of another class gives null, and the callers use the result without testing it.
template <typename W>
W* Find(QWidget* root, int id) {
    return root->findChild<W*>(QStringLiteral("id%1").arg(id));
}

// Keeps the order of the list, so comparisons with it check the position of the entries and not
// just their presence.
QStringList Entries(QListWidget* l) {
    QStringList out;
    for (int i = 0; i < l->count(); ++i) out << l->item(i)->text();
    return out;
}

}  // namespace

// No dialog is run by hand here. The pages reach their editors, prompts and questions through the
// replaceable functions of UsersUi, and the tests put in lambdas that press the buttons and give
// the answers. Those functions outlive a single test, while the lambdas refer to its local
// variables, so cleanup has to replace them.
class UsersGuiTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        QVERIFY(dir.isValid());
        // Empties the whole directory between tests. The mail root is made anew before the working
        // directory is set, because that directory must exist again by then.
        QDir(dir.path()).removeRecursively();
        QVERIFY(QDir().mkpath(dir.path() + "/MailRoot"));
        QVERIFY(QDir::setCurrent(dir.path()));
        FreshStart(failures);
        QVERIFY(CommonSettings::ChangeLanguageTo("en"));
        // The list belongs to the test object and would otherwise carry over the warnings of the
        // test before.
        warnings.clear();
        // Warnings are collected instead of shown, since a modal box would stop the run with
        // nobody there to close it.
        UsersUi::WarningBox() = [this](QWidget*, const QString& t) { warnings << t; };
        SUDomains::Reset();
        SUDomains::SetMailRoot((dir.path() + "/MailRoot/").toStdString());
        KVSINI::SetTNIMode(false);
    }
    void cleanup() {
        // Puts the ordinary behaviour back: the editor is executed as a modal dialog again.
        UsersUi::Run() = [](QDialog& d) { return d.exec(); };
        // Between tests the answer is No, so a question that a test has not prepared for deletes
        // nothing.
        UsersUi::ConfirmBox() = [](QWidget*, const QString&, const QString&) { return false; };
        UsersUi::Ask() = nullptr;
        SUDomains::Reset();
        KVSINI::Reset();
        RProfstore::Reset();
        Remote::Finish();
        CommonSettings::Finish();
    }

    void usersPageAddsEditsAndRefusesThroughItsEditor() {
        UserPageView page;
        page.SetLanguage(CommonSettings::CurrentLanguage());
        QCOMPARE(page.TabText(), QString("Users"));
        QCOMPARE(Find<QCheckBox>(&page, 409)->text(), QString("IMAP for new users"));
        QCOMPARE(Find<QLabel>(&page, 408)->text(), QString("Total users: 0"));
        int runs = 0;
        QString name, label;
        // Stands in for running the editor: it receives the finished dialog, works its controls
        // directly and returns its result as if the user had closed it.
        UsersUi::Run() = [&](QDialog& d) -> int {
            ++runs;
            name = d.objectName();
            label = Find<QLabel>(&d, 801)->text();
            // The blanks, the capitals and the domain part are all dropped on the way: the list
            // and the profile below know this user as "fred".
            Find<QLineEdit>(&d, 802)->setText("  Fred@Example.COM");
            Find<QLineEdit>(&d, 803)->setText("pw");
            // Forwarding without an address: refused, the editor stays open.
            Find<QCheckBox>(&d, 815)->click();
            Find<QPushButton>(&d, 805)->click();
            // An editor that took the incomplete record would leave here, and the count of one
            // warning below would then fail.
            if (d.result() == QDialog::Accepted) return d.result();
            // The refusal must not have stored the password. The -1 is neither Accepted nor
            // Rejected.
            if (Item(dir.path() + "/Kelvor.INI", "fred", "Password").size() != 0) return -1;
            Find<QLineEdit>(&d, 816)->setText("fred@elsewhere.test");
            // The second press is on the same dialog, with the missing address now filled in.
            Find<QPushButton>(&d, 805)->click();
            return d.result();
        };
        Find<QPushButton>(&page, 403)->click();
        // One run covers both presses: the refused record was corrected in the open editor, which
        // was not closed and opened again.
        QCOMPARE(runs, 1);
        QCOMPARE(name, QString("id800"));
        QCOMPARE(label, QString("User name"));
        QCOMPARE(warnings.size(), 1);
        QVERIFY(warnings[0].contains("forwarding"));
        QCOMPARE(Entries(Find<QListWidget>(&page, 402)), QStringList{"fred"});
        QCOMPARE(Item(dir.path() + "/Kelvor.INI", "fred", "Active"), std::vector<std::uint8_t>{2});
        QCOMPARE(Find<QLabel>(&page, 408)->text(), QString("Total users: 1"));

        // Rename through Edit: the record and the mail directory move.
        QDir().mkpath(dir.path() + "/MailRoot/fred");
        UsersUi::Run() = [&](QDialog& d) -> int {
            Find<QLineEdit>(&d, 802)->setText("frederick");
            Find<QPushButton>(&d, 805)->click();
            return d.result();
        };
        // Edit and delete work on the current row, so a row is chosen before the button is
        // pressed.
        Find<QListWidget>(&page, 402)->setCurrentRow(0);
        Find<QPushButton>(&page, 407)->click();
        QCOMPARE(Entries(Find<QListWidget>(&page, 402)), QStringList{"frederick"});
        // Both halves are needed: a copy would pass the first check, and a plain removal the
        // second.
        QVERIFY(QDir(dir.path() + "/MailRoot/frederick").exists());
        QVERIFY(!QDir(dir.path() + "/MailRoot/fred").exists());
        // Only the name was changed in the editor; the password has to follow the record to its
        // new section.
        QCOMPARE(Item(dir.path() + "/Kelvor.INI", "frederick", "Password"), B("pw"));

        // Cancel writes nothing.
        UsersUi::Run() = [&](QDialog& d) -> int {
            Find<QLineEdit>(&d, 802)->setText("other");
            Find<QPushButton>(&d, 806)->click();
            return d.result();
        };
        Find<QPushButton>(&page, 403)->click();
        QCOMPARE(Entries(Find<QListWidget>(&page, 402)), QStringList{"frederick"});
        QVERIFY(Item(dir.path() + "/Kelvor.INI", "other", "Password").empty());

        // A user whose mail directory holds mail is deleted only after a Yes.
        {
            // An empty file is enough for the directory to count as holding mail. The block closes
            // it before the deletion is tried.
            QFile mail(dir.path() + "/MailRoot/frederick/00000001.MSG");
            QVERIFY(mail.open(QIODevice::WriteOnly));
        }
        QStringList questions;
        UsersUi::ConfirmBox() = [&](QWidget*, const QString&, const QString& text) {
            questions << text;
            // The text has been added by now, so the first question sees a size of 1 and gets No,
            // and the second sees 2 and gets Yes.
            return questions.size() > 1;  // No first, then Yes
        };
        Find<QListWidget>(&page, 402)->setCurrentRow(0);
        Find<QPushButton>(&page, 405)->click();
        QCOMPARE(Entries(Find<QListWidget>(&page, 402)), QStringList{"frederick"});
        // After a No the record has to be intact, not merely still listed.
        QCOMPARE(Item(dir.path() + "/Kelvor.INI", "frederick", "Password"), B("pw"));
        // Chosen again so that the second attempt does not depend on the selection having survived
        // the refused one.
        Find<QListWidget>(&page, 402)->setCurrentRow(0);
        Find<QPushButton>(&page, 405)->click();
        QCOMPARE(questions.size(), 2);
        QVERIFY2(questions[0].contains("frederick"), qPrintable(questions[0]));
        QVERIFY(Entries(Find<QListWidget>(&page, 402)).isEmpty());
        // The kept directory may be reported; nothing else went wrong.
        for (const QString& f : failures) QVERIFY2(f.contains("frederick"), qPrintable(f));
    }

    void aliasesPageWritesOnlyWhatTheEditorAccepted() {
        AliasPageView page;
        page.SetLanguage(CommonSettings::CurrentLanguage());
        QCOMPARE(page.TabText(), QString("Aliases"));
        QCOMPARE(Find<QPushButton>(&page, 509)->text(), QString("Demote"));
        // Handed out in the order the prompts come: the alias name, the address added inside its
        // editor, and the name of the second alias, whose editor is cancelled.
        std::vector<std::string> answers = {"Sales", "Boss@Example.COM", "later"};
        UsersUi::Ask() = [&](QWidget*, const QString&, std::string& t) {
            // With no answer left the prompt counts as cancelled, so an unexpected extra question
            // cannot read from an empty list.
            if (answers.empty()) return false;
            t = answers.front();
            answers.erase(answers.begin());
            return true;
        };
        UsersUi::Run() = [&](QDialog& d) -> int {
            // This button prompts for the address, so Ask is called from inside the running editor
            // and takes the second answer.
            Find<QPushButton>(&d, 603)->click();
            Find<QPushButton>(&d, 606)->click();
            return d.result();
        };
        Find<QPushButton>(&page, 503)->click();
        QCOMPARE(Entries(Find<QListWidget>(&page, 502)), QStringList{"sales"});
        // The whole record is compared byte for byte: 4 leading bytes, the 16 characters of the
        // address and 2 zero bytes, 22 in all.
        std::vector<std::uint8_t> rec = {1, 3, 0, 0};
        for (char c : std::string("boss@example.com")) rec.push_back(static_cast<std::uint8_t>(c));
        rec.push_back(0);
        rec.push_back(0);
        QCOMPARE(Item(dir.path() + "/Kelvor.INI", "$ALIAS", "sales"), rec);
        // A new alias whose editor is cancelled leaves nothing.
        UsersUi::Run() = [&](QDialog& d) -> int {
            Find<QPushButton>(&d, 608)->click();
            return d.result();
        };
        Find<QPushButton>(&page, 503)->click();
        QCOMPARE(Entries(Find<QListWidget>(&page, 502)), QStringList{"sales"});
        // The name prompt was answered and only the editor was cancelled, so this shows that the
        // name alone writes nothing.
        QVERIFY(Item(dir.path() + "/Kelvor.INI", "$ALIAS", "later").empty());
    }

    void domainsPageAddsRenamesAndDeletes() {
        {
            // Creates a user while the server still has a single domain, so the switch has
            // something to move. The block ends the handle's life before the switch works on the
            // files.
            Profile::Handle h = Profile::CreateINIFile((dir.path() + "/Kelvor.INI").toStdString(), true);
            QVERIFY(Profile::INIPutString(h, "alice", "Password", "a"));
        }
        auto r = SUDomains::SwitchToMultiDomain((dir.path() + "/MailRoot/").toStdString());
        // The switch reports its failure by value, and its message is the only hint at the cause
        // if this check fails.
        QVERIFY2(r.ok, r.message.c_str());
        DomainPageView page;
        page.SetLanguage(CommonSettings::CurrentLanguage());
        QCOMPARE(page.TabText(), QString("Domains"));
        QCOMPARE(Find<QPushButton>(&page, 1561)->text(), QString("Encrypt all passwords"));
        // Converting every domain's passwords is asked about; No converts nothing.
        int conversionsAsked = 0;
        UsersUi::ConfirmBox() = [&](QWidget*, const QString&, const QString&) {
            ++conversionsAsked;
            return false;
        };
        Find<QPushButton>(&page, 1561)->click();
        QCOMPARE(conversionsAsked, 1);
        // The caption and the missing profile entry together show that the refused conversion
        // changed nothing.
        QCOMPARE(Find<QPushButton>(&page, 1561)->text(), QString("Encrypt all passwords"));
        QVERIFY(Item(dir.path() + "/Kelvor.INI", "$SYS", "PassEncr").empty());
        QCOMPARE(Find<QLabel>(&page, 1560)->text(), QString("Number of domains: 1"));
        // The first answer names the new domain, the second is the new name for the original one.
        std::vector<std::string> answers = {"Example.ORG", "real.example"};
        UsersUi::Ask() = [&](QWidget*, const QString&, std::string& t) {
            if (answers.empty()) return false;
            t = answers.front();
            answers.erase(answers.begin());
            return true;
        };
        QStringList edited;
        // Records the domain instead of opening its notebook, which would need a window of its own
        // to be driven.
        page.editDomain = [&](QWidget*, const std::string& d) { edited << QString::fromStdString(d); };
        Find<QPushButton>(&page, 1553)->click();
        QCOMPARE(edited, QStringList{"example.org"});
        auto* list = Find<QListWidget>(&page, 1552);
        // Nothing selected: the new domain goes to the top.
        QCOMPARE(Entries(list), (QStringList{"example.org", QString::fromStdString(std::string(SUDomains::Placeholder))}));
        // The new domain took the top row and pushed the original one, still under its placeholder
        // name, down to row 1.
        list->setCurrentRow(1);
        Find<QPushButton>(&page, 1558)->click();
        QCOMPARE(Entries(list), (QStringList{"example.org", "real.example"}));
        QVERIFY(QDir(dir.path() + "/MailRoot/real.example").exists());
        // Follows alice all the way: created in the server's profile, moved into the original
        // domain by the switch, and carried along when that domain and its directory were renamed.
        QCOMPARE(Item(dir.path() + "/MailRoot/real.example/DOMAIN.INI", "alice", "Password"), B("a"));
        // A deletion is asked about every time, naming the domain.
        QStringList questions;
        UsersUi::ConfirmBox() = [&](QWidget*, const QString&, const QString& text) {
            questions << text;
            // The same counting as for users: the first question gets No, the second Yes.
            return questions.size() > 1;  // No first, then Yes
        };
        list->setCurrentRow(0);
        Find<QPushButton>(&page, 1555)->click();
        // After the No both domains are still there, in the same order.
        QCOMPARE(Entries(list), (QStringList{"example.org", "real.example"}));
        list->setCurrentRow(0);
        Find<QPushButton>(&page, 1555)->click();
        QCOMPARE(questions.size(), 2);
        QVERIFY2(questions[0].contains("example.org"), qPrintable(questions[0]));
        QCOMPARE(Entries(list), QStringList{"real.example"});
        // The directory has to go with the entry, or the deleted domain's files would remain under
        // the mail root.
        QVERIFY(!QDir(dir.path() + "/MailRoot/example.org").exists());
        bool asked = false;
        // The flag becomes true only for a request with multi false, that is, for going back to a
        // single domain; a request the other way would leave it false.
        connect(&page, &NotebookPage::modeSwitchRequested, this, [&](bool multi) { asked = !multi; });
        Find<QCheckBox>(&page, 1559)->click();
        QVERIFY(asked);
        // Covers the whole sequence: none of the steps above may have raised a warning.
        QVERIFY(warnings.isEmpty());
    }

private:
    // Its path stays the same for the whole run, though init deletes and recreates the directory
    // itself.
    QTemporaryDir dir;
    QStringList failures, warnings;
};

QTEST_MAIN(UsersGuiTest)
#include "UsersGui_test.moc"
