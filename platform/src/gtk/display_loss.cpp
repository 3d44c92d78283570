// Xlib calls its I/O error handler when the connection to the X server breaks, and
// exits when the handler returns; GDK's handler exits at once. This one runs the
// shell's exit path first. X calls made meanwhile (a window geometry read while the
// exit is saved) find the connection marked broken: the exit handler lets them
// return instead of ending the process halfway.
#include "gtk/display_loss.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>

namespace platform::gtk {
namespace {

std::function<void()>* g_on_loss = nullptr;
std::thread::id g_ui_thread;
std::atomic<bool> g_exiting{false};

bool exiting_here() { return g_exiting.load() && std::this_thread::get_id() == g_ui_thread; }

int on_io_error(Display*) {
    if (exiting_here()) return 0;  // a call made by the exit path itself; see on_io_error_exit
    if (std::this_thread::get_id() == g_ui_thread && !g_exiting.exchange(true)) {
        static const char kMessage[] = "lost the connection to the display; exiting\n";
        (void)!::write(2, kMessage, sizeof kMessage - 1);
        if (g_on_loss != nullptr && *g_on_loss) (*g_on_loss)();
    }
    ::_exit(1);
}

void on_io_error_exit(Display*, void*) {
    if (exiting_here()) return;
    ::_exit(1);
}

}  // namespace

void watch_display_loss(std::function<void()> on_loss) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    delete g_on_loss;
    g_on_loss = new std::function<void()>(std::move(on_loss));
    g_ui_thread = std::this_thread::get_id();
    XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_io_error_exit, nullptr);
}

}  // namespace platform::gtk
