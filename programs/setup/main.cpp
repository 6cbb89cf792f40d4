// Setup: the graphical configuration program of the mail server.
#include <dlfcn.h>

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "OpeningDialogue.h"
#include "PMInit.h"
#include "ProgName.h"
#include "ProgramOutput.h"
#include "RProfstore.h"
#include "Remote.h"
#include "Setup.h"

namespace {

enum ExitCode { kOk = 0, kNoDisplay = 1, kOutputFailed = 3 };

const char kUsage[] =
    "Usage: Setup [T|I] [L|R|G]\n"
    "       Setup --help | -h | --version\n"
    "\n"
    "The configuration program of the mail server, run in the server's directory.\n"
    "  T, I   keep the server profile as Kelvor.TNI (text) or Kelvor.INI (binary)\n"
    "  L, R   edit the local server, or a remote one\n"
    "  G      start at once with the choice made last time\n"
    "\n"
    "Exit status:\n"
    "  0  Setup was closed normally\n"
    "  1  no display to show windows on (DISPLAY unset or unreachable)\n"
    "  3  standard output could not be written (--help, --version)\n";

// Qt's X11 plugin aborts the program when it cannot reach the display. The same connection
// is tried here first, through the X client library Qt itself loads, so that an unreachable
// display gets a message and an exit status instead.
bool X11DisplayReachable(const char* display) {
    void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (xcb == nullptr) return true;  // Qt will say what is missing
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    const auto connect = reinterpret_cast<Connect>(::dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(::dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(::dlsym(xcb, "xcb_disconnect"));
    bool reachable = true;
    if (connect && hasError && disconnect) {
        void* c = connect(display, nullptr);
        reachable = c != nullptr && hasError(c) == 0;
        if (c != nullptr) disconnect(c);
    }
    ::dlclose(xcb);
    return reachable;
}

bool DisplayReachable() {
    if (!PMInit::DisplayAvailable()) return false;
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* display = std::getenv("DISPLAY");
    const bool x11 = platform ? std::string_view(platform).substr(0, 3) == "xcb" : (wayland == nullptr || *wayland == '\0');
    if (!x11 || display == nullptr) return true;
    if (X11DisplayReachable(display)) return true;
    std::fprintf(stderr, "Setup: cannot open the display %s\n", ProgramOutput::Escaped(display).c_str());
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = ProgramOutput::HelpOrVersion(argc, argv, "Setup", kUsage, ProgName::GetProgramName(), kOutputFailed))
        return *answered;
    if (!DisplayReachable()) return kNoDisplay;
    QApplication app(argc, argv);
    QApplication::setApplicationName("Kelvor Setup");

    // Module start-ups in dependency order; finishes in reverse below.
    Remote::Start();

    Setup::CommandLine cl =
        Setup::ParseCommandLine(Setup::JoinArguments(argc, const_cast<const char* const*>(argv)));
    bool useTNI = Setup::DecideForm(cl);
    KVSINI::SetTNIMode(useTNI);
    PMInit::ShowFailures(nullptr);
    OpeningWindow::CreateMainDialogue(cl.LocalRemote, useTNI);

    KVSINI::Reset();
    RProfstore::Reset();
    Remote::Finish();
    CommonSettings::Finish();
    Languages::Finish();
    return kOk;
}
