// Helpers the Qt tests of Setup share: profile items read back, the notebook
// driven once it is open, typing and clicking, the text a control shows.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>
#include <QtTest>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "BigFrameDialog.h"
#include "Languages.h"
#include "PMInit.h"
#include "Profile.h"

namespace GuiTest {

// The start of every test: the build's language files read afresh, and
// failure messages collected in `failures` instead of shown.
inline void FreshStart(QStringList& failures) {
    Languages::Finish();
    Languages::SetProgramDirectory(qEnvironmentVariable("KELVOR_BIN_DIR").toStdString());
    failures.clear();
    PMInit::SetFailureViewer([&failures](QWidget*, const QString& t) { failures << t; });
}

// The bytes of one item of a profile file (empty when absent).
inline std::vector<std::uint8_t> Item(const QString& file, const char* app, const char* key) {
    Profile::Handle h = Profile::OpenINIFile(file.toStdString());
    std::vector<std::uint8_t> v;
    if (Profile::INIValid(h)) Profile::INIGetBinary(h, app, key, v);
    return v;
}

// 32-bit numbers as the profile stores them.
inline std::vector<std::uint8_t> Card(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (auto v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Runs `step` once the notebook is open; gives up (closing every window)
// after a bounded number of tries so the test can never hang.
inline void WhenNotebookOpens(std::function<void(BigFrameDialog*)> step, int tries = 500) {
    QTimer::singleShot(20, [step, tries] {
        BigFrameDialog* nb = BigFrameWindow::Current();
        if (nb != nullptr && nb->isVisible()) {
            step(nb);
            // A failed check returns early: the notebook is closed anyway,
            // without a question about its edits.
            if (nb->isVisible()) nb->done(QDialog::Rejected);
            return;
        }
        if (tries <= 0) {
            QWARN("the notebook never opened");
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(w)) d->done(0);
            return;
        }
        WhenNotebookOpens(step, tries - 1);
    });
}

// Ends the editing as a user who keeps the edits: the notebook's OK.
inline void PressOk(QDialog* notebook) {
    if (auto* ok = notebook->findChild<QAbstractButton*>("ok")) ok->click();
}

inline void TypeInto(QLineEdit* e, const QString& text) {
    e->setFocus();
    e->selectAll();
    QTest::keyClick(e, Qt::Key_Delete);
    QTest::keyClicks(e, text);
}

inline void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(6, b->height() / 2)); }

// The text a label, button or group box shows.
inline QString ShownText(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

}  // namespace GuiTest
