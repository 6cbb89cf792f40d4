// Start-up decisions and the end-of-editing notification.
#include "Setup.h"

#include "ObjectNames.h"
#include "RProfstore.h"
#include "Remote.h"

namespace Setup {

namespace {
// Turns the command line into start-up choices, records or looks up the profile form, and signals
// the server when editing ends. ParseCommandLine supplies what DecideForm works on. NotifyServer
// posts the event name held here, which starts as UpdatedEventName and can be replaced.
std::string& EventName() {
    static std::string name(UpdatedEventName);
    return name;
}
}  // namespace

std::string GetProgramName() { return "Kelvor Setup 3.27"; }

std::string JoinArguments(int argc, const char* const* argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) out += ' ';
        out += argv[i];
    }
    return out;
}

CommandLine ParseCommandLine(std::string_view args) {
    CommandLine cl;
    args = args.substr(0, 80);
    // Each character counts by itself, even inside a word, and the later of T and I, or of L and
    // R, wins: "-t i" ends with UseTNI false.
    for (char c : args) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        switch (c) {
            case 'T': cl.UseTNI = true; cl.explicitForm = true; break;
            case 'I': cl.UseTNI = false; cl.explicitForm = true; break;
            case 'L': cl.LocalRemote = Local; break;
            case 'R': cl.LocalRemote = RemoteChoice; break;
            case 'G':
                // L or R beats G in either order: "GL" and "LG" both give Local.
                if (cl.LocalRemote == NoneGiven) cl.LocalRemote = GoStored;
                break;
            default: break;
        }
    }
    return cl;
}

bool DecideForm(const CommandLine& cl) {
    if (cl.explicitForm) {
        RProfstore::CommitTNIDecision("Kelvor", cl.UseTNI);
        RProfstore::CommitTNIDecision("Setup", cl.UseTNI);
        return cl.UseTNI;
    }
    bool useTNI = false;
    if (!RProfstore::ChooseDefaultINI("Kelvor", useTNI)) useTNI = false;
    return useTNI;
}

void SetUpdatedEventName(std::string_view name) { EventName() = name; }
std::string UpdatedEvent() { return EventName(); }

bool NotifyServer(bool remote) {
    if (remote) {
        bool ok = Remote::PostSemaphore(EventName());
        // Runs even when the post failed, so the result is kept first.
        Remote::Disconnect();
        return ok;
    }
    return platform::PostNamedEvent(EventName());
}

}  // namespace Setup
