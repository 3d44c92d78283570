// Whether a tray icon can be seen, asked of the session bus: a stand-in status-notifier
// watcher answers on a thread of its own.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "harness.h"
#include "platform/menu.h"

namespace gtk_test {
namespace {

using namespace platform;

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "</interface></node>";

// Owns org.kde.StatusNotifierWatcher on a connection of its own while it lives.
class StandInWatcher {
public:
    explicit StandInWatcher(bool host_registered) : host_(host_registered) {
        thread_ = std::thread([this] { serve(); });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return state_ != State::Starting; });
    }
    ~StandInWatcher() {
        if (context_) g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
    }
    bool serving() const { return state_ == State::Serving; }

private:
    enum class State { Starting, Serving, Failed };

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                  GError**, gpointer self) {
        return g_variant_new_boolean(static_cast<StandInWatcher*>(self)->host_);
    }

    void serve() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = nullptr;
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        bool ok = false;
        if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            bus = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        static const GDBusInterfaceVTable vtable{nullptr, get_property, nullptr, {}};
        if (bus && node &&
            g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr) > 0) {
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                ok = answer == 1;   // primary owner
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            state_ = ok ? State::Serving : State::Failed;
            if (ok) context_ = context, loop_ = loop;
        }
        cv_.notify_all();
        if (ok) g_main_loop_run(loop);
        if (bus) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (node) g_dbus_node_info_unref(node);
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    const bool host_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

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
