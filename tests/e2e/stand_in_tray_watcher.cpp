// A desktop's tray for end-to-end tests: owns org.kde.StatusNotifierWatcher on the session
// bus with a status-notifier host registered, says "ready" on stdout once it does, and
// serves until its stdin closes (or it is ended).
#include <cstdio>

#include "support/status_notifier_watcher.h"

int main() {
    test_support::StandInWatcher watcher(/*host_registered=*/true);
    if (!watcher.serving()) {
        std::fputs("stand-in-tray-watcher: could not own org.kde.StatusNotifierWatcher on the session bus\n", stderr);
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {}
    return 0;
}
