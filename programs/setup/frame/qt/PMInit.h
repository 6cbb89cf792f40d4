// The window system connection's helpers: message boxes, the report of
// failed profile work, fonts in their "size.name" text form, the "Font..."
// context menu and window positions kept in Setup's own profile.
#pragma once
#include <QFont>
#include <QMessageBox>
#include <QString>
#include <functional>
#include <string>
#include <string_view>

class QWidget;

namespace PMInit {

// False (with a message on standard error) when no display is there to
// show windows on; the program then ends with status 1.
bool DisplayAvailable();

// Text of a label in Setup's current language (the English text where the
// language lacks it); `fallback` only for a label unknown even in English.
QString Text(std::string_view label, std::string_view fallback = {});
// The same with "%a" replaced by `param`.
QString TextA(std::string_view label, std::string_view param);

QMessageBox::StandardButton MessageBox(QWidget* owner, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::Icon icon, bool beep);
void WarningBox(QWidget* owner, const QString& text);

// Shows, in one box, what the access layer could not do since the last call,
// and a language file that could not be read (said once).
// Nothing when all went well. Tests may replace the box (headless runs).
void ShowFailures(QWidget* owner);
using FailureViewer = std::function<void(QWidget* owner, const QString& text)>;
void SetFailureViewer(FailureViewer viewer);

// "8.Helv" <-> QFont (point size, family).
QFont ToQFont(std::string_view text);
std::string FontText(const QFont& font);

// Adds a "Font..." entry to the widget's context menu; the chosen font is
// handed to `apply`.
void InstallFontMenu(QWidget* widget, std::function<void(const QFont&)> apply);
// The font dialog used by the menu; tests replace it.
using FontChooser = std::function<bool(QWidget* parent, const QFont& initial, QFont& chosen)>;
void SetFontChooser(FontChooser chooser);

// Position (and, with a font label, font) of a window in Setup's profile.
void RestoreWindow(QWidget* window, std::string_view setupINI, std::string_view label,
                   bool withFont);
void StoreWindow(QWidget* window, std::string_view setupINI, std::string_view label,
                 bool withFont);

// The window's size under "WindowSize"/label as decimal text "width height";
// a stored size below the window's minimum is raised to it.
void RestoreSize(QWidget* window, std::string_view setupINI, std::string_view label);
void StoreSize(QWidget* window, std::string_view setupINI, std::string_view label);

}  // namespace PMInit
