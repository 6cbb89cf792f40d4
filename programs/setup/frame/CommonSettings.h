// Fonts per font group and the language shared by all windows of Setup.
#pragma once
#include <string>
#include <string_view>

#include "Languages.h"

namespace CommonSettings {

enum class FontGroup { NilFontGroup, MainNotebook, DomainNotebook };

inline constexpr std::string_view DefaultFont = "8.Helv";

// Setup's own profile for the chosen form: "Setup.TNI" or "Setup.INI".
std::string SetupININame(bool useTNI);

void EnableFontChanges(bool enable);
bool FontChangesEnabled();

// Reads each group's font from Setup's profile ("Font"/label), writing the
// default "8.Helv" back where it is missing or empty.
void SetFonts(bool useTNI);
std::string INIFileName();
std::string CurrentFont(FontGroup group);
std::string FontKey(FontGroup group);
// A new font for the group (the user chose one for a page). True when it
// differs from the group's font and font changes are enabled: it is then the
// group's font and stored under "Font"/label.
bool UpdateFont(FontGroup group, std::string_view fontname);

// Reads $SYS/Language from the local server profile (created when missing),
// "en" when absent, and loads that language.
void SetInitialLanguage();
// Loads the language when the file "Setup.<NAME>.lng" exists in the program
// directory and the code (upper-cased) differs from the current one.
bool ChangeLanguageTo(std::string_view name);
Languages::LangHandle CurrentLanguage();
std::string LanguageCode();

// Drops the language and forgets the fonts (program end, tests).
void Finish();

}  // namespace CommonSettings
