// Formatpick: records in the server profile whether its text or binary form is preferred.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "Profile.h"
#include "Paths.h"
#include "ProgName.h"
#include "ProgramOutput.h"

namespace {

// Turns a yes-or-no argument into the UseTNI byte and stores it in whichever of Kelvor.INI and
// Kelvor.TNI exist in the current directory. Help and version requests are answered first, then
// ReadParameter yields the flag, and main prints what it is about to do before SetFlag writes to a
// profile. That order matters: if the printed text is lost, the run ends with the profiles
// unchanged. With neither file present the run still succeeds and writes nothing.
constexpr std::size_t kArgumentBuffer = 80;
constexpr int kExitUsage = 2;
constexpr int kExitFileFailed = 1;
constexpr int kExitOutputFailed = 3;

const char kUsage[] =
    "\n"
    "Usage:\n"
    "    Formatpick Y\n"
    "          to set a preference for KELVOR.TNI\n"
    "    Formatpick N\n"
    "          to set a preference for KELVOR.INI\n"
    "\n"
    "Note however that if only one of those files exists,\n"
    "then the one that exists is the one that will be used.\n"
    "\n"
    "    Formatpick --help | -h | --version\n"
    "\n"
    "Exit status:\n"
    "  0  the preference is recorded (or there is no profile to record it in)\n"
    "  1  a profile exists but could not be updated\n"
    "  2  usage error\n"
    "  3  standard output could not be written\n";

// The argument text as the original system passed it: one text, here the
// arguments joined by blanks, read into an 80-character buffer.
std::optional<bool> ReadParameter(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    std::string text;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) text += ' ';
        text += argv[i];
    }
    // Longer text is cut, not refused: 79 blanks and a Y still give true, but after 80 blanks the
    // Y is lost and the result is nullopt.
    if (text.size() > kArgumentBuffer) text.resize(kArgumentBuffer);
    for (char c : text) {
        if (c == ' ' || c == '-' || c == '/') continue;
        // The first character that is not a blank, dash or slash decides alone, so "yes" gives
        // true and "q y" is a usage error despite the y.
        if (c == 'Y' || c == 'y' || c == '1') return true;
        if (c == 'N' || c == 'n' || c == '0') return false;
        return std::nullopt;
    }
    return std::nullopt;
}

// An existing profile that cannot be opened or written is reported, never
// passed over in silence.
bool SetFlag(const std::string& file, bool flag) {
    Profile::Handle h = Profile::OpenINIFile(file);
    const std::uint8_t value = flag ? 1 : 0;
    if (Profile::INIValid(h) && Profile::INIPut(h, "$SYS", "UseTNI", value)) return true;
    std::fprintf(stderr, "Formatpick: %s was not updated: %s\n", file.c_str(),
                 Profile::LastError(h).c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to run before ReadParameter, which would take "Y --help" as a yes and let it be
    // recorded.
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "Formatpick", kUsage, ProgName::GetProgramName(), kExitOutputFailed))
        return *answered;
    std::optional<bool> flag = ReadParameter(argc, argv);
    if (!flag) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const bool F = *flag;
    const auto iniName = platform::FindCaseInsensitive(".", "Kelvor.INI");
    const auto tniName = platform::FindCaseInsensitive(".", "Kelvor.TNI");
    const bool I = iniName.has_value();
    const bool T = tniName.has_value();

    if (I || T) {
        std::printf("Setting UseTNI to %s\n", F ? "TRUE" : "FALSE");
    } else {
        std::printf("\nThis setting has no effect, because neither KELVOR.INI nor KELVOR.TNI");
        std::printf(" exists.\n");
    }
    // True when exactly one file exists and the choice names the other one: with just the INI, T
    // is false, so Y gives the note and N does not.
    if (I != T && T != F) {
        const char* P = T ? "TNI" : "INI";
        const char* M = T ? "INI" : "TNI";
        std::printf("Note that Kelvor.%s will be used anyway, regardless of this setting,\n", P);
        std::printf("because KELVOR.%s does not exist.\n", M);
    }
    // Output that cannot be written is found before any profile changes.
    if (!ProgramOutput::StdoutDelivered("Formatpick")) return kExitOutputFailed;

    bool ok = true;
    // Both files are tried even if the first fails, since &= does not short-circuit; one failure
    // is enough for exit status 1.
    if (I) ok &= SetFlag(*iniName, F);
    if (T) ok &= SetFlag(*tniName, F);
    if (!ProgramOutput::StdoutDelivered("Formatpick")) return kExitOutputFailed;
    return ok ? 0 : kExitFileFailed;
}
