// statsblock: publishes a statistics block as the running server does, so
// that Setup's statistics page shows live figures (demo and manual checks).
//   statsblock RATE0 DUR0 RATE1 DUR1 RATE2 DUR2 RATE3 DUR3 [SECONDS]
// keeps the block (under the server's names) for SECONDS (default 60) and
// removes it again; the figures are rates per second and durations in seconds.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "StatsPublisher.h"

int main(int argc, char** argv) {
    if (argc != 9 && argc != 10) {
        std::fprintf(stderr, "usage: statsblock RATE0 DUR0 RATE1 DUR1 RATE2 DUR2 RATE3 DUR3 [SECONDS]\n");
        return 2;
    }
    StatsPage::Block block{};
    for (int i = 0; i < 4; ++i) {
        block[std::size_t(i)].lambdaest = std::strtod(argv[1 + 2 * i], nullptr);
        block[std::size_t(i)].muinvest = std::strtod(argv[2 + 2 * i], nullptr);
    }
    long seconds = argc == 10 ? std::strtol(argv[9], nullptr, 10) : 60;
    // Stopped by a signal, it still removes the block, so that Setup never shows stale figures
    // as live.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    SetupTest::StatsPublisher pub(StatsPage::SharedNames::Server());
    if (!pub.Ok() || !pub.Write(block)) {
        std::fprintf(stderr, "statsblock: cannot create the shared block\n");
        return 1;
    }
    const timespec limit{seconds > 0 ? seconds : 0, 0};
    sigtimedwait(&stop, nullptr, &limit);
    return 0;
}
