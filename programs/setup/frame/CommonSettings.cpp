// Fonts per font group and the shared language.
#include "CommonSettings.h"

#include "KVSINI.h"
#include "Paths.h"
#include "RProfstore.h"
#include "Remote.h"
#include "SetupProfile.h"
#include "SetupStrings.h"

namespace CommonSettings {

namespace {

// Keeps one process-wide set of fonts, profile name and loaded language, and moves the stored
// values through SetupProfile and RProfstore. SetFonts fills in the profile name and the fonts
// that UpdateFont later compares against and overwrites. SetInitialLanguage and ChangeLanguageTo
// replace the shared language handle, dropping the old one before loading the next, so a handle
// fetched earlier from CurrentLanguage may no longer be valid. Finish drops the handle and puts
// the defaults back.
struct State {
    std::string iniFileName = "Setup.INI";
    bool tni = false;
    bool fontChangeEnabled = false;
    // Indexed by the FontGroup value, so slot 0 belongs to NilFontGroup and keeps the default
    // font.
    std::string fonts[3] = {std::string(DefaultFont), std::string(DefaultFont),
                            std::string(DefaultFont)};
    Languages::LangHandle lang = nullptr;
    std::string code;
};

State& S() {
    static State s;
    return s;
}

std::string Upper(std::string_view s) { return SetupStrings::UpperCase(s, 32); }

}  // namespace

std::string SetupININame(bool useTNI) { return useTNI ? "Setup.TNI" : "Setup.INI"; }

void EnableFontChanges(bool enable) { S().fontChangeEnabled = enable; }
bool FontChangesEnabled() { return S().fontChangeEnabled; }

// DomainNotebook is stored under "DomainEditor", and NilFontGroup gives an empty key.
std::string FontKey(FontGroup group) {
    switch (group) {
        case FontGroup::MainNotebook: return "MainNotebook";
        case FontGroup::DomainNotebook: return "DomainEditor";
        default: return {};
    }
}

void SetFonts(bool useTNI) {
    State& s = S();
    s.tni = useTNI;
    s.iniFileName = SetupININame(useTNI);
    for (FontGroup g : {FontGroup::MainNotebook, FontGroup::DomainNotebook}) {
        auto v = SetupProfile::ReadText(s.iniFileName, "Font", FontKey(g));
        if (!v || v->empty()) {
            s.fonts[static_cast<int>(g)] = std::string(DefaultFont);
            SetupProfile::WriteText(s.iniFileName, "Font", FontKey(g), DefaultFont);
        } else {
            // Cut at 256 characters as in UpdateFont, so that a stored name and a chosen one
            // compare alike.
            s.fonts[static_cast<int>(g)] = v->substr(0, 256);
        }
    }
}

std::string INIFileName() { return S().iniFileName; }

std::string CurrentFont(FontGroup group) { return S().fonts[static_cast<int>(group)]; }

bool UpdateFont(FontGroup group, std::string_view fontname) {
    if (!S().fontChangeEnabled || group == FontGroup::NilFontGroup) return false;
    std::string name(fontname.substr(0, 256));
    std::string& cur = S().fonts[static_cast<int>(group)];
    // An unchanged name ends here, so the profile is written only on a real change and the caller
    // has no pages to restyle.
    if (name == cur) return false;
    cur = name;
    SetupProfile::WriteText(S().iniFileName, "Font", FontKey(group), name);
    return true;
}

void SetInitialLanguage() {
    std::string code;
    // Read only: the notebook has not chosen local or remote yet, and a
    // remote session must leave no server profile on this machine.
    if (RProfstore::Exists(KVSINI::INIFilename())) {
        // A missing key clears the code; after a failed open it is still empty. Both ways end at
        // "en" below.
        if (KVSINI::OpenINIFile() && !RProfstore::INIGetString(RProfstore::ServerApp, "Language", code, 32))
            code.clear();
        KVSINI::CloseINIFile();
    }
    // The code becomes part of a file name.
    if (!code.empty() && !platform::IsSafeComponent(code)) {
        RProfstore::ReportFailure(Remote::Text("Access.badlanguage",
                                               "Not a usable language code in the server profile: ") +
                                  code);
        code.clear();
    }
    if (code.empty()) code = "en";
    Languages::DropLanguage(S().lang);
    S().code = Upper(code);
    S().lang = Languages::UseLanguage("Setup", S().code);
}

bool ChangeLanguageTo(std::string_view name) {
    std::string code = Upper(name);
    if (code == S().code) return false;
    if (code.empty() || !platform::IsSafeComponent(code)) return false;
    std::string file = "Setup." + code + ".lng";
    // Without a match the current language stays in place; UseLanguage on its own would turn to
    // the default language's file instead.
    if (!platform::FindCaseInsensitive(Languages::ProgramDirectory(), file)) return false;
    Languages::DropLanguage(S().lang);
    S().code = code;
    S().lang = Languages::UseLanguage("Setup", code);
    Remote::SetLanguage(S().lang);
    return true;
}

Languages::LangHandle CurrentLanguage() { return S().lang; }
std::string LanguageCode() { return S().code; }

void Finish() {
    Languages::DropLanguage(S().lang);
    S() = State{};
}

}  // namespace CommonSettings
