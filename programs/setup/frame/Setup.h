// Start-up decisions of Setup (command line, profile form) and the
// notification of the mail server when the editing ends.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Setup {

// "Kelvor Setup " and the version, as exception reports name the program.
std::string GetProgramName();

enum LocalRemoteChoice : std::uint32_t { NoneGiven = 0, Local = 1, RemoteChoice = 2, GoStored = 3 };

struct CommandLine {
    std::uint32_t LocalRemote = NoneGiven;
    bool UseTNI = false;
    bool explicitForm = false;
};

// The argument text (all arguments joined by blanks), cut to 80 characters:
// T/I choose the form, L/R local or remote, G start at once with the stored
// choice unless L or R came; everything else is ignored.
CommandLine ParseCommandLine(std::string_view args);
std::string JoinArguments(int argc, const char* const* argv);

// Form given on the command line: recorded in the "Kelvor" and "Setup"
// profile pairs; otherwise the files present decide. Result: text form.
bool DecideForm(const CommandLine& cl);

// The event that tells the mail server to reread its settings.
inline constexpr std::string_view UpdatedEventName = "\\SEM32\\KELVOR\\UPDATED";
void SetUpdatedEventName(std::string_view name);  // tests use their own
std::string UpdatedEvent();

// Remote: "E" with the event name, then "Q". Local: posts the event when it
// exists (no server running: nothing happens). True when it was posted.
bool NotifyServer(bool remote);

}  // namespace Setup
