// Setup: the graphical configuration program of the mail server.
#include <QApplication>

#include "CommonSettings.h"
#include "KVSINI.h"
#include "Languages.h"
#include "OpeningDialogue.h"
#include "PMInit.h"
#include "RProfstore.h"
#include "Remote.h"
#include "Setup.h"

int main(int argc, char** argv) {
    if (!PMInit::DisplayAvailable()) return 1;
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
    return 0;
}
