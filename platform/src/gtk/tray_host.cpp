// Whether a tray icon can be seen: the desktop shows status-notifier items when a host
// has registered with the watcher on the session bus, and, without one, the tray icon's
// fallback (an XEmbed status icon) when an X display has a system tray.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#undef Status  // Xlib's macro; the shell's Status is a type

#include <filesystem>
#include <string>

#include "gtk/gtk_backend.h"
#include "platform/os.h"

namespace platform::gtk {
namespace {

constexpr gint kCallTimeoutMs = 500;

// A session bus to ask: an address in the environment or the usual socket. Never one
// that GLib would have to launch.
bool session_bus_configured() {
    if (auto address = os::env_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
    auto runtime = os::env_var("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && !runtime->empty() && std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
}

}  // namespace

bool status_notifier_host_registered() {
    if (!session_bus_configured()) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {  // no watcher on the bus (or it does not answer): nobody shows the icon
        g_clear_error(&error);
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

namespace {

// A system tray is the owner of the selection "_NET_SYSTEM_TRAY_S<screen>". Asked over a
// connection of its own, so any thread may ask.
bool xembed_system_tray_present() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return false;
    Display* x = XOpenDisplay(gdk_display_get_name(gdk));
    if (!x) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Atom selection = XInternAtom(x, name.c_str(), False);
    const bool owned = XGetSelectionOwner(x, selection) != None;
    XCloseDisplay(x);
    return owned;
}

}  // namespace

bool GtkBackend::tray_host_present() { return status_notifier_host_registered() || xembed_system_tray_present(); }

}  // namespace platform::gtk
