/*
 * Serves a D-Bus object answering the status-notifier watcher interface, over a session-bus
 * connection of its own, on a thread of its own. The constructor starts serve() on that thread and
 * blocks until serve() records Serving or Failed under m_, so serving() has settled by the time
 * construction returns. serve() installs WatcherCalls as the object's handlers; they run on that
 * thread and append registered items to items_ under m_, which items() copies out. The destructor
 * makes the thread's main loop quit from within its own context and then joins the thread.
 */
#include "support/status_notifier_watcher.h"

#include <gio/gio.h>

namespace test_support {
namespace {

// Introspection data for the one interface registered: two registration methods taking a string,
// and three read-only properties.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "</interface></node>";

}  // namespace

// The bus's calls, answered on the serving thread.
struct WatcherCalls {
    // Both registration methods get an empty reply, but only item registrations are recorded; a
    // host registration changes nothing, so IsStatusNotifierHostRegistered keeps the constructor's
    // value.
    static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* watcher = static_cast<StandInWatcher*>(self);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            // The &s format borrows the string from parameters; emplace_back copies it into the
            // vector before the call returns.
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard<std::mutex> lock(watcher->m_);
            watcher->items_.emplace_back(service);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                  GError** error, gpointer self) {
        auto* watcher = static_cast<StandInWatcher*>(self);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(watcher->host_);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            // items() takes m_ itself, so the list is a copy made under the lock.
            for (const auto& item : watcher->items()) g_variant_builder_add(&builder, "s", item.c_str());
            return g_variant_builder_end(&builder);
        }
        // Any other property name fails with the unknown-property D-Bus error.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }
};

StandInWatcher::StandInWatcher(bool host_registered) : host_(host_registered) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock<std::mutex> lock(m_);
    // Waits for serve() to leave Starting; the predicate covers spurious wakeups and a notify sent
    // before the wait began.
    cv_.wait(lock, [this] { return state_ != State::Starting; });
}

StandInWatcher::~StandInWatcher() {
    // context_ is set only when serving succeeded; on failure serve() has already returned, so the
    // join alone ends the thread.
    if (context_)
        g_main_context_invoke(
            context_,
            [](gpointer loop) -> gboolean {
                // The quit runs in the thread's own context, where the loop runs; g_main_loop_run
                // then returns and serve() cleans up.
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    thread_.join();
}

std::vector<std::string> StandInWatcher::items() {
    std::lock_guard<std::mutex> lock(m_);
    return items_;
}

void StandInWatcher::serve() {
    GMainContext* context = g_main_context_new();
    // With the new context as the thread default, the connection and the registered object
    // dispatch their calls on this thread's loop.
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    bool ok = false;
    // A connection of its own rather than the shared session-bus singleton, so closing it at the
    // end releases the name without touching other users of the bus.
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        bus =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        g_free(address);
    }
    // Static so that the table outlives the registration, which keeps a pointer to it.
    static const GDBusInterfaceVTable vtable{WatcherCalls::method_call, WatcherCalls::get_property, nullptr, {}};
    if (bus && node &&
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr) > 0) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            ok = answer == 1;  // primary owner
            g_variant_unref(reply);
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        state_ = ok ? State::Serving : State::Failed;
        // The context and loop are published under m_ and only on success, before the notify, so
        // the destructor finds them.
        if (ok) context_ = context, loop_ = loop;
    }
    cv_.notify_all();
    // Blocks here until the destructor quits the loop; on failure it goes straight to cleanup.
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

}  // namespace test_support
