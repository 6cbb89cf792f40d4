// Message boxes, failure reports, fonts and window positions for the window layer.
#include "PMInit.h"

#include <QAction>
#include <QApplication>
#include <QFontDialog>
#include <QWidget>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "CommonSettings.h"
#include "RProfstore.h"
#include "SetupProfile.h"

namespace PMInit {

namespace {
// Gives the windows their texts, message boxes, fonts and remembered geometry. Labels are looked
// up in the current language, and fonts, positions and sizes pass through SetupProfile under a
// label for each window. ShowFailures drains the queued reports of Languages and RProfstore into
// one box. Function-local statics hold the replaceable viewer and font chooser and the last
// report, so these are shared by all callers in the process.
FailureViewer& Viewer() {
    static FailureViewer v;
    return v;
}
// Emptied when ShowFailures finds nothing to report, so a failure that returns after a clean call
// is shown again.
QString& LastShown() {
    static QString s;
    return s;
}
FontChooser& Chooser() {
    static FontChooser c;
    return c;
}
}  // namespace

bool DisplayAvailable() {
    // Only the presence of a variable counts here; one set to an empty string passes too.
    if (std::getenv("QT_QPA_PLATFORM") || std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        return true;
    std::cerr << "\aSetup: no display to show windows on (DISPLAY is not set)\n";
    return false;
}

QString Text(std::string_view label, std::string_view fallback) {
    auto lang = CommonSettings::CurrentLanguage();
    if (Languages::HasLabel(lang, label))
        return QString::fromStdString(Languages::StrToBuffer(lang, label));
    // The length is passed because a string_view need not end in a null byte.
    return QString::fromUtf8(fallback.data(), static_cast<int>(fallback.size()));
}

QString TextA(std::string_view label, std::string_view param) {
    return QString::fromStdString(
        Languages::StrToBufferA(CommonSettings::CurrentLanguage(), label, param));
}

QMessageBox::StandardButton MessageBox(QWidget* owner, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::Icon icon, bool beep) {
    if (beep) QApplication::beep();
    QMessageBox box(icon, QString(), text, buttons, owner);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void WarningBox(QWidget* owner, const QString& text) {
    QApplication::beep();
    QMessageBox box(QMessageBox::Information, Text("PMInit.Warning", "Warning"), text,
                    QMessageBox::Ok, owner);
    box.exec();
}

void SetFailureViewer(FailureViewer viewer) { Viewer() = std::move(viewer); }

void ShowFailures(QWidget* owner) {
    // Both queues are emptied even when the report turns out to be a repeat and is not shown.
    auto failures = Languages::TakeNotices();
    for (auto& f : RProfstore::TakeFailures()) failures.push_back(std::move(f));
    if (failures.empty()) {
        LastShown().clear();
        return;
    }
    QString text;
    for (const auto& f : failures) {
        if (!text.isEmpty()) text += '\n';
        text += QString::fromStdString(f);
    }
    // The same report again (a broken connection fails every keystroke's
    // write alike) is not shown a second time in a row.
    if (text == LastShown()) return;
    // Recorded before the box opens: its exec() runs an event loop, and a nested call with the
    // same report then returns at once instead of stacking a second box.
    LastShown() = text;
    if (Viewer()) {
        Viewer()(owner, text);
        return;
    }
    QApplication::beep();
    QMessageBox box(QMessageBox::Warning, Text("Errors.title", "Not everything was done"), text,
                    QMessageBox::Ok, owner);
    box.exec();
}

// Splits at the first dot: "8.Helv" gives 8 points and family "Helv". Text without a dot is all
// family, and a size that is not a number from 1 to 200 is ignored, leaving the default size while
// the family still applies.
QFont ToQFont(std::string_view text) {
    QFont f;
    auto dot = text.find('.');
    int size = 0;
    std::string_view family = text;
    if (dot != std::string_view::npos) {
        for (char c : text.substr(0, dot)) {
            if (c < '0' || c > '9') {
                size = 0;
                break;
            }
            size = size * 10 + (c - '0');
            // Stopping here keeps a long run of digits from overflowing: "2000" goes 2, 20, 200,
            // 2000 and stops, and the range test below then rejects it.
            if (size > 200) break;
        }
        family = text.substr(dot + 1);
    }
    if (size > 0 && size <= 200) f.setPointSize(size);
    if (!family.empty())
        f.setFamily(QString::fromUtf8(family.data(), static_cast<int>(family.size())));
    return f;
}

std::string FontText(const QFont& font) {
    // pointSize() is -1 for a font sized in pixels; 8 is written then, so the text always carries
    // a size ToQFont can read.
    int size = font.pointSize() > 0 ? font.pointSize() : 8;
    return std::to_string(size) + "." + font.family().toStdString();
}

void SetFontChooser(FontChooser chooser) { Chooser() = std::move(chooser); }

void InstallFontMenu(QWidget* widget, std::function<void(const QFont&)> apply) {
    auto* action = new QAction(Text("Menu.Font", "Font..."), widget);
    action->setObjectName("FontMenu");
    widget->setContextMenuPolicy(Qt::ActionsContextMenu);
    widget->addAction(action);
    // The widget is the context object, so the connection ends with it; apply is copied into the
    // lambda and may outlive the caller's own.
    QObject::connect(action, &QAction::triggered, widget, [widget, apply]() {
        QFont chosen;
        bool ok;
        if (Chooser()) {
            ok = Chooser()(widget, widget->font(), chosen);
        } else {
            chosen = QFontDialog::getFont(&ok, widget->font(), widget);
        }
        // Both branches have set ok by now; a cancelled dialogue leaves the widget's font alone.
        if (ok) apply(chosen);
    });
}

void RestoreWindow(QWidget* window, std::string_view setupINI, std::string_view label,
                   bool withFont) {
    // Without a stored position the window is not moved, and its placement is left to the window
    // system.
    if (auto pos = SetupProfile::WindowPosition(setupINI, label)) window->move(pos->x, pos->y);
    if (withFont) {
        auto name = SetupProfile::ReadText(setupINI, "Font", label);
        window->setFont(ToQFont(name && !name->empty() ? *name : CommonSettings::DefaultFont));
    }
}

void StoreWindow(QWidget* window, std::string_view setupINI, std::string_view label,
                 bool withFont) {
    // For a top-level window x() and y() include the frame, as move() does, so a window stored and
    // restored repeatedly does not creep by the height of its title bar.
    SetupProfile::StoreWindowPosition(setupINI, label, {window->x(), window->y()});
    if (withFont) SetupProfile::WriteText(setupINI, "Font", label, FontText(window->font()));
}

void RestoreSize(QWidget* window, std::string_view setupINI, std::string_view label) {
    auto text = SetupProfile::ReadText(setupINI, "WindowSize", label);
    if (!text) return;
    int w = 0, h = 0;
    std::istringstream in(*text);
    // Malformed, non-positive or huge values leave the present size as it is.
    if (!(in >> w >> h) || w <= 0 || h <= 0 || w > 20000 || h > 20000) return;
    // The larger value wins in each direction: a stored "640 480" with a minimum of 800 by 300
    // gives 800 by 480.
    window->resize(window->minimumSize().expandedTo(QSize(w, h)));
}

void StoreSize(QWidget* window, std::string_view setupINI, std::string_view label) {
    SetupProfile::WriteText(setupINI, "WindowSize", label,
                            std::to_string(window->width()) + " " + std::to_string(window->height()));
}

}  // namespace PMInit
