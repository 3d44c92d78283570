// Whether a tray icon can be seen, asked of the session bus: a stand-in status-notifier
// watcher answers on a thread of its own.
#include <cstdlib>

#include "harness.h"
#include "platform/menu.h"
#include "support/status_notifier_watcher.h"

namespace gtk_test {
namespace {

using namespace platform;
using test_support::StandInWatcher;

TEST_F(GtkTest, TrayHostIsWhatTheStatusNotifierWatcherSays) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under dbus-run-session";
    run([&](const AppHandle& app) {
        EXPECT_FALSE(tray_host_present(app)) << "no watcher on the bus";
        {
            StandInWatcher watcher(/*host_registered=*/false);
            ASSERT_TRUE(watcher.serving());
            EXPECT_FALSE(tray_host_present(app));
        }
        {
            StandInWatcher watcher(/*host_registered=*/true);
            ASSERT_TRUE(watcher.serving());
            EXPECT_TRUE(tray_host_present(app));
        }
        EXPECT_TRUE(eventually([&] { return !tray_host_present(app); }, 5s)) << "the watcher left the bus";
    });
}

}  // namespace
}  // namespace gtk_test
