// Whether a tray icon can be seen, asked of the session bus (a stand-in status-notifier
// watcher answers on a thread of its own) and of the X display (a system tray owns its
// selection there).
#include <cstdlib>
#include <string>

#include "harness.h"
#include "platform/menu.h"
#include "support/status_notifier_watcher.h"

#include <X11/Xlib.h>
#undef Status  // Xlib's macro; the shell's Status is a type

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

// An XEmbed system tray, as a desktop without status-notifier support has one: a client
// of the display that owns "_NET_SYSTEM_TRAY_S<screen>" while it lives.
class XEmbedTray {
public:
    XEmbedTray() : display_(XOpenDisplay(nullptr)) {
        if (!display_) return;
        const int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 0, 0, 1, 1, 0, 0, 0);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        const Atom selection = XInternAtom(display_, name.c_str(), False);
        XSetSelectionOwner(display_, selection, window_, CurrentTime);
        owned_ = XGetSelectionOwner(display_, selection) == window_;
        XSync(display_, False);
    }
    ~XEmbedTray() {
        if (display_) XCloseDisplay(display_);  // the selection goes with the connection
    }
    bool owned() const { return owned_; }

private:
    Display* display_;
    ::Window window_ = 0;
    bool owned_ = false;
};

TEST_F(GtkTest, AnXEmbedSystemTrayCountsAsTrayHost) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under dbus-run-session";
    run([&](const AppHandle& app) {
        EXPECT_FALSE(tray_host_present(app)) << "no watcher on the bus, no system tray on the display";
        {
            XEmbedTray tray;
            ASSERT_TRUE(tray.owned()) << "could not take the system tray's selection";
            EXPECT_TRUE(tray_host_present(app));
        }
        EXPECT_TRUE(eventually([&] { return !tray_host_present(app); }, 5s)) << "the system tray left the display";
    });
}

}  // namespace
}  // namespace gtk_test
