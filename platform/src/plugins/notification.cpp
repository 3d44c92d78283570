// Desktop notifications through the freedesktop notification service on the session
// bus. Showing one needs no permission on Linux, so the permission queries all say
// "granted"; what the service cannot do (channels, pending lists, actions) answers an
// error naming the command.
#include <gio/gio.h>

#include <fmt/format.h>

#include "platform/command_table.h"
#include "platform/plugins.h"

namespace platform {

namespace {

// The three texts handed to the Notify call. The title starts as the product name, and the body
// and icon start empty, so each one can be left out by the caller.
struct Note {
    std::string title;
    std::string body;
    std::string icon;
};

// Builds the note from the "options" argument when it is present and not null, and otherwise from
// the whole argument object. A bare string becomes the title: {"options":"Saved"} gives title
// "Saved" with an empty body and icon. For an object, each missing or null member keeps its
// default, and a member of any other type fails with an error that names the member.
Result<Note> read_note(const Invocation& inv, const std::string& app_name) {
    const Json* o = &inv.args;
    if (auto it = inv.args.find("options"); it != inv.args.end() && !it->is_null()) o = &*it;
    Note n{app_name, "", ""};
    if (o->is_string()) {  // a bare text is the title
        n.title = o->get<std::string>();
        return n;
    }
    if (!o->is_object()) return make_error(invalid_args_message("options", inv.command, "expected an object"));
    // Each key is paired with a pointer to the field it fills, so one check serves all three
    // fields.
    for (auto [key, target] : {std::pair{"title", &n.title}, std::pair{"body", &n.body}, std::pair{"icon", &n.icon}}) {
        auto it = o->find(key);
        if (it == o->end() || it->is_null()) continue;
        if (!it->is_string())
            return make_error(invalid_args_message("options", inv.command, fmt::format("`{}` must be a string", key)));
        *target = it->get<std::string>();
    }
    return n;
}

// Makes one blocking Notify call on the session bus. It passes replaces id 0, so each call asks
// for a new notification. It sends no actions, only the desktop-entry hint, and an expiry of -1,
// which leaves the timeout to the service. It waits up to 5000 ms for a "(u)" reply, and a missing
// bus or a failed call becomes an error carrying the GError text.
Status send(const Note& n, const std::string& app_name, const std::string& desktop_entry) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
        std::string msg = fmt::format("no desktop session bus for notifications: {}", err ? err->message : "unknown");
        g_clear_error(&err);
        return make_error(msg);
    }
    // The actions array stays empty, so the notification offers no buttons.
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                    "org.freedesktop.Notifications", "Notify",
                                    g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, n.icon.c_str(),
                                                  n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    // The connection reference is released before the reply is checked, so both the failure path
    // and the success path drop it.
    g_object_unref(bus);
    if (!reply) {
        std::string msg = fmt::format("the notification was not shown: {}", err ? err->message : "unknown");
        g_clear_error(&err);
        return make_error(msg);
    }
    // The notification id in the reply is not kept.
    g_variant_unref(reply);
    return ok_status();
}

// Argument errors are answered at once on the calling thread. Only a valid note reaches the
// worker, which answers later through the copied invocation with the bus call's status.
Answer notify(Invocation& inv) {
    const auto& ctx = app_context(inv.app);
    auto note = read_note(inv, ctx.product_name);
    if (!note) return std::move(note).take_error();
    // The bus call may wait on the service: keep it off the UI thread.
    spawn_async_command(inv.app, [inv, n = std::move(*note), name = ctx.product_name, id = ctx.identifier] {
        inv.reply.answer(send(n, name, id));
    });
    return Answer::later();
}

}  // namespace

Plugin notification_plugin() {
    Plugin p;
    p.name = "notification";
    p.commands = {
        command("is_permission_granted", [](Invocation&) -> Answer { return true; }),
        command("request_permission", [](Invocation&) -> Answer { return "granted"; }),
        command("permission_state", [](Invocation&) -> Answer { return "granted"; }),
        command("check_permissions",
                [](Invocation&) -> Answer {
                    return Json{{"display", "granted"}};
                }),
        command("notify", notify),
        command("show", notify),
    };
    // Each unsupported command gets its own handler that fails with its name, for example
    // "plugin:notification|cancel is not supported on this desktop".
    for (const char* name :
         {"batch", "cancel", "create_channel", "delete_channel", "get_active", "get_pending", "list_channels",
          "register_action_types", "register_listener", "remove_active", "remove_listener"}) {
        p.commands.push_back(command(name, [name](Invocation&) -> Answer {
            return make_error(fmt::format("plugin:notification|{} is not supported on this desktop", name));
        }));
    }
    return p;
}

}  // namespace platform
