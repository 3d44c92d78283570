// The core's own commands: window controls and queries of the calling window, page
// events, and the application's identity. They run on the UI thread.
#include <atomic>

#include <fmt/format.h>

#include "core/app_core.h"
#include "core/facilities/facilities.h"

namespace platform::detail {

namespace {

bool window_command(AppCore& core, const std::string& name, Invocation& inv) {
    const std::uint64_t id = inv.window.id();
    auto record = core.window_record(id);
    if (!record || !record->native) return inv.reply.reject(kWindowNotFound), true;
    BackendWindow& b = *record->native;

    if (name == "close") {
        core.close_requested(id);
        inv.reply.resolve(nullptr);
        return true;
    }
    if (name == "minimize") return inv.reply.answer(b.minimize()), true;
    if (name == "toggle_maximize") return inv.reply.answer(b.toggle_maximize()), true;
    if (name == "start_dragging") return inv.reply.answer(b.start_dragging()), true;
    if (name == "is_enabled" || name == "is_closable" || name == "is_maximizable" || name == "is_minimizable") {
        inv.reply.resolve(true);
        return true;
    }
    if (name == "get_all_windows") {
        Json labels = Json::array();
        for (const auto& e : core.windows()) labels.push_back(e.label);
        inv.reply.resolve(labels);
        return true;
    }

    // Everything else reads the window's state.
    static const char* const kQueries[] = {"internal_toggle_maximize",
                                           "is_maximized",
                                           "is_minimized",
                                           "is_visible",
                                           "is_focused",
                                           "is_decorated",
                                           "is_resizable",
                                           "is_fullscreen",
                                           "inner_size",
                                           "outer_size",
                                           "inner_position",
                                           "outer_position",
                                           "scale_factor",
                                           "theme",
                                           "title"};
    bool known = false;
    for (const char* q : kQueries) known = known || name == q;
    if (!known) return false;

    Result<WindowInfo> r = b.info();
    if (!r) {
        inv.reply.reject(r.error());
        return true;
    }
    const WindowInfo& w = *r;
    if (name == "internal_toggle_maximize") {
        inv.reply.answer(w.resizable ? b.toggle_maximize() : ok_status());
    } else if (name == "is_maximized") {
        inv.reply.resolve(w.maximized);
    } else if (name == "is_minimized") {
        inv.reply.resolve(w.minimized);
    } else if (name == "is_visible") {
        inv.reply.resolve(w.visible);
    } else if (name == "is_focused") {
        inv.reply.resolve(w.focused);
    } else if (name == "is_decorated") {
        inv.reply.resolve(w.decorated);
    } else if (name == "is_resizable") {
        inv.reply.resolve(w.resizable);
    } else if (name == "is_fullscreen") {
        inv.reply.resolve(w.fullscreen);
    } else if (name == "inner_size" || name == "outer_size") {
        inv.reply.resolve(Json{{"width", w.width}, {"height", w.height}});
    } else if (name == "inner_position" || name == "outer_position") {
        inv.reply.resolve(Json{{"x", w.x}, {"y", w.y}});
    } else if (name == "scale_factor") {
        inv.reply.resolve(w.scale_factor);
    } else if (name == "theme") {
        inv.reply.resolve(!w.theme ? Json(nullptr) : Json(*w.theme == Theme::Dark ? "dark" : "light"));
    } else {
        inv.reply.resolve(w.title);
    }
    return true;
}

// The web views whose listeners an "emit_to" target names.
std::vector<WindowEntry> target_windows(AppCore& core, const Json& target) {
    std::vector<WindowEntry> out;
    std::string label;
    if (target.is_string()) {
        label = target.get<std::string>();
    } else if (target.is_object()) {
        std::string kind = target.value("kind", "");
        if (kind == "Any") return core.windows();
        if (kind == "App") return out;
        label = target.value("label", "");
    }
    for (const auto& e : core.windows())
        if (e.label == label) out.push_back(e);
    return out;
}

std::string reserved_event() {
    return fmt::format("the event name `{}` is reserved for the bridge's callbacks", facilities::kCallbackEvent);
}

bool event_command(AppCore& core, const std::string& name, Invocation& inv) {
    static std::atomic<std::uint64_t> next_listener{1};
    if (name == "listen") {
        auto event = read_command_arg<std::string>(inv, "event");
        if (!event) return inv.reply.reject(event.error()), true;
        if (*event == facilities::kCallbackEvent) return inv.reply.reject(reserved_event()), true;
        auto handler = read_optional_command_arg<std::uint64_t>(inv, "handler");
        if (!handler) return inv.reply.reject(handler.error()), true;
        inv.reply.resolve(handler->value_or(next_listener.fetch_add(1)));
        return true;
    }
    if (name == "unlisten") {
        inv.reply.resolve(nullptr);
        return true;
    }
    if (name != "emit" && name != "emit_to") return false;

    std::optional<Json> target;
    if (name == "emit_to") {
        auto t = read_command_arg<Json>(inv, "target");
        if (!t) return inv.reply.reject(t.error()), true;
        target = std::move(*t);
    }
    auto event = read_command_arg<std::string>(inv, "event");
    if (!event) return inv.reply.reject(event.error()), true;
    if (*event == facilities::kCallbackEvent) return inv.reply.reject(reserved_event()), true;
    auto payload = read_optional_command_arg<Json>(inv, "payload");
    if (!payload) return inv.reply.reject(payload.error()), true;
    const Json body = payload->value_or(Json(nullptr));
    if (!target) return inv.reply.answer(core.emit_all(*event, body)), true;

    Status first;
    for (const auto& e : target_windows(core, *target)) {
        auto target_record = core.window_record(e.id);
        Status s = target_record ? target_record->emit_to_page(*event, body) : Status(make_error(kWindowNotFound));
        if (!s && first) first = std::move(s);
    }
    inv.reply.answer(first);
    return true;
}

bool app_command(AppCore& core, const std::string& name, Invocation& inv) {
    const ShellContext& ctx = core.context();
    if (name == "version") return inv.reply.resolve(ctx.version), true;
    if (name == "name") return inv.reply.resolve(ctx.product_name), true;
    if (name == "identifier") return inv.reply.resolve(ctx.identifier), true;
    return false;
}

}  // namespace

bool run_stock_command(AppCore& core, const std::string& area, const std::string& command, Invocation& inv) {
    if (area == "window" && window_command(core, command, inv)) return true;
    if (area == "event") return event_command(core, command, inv);
    if (area == "app" && app_command(core, command, inv)) return true;
    return run_facility_command(core, area, command, inv);
}

}  // namespace platform::detail
