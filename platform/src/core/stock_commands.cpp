// The core's own command areas: the calling window's controls and queries, the screens,
// web views, page events, the application's identity and listeners, resource ids, and
// the updater's answer when none is configured. They run on the UI thread.
#include <algorithm>

#include <fmt/format.h>

#include "core/bridge_message.h"
#include "core/facilities/facilities.h"
#include "platform/os.h"

namespace platform::detail::facilities {

namespace {

// ---- window ----------------------------------------------------------------------------

// The window a command acts on: the one its "label" argument names, else the calling one.
// An unknown label is refused, never taken for the calling window.
struct TargetWindow {
    // Zero only in a default-built value; decode_arg fills it from the found window.
    std::uint64_t id = 0;
    // Non-null in every value that decode_arg returns.
    std::shared_ptr<BackendWindow> native;
};
struct WindowLabelArg {};
// Chosen by overload for WindowLabelArg; its result reaches the command as the TargetWindow
// argument.
Result<TargetWindow> decode_arg(const Invocation& inv, const WindowLabelArg&) {
    auto label = read_optional_command_arg<std::string>(inv, "label");
    // A label that is present but not a string fails here with the reader's message; a null label
    // counts as no label.
    if (!label) return std::move(label).take_error();
    AppCore& core = calling_core(inv);
    auto e = *label ? core.window_by_label(**label) : core.window_by_id(inv.window.id());
    // A named window that does not exist gets its own message. When the calling window is missing,
    // the code falls through to the not-found error below.
    if (!e && *label) return make_error(fmt::format("window `{}` not found", **label));
    // A record may exist without a native window; both that case and a missing record end in
    // kWindowNotFound.
    auto native = e ? core.native_window(e->id) : nullptr;
    if (!native) return make_error(kWindowNotFound);
    return TargetWindow{e->id, std::move(native)};
}

// A command of the native window that "label" names (else the calling one).
template <class F, class... Specs>
Command on_window(std::string name, F fn, Specs... specs) {
    // WindowLabelArg comes first among the specs, so the target is the argument right after the
    // invocation, followed by the values of the remaining specs in order.
    return command(
        std::move(name),
        [fn = std::move(fn)](Invocation& inv, const TargetWindow& target, auto&&... args) -> Answer {
            // The handler gets the calling core, the native target, the invocation and the decoded
            // extra arguments.
            return fn(calling_core(inv), *target.native, inv, std::move(args)...);
        },
        WindowLabelArg{}, specs...);
}

// A command that needs no window, though its caller may name one by "label": an unknown
// label is refused all the same.
template <class F, class... Specs>
Command window_area_command(std::string name, F fn, Specs... specs) {
    // The label is still decoded and checked; only its result is dropped.
    return command(
        std::move(name),
        [fn = std::move(fn)](Invocation& inv, const TargetWindow&, auto&&... args) -> Answer {
            return fn(inv, std::move(args)...);
        },
        WindowLabelArg{}, specs...);
}

// A query answered from the calling window's state: by `read`, or one of its fields.
template <class F>
Command window_query(std::string name, F read) {
    // Fetches fresh info from the native window on each call.
    return on_window(std::move(name), [read = std::move(read)](AppCore&, BackendWindow& b, Invocation&) -> Answer {
        Result<WindowInfo> info = b.info();
        if (!info) return std::move(info).take_error();
        // A pointer to a data member answers with that field, so &WindowInfo::maximized yields the
        // bool; any other callable maps the info to an answer.
        if constexpr (std::is_member_object_pointer_v<F>)
            return (*info).*read;
        else
            return read(*info);
    });
}

Json monitor_json(const MonitorInfo& m) {
    // An empty monitor name becomes JSON null; the work area is nested as its own position and
    // size.
    return Json{{"name", m.name.empty() ? Json(nullptr) : Json(m.name)},
                {"position", {{"x", m.x}, {"y", m.y}}},
                {"size", {{"width", m.width}, {"height", m.height}}},
                {"workArea",
                 {{"position", {{"x", m.work_x}, {"y", m.work_y}}},
                  {"size", {{"width", m.work_width}, {"height", m.work_height}}}}},
                {"scaleFactor", m.scale_factor}};
}

// The monitor holding the point, or null.
Answer monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y) {
    // Rectangles are half-open: a monitor at x 0 with width 1920 holds x 0 but not x 1920. Where
    // monitors overlap, the first match wins. The sums are done in double.
    for (const auto& m : monitors)
        if (x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width && y < static_cast<double>(m.y) + m.height)
            return monitor_json(m);
    return nullptr;
}

CommandArea window_area() {
    // What every window here is: enabled, closable, maximizable, minimizable.
    auto always = [](const char* name) {
        return on_window(name, [](AppCore&, BackendWindow&, Invocation&) -> Answer { return true; });
    };
    // Shared by the inner and outer queries, which therefore answer with the same fields of
    // WindowInfo.
    auto size = [](const WindowInfo& w) -> Answer { return Json{{"width", w.width}, {"height", w.height}}; };
    auto position = [](const WindowInfo& w) -> Answer { return Json{{"x", w.x}, {"y", w.y}}; };
    std::vector<Command> provided = {
        command(
            "close",
            [](Invocation& inv, const TargetWindow& target) -> Answer {
                // Hands the close to the core as a request; the command answers null right away.
                calling_core(inv).close_requested(target.id);
                return nullptr;
            },
            WindowLabelArg{}),
        on_window("minimize", [](AppCore&, BackendWindow& b, Invocation&) -> Answer { return b.minimize(); }),
        on_window("toggle_maximize",
                  [](AppCore&, BackendWindow& b, Invocation&) -> Answer { return b.toggle_maximize(); }),
        on_window("start_dragging",
                  [](AppCore&, BackendWindow& b, Invocation&) -> Answer { return b.start_dragging(); }),
        on_window("internal_toggle_maximize",
                  [](AppCore&, BackendWindow& b, Invocation&) -> Answer {
                      Result<WindowInfo> info = b.info();
                      if (!info) return std::move(info).take_error();
                      // Does nothing for a window that is not resizable, and still answers
                      // success.
                      return info->resizable ? b.toggle_maximize() : ok_status();
                  }),
        always("is_enabled"),
        always("is_closable"),
        always("is_maximizable"),
        always("is_minimizable"),
        on_window("get_all_windows",
                  [](AppCore& core, BackendWindow&, Invocation&) -> Answer {
                      Json labels = Json::array();
                      // Lists the label of every window, not only the target's.
                      for (const auto& e : core.windows()) labels.push_back(e.label);
                      return labels;
                  }),
        window_query("is_maximized", &WindowInfo::maximized),
        window_query("is_minimized", &WindowInfo::minimized),
        window_query("is_visible", &WindowInfo::visible),
        window_query("is_focused", &WindowInfo::focused),
        window_query("is_decorated", &WindowInfo::decorated),
        window_query("is_resizable", &WindowInfo::resizable),
        window_query("is_fullscreen", &WindowInfo::fullscreen),
        window_query("is_always_on_top", &WindowInfo::always_on_top),
        window_query("scale_factor", &WindowInfo::scale_factor),
        window_query("title", &WindowInfo::title),
        window_query("theme",
                     [](const WindowInfo& w) -> Answer {
                         if (!w.theme) return nullptr;
                         return *w.theme == Theme::Dark ? "dark" : "light";
                     }),
        window_query("inner_size", size),
        window_query("outer_size", size),
        window_query("inner_position", position),
        window_query("outer_position", position),
        window_area_command("available_monitors",
                            [](Invocation& inv) -> Answer {
                                auto monitors = calling_core(inv).backend().monitors();
                                if (!monitors) return std::move(monitors).take_error();
                                Json out = Json::array();
                                for (const auto& m : *monitors) out.push_back(monitor_json(m));
                                return out;
                            }),
        window_area_command("primary_monitor",
                            [](Invocation& inv) -> Answer {
                                auto monitors = calling_core(inv).backend().monitors();
                                if (!monitors) return std::move(monitors).take_error();
                                // The monitor flagged primary, else the first one listed, else
                                // null when there are none.
                                for (const auto& m : *monitors)
                                    if (m.primary) return monitor_json(m);
                                if (monitors->empty()) return nullptr;
                                return monitor_json(monitors->front());
                            }),
        on_window("current_monitor",
                  [](AppCore& core, BackendWindow& native, Invocation&) -> Answer {
                      auto monitors = core.backend().monitors();
                      if (!monitors) return std::move(monitors).take_error();
                      auto info = native.info();
                      if (!info) return std::move(info).take_error();
                      // The window's centre picks the monitor: x 100 and width 801 give 500.5. The
                      // answer is null when the centre lies on no monitor.
                      return monitor_at(*monitors, info->x + info->width / 2.0, info->y + info->height / 2.0);
                  }),
        window_area_command(
            "monitor_from_point",
            [](Invocation& inv, double x, double y) -> Answer {
                auto monitors = calling_core(inv).backend().monitors();
                if (!monitors) return std::move(monitors).take_error();
                return monitor_at(*monitors, x, y);
            },
            Arg<double>{"x"}, Arg<double>{"y"}),
        window_area_command("cursor_position",
                            [](Invocation& inv) -> Answer {
                                auto pos = calling_core(inv).backend().cursor_position();
                                if (!pos) return std::move(pos).take_error();
                                return Json{{"x", pos->first}, {"y", pos->second}};
                            }),
        // Android activities and iOS scenes have no counterpart here: a window has none.
        window_area_command("activity_name", [](Invocation&) -> Answer { return nullptr; }),
        window_area_command("scene_identifier", [](Invocation&) -> Answer { return nullptr; }),
    };
    // The names in this list are registered without a handler, after the provided commands.
    return with_unprovided(
        "window", std::move(provided),
        "center create destroy hide maximize request_user_attention set_always_on_bottom set_always_on_top "
        "set_background_color set_badge_count set_badge_label set_closable set_content_protected set_cursor_grab "
        "set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
        "set_focusable set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size "
        "set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
        "set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
        "set_title_bar_style set_visible_on_all_workspaces show start_resize_dragging unmaximize unminimize");
}

// ---- webview -----------------------------------------------------------------------------

// The window a command names by its "label" argument, else the calling one.
Result<std::shared_ptr<BackendWindow>> labelled_window(AppCore& core, const Invocation& inv,
                                                       const std::optional<std::string>& label) {
    // Unlike the window area, the error names the webview, using the calling window's label when
    // none was given.
    auto e = label ? core.window_by_label(*label) : core.window_by_id(inv.window.id());
    if (!e) return make_error(fmt::format("webview `{}` not found", label.value_or(inv.window.label())));
    auto native = core.native_window(e->id);
    if (!native) return make_error(kWindowNotFound);
    return native;
}

template <class F>
Command on_webview(std::string name, F fn) {
    // The optional label is the only argument that every webview command takes.
    return command(
        std::move(name),
        [fn = std::move(fn)](Invocation& inv, std::optional<std::string> label) -> Answer {
            auto native = labelled_window(calling_core(inv), inv, label);
            if (!native) return std::move(native).take_error();
            return fn(**native);
        },
        Opt<std::string>{"label"});
}

CommandArea webview_area() {
    std::vector<Command> provided = {
        command("get_all_webviews",
                [](Invocation& inv) -> Answer {
                    Json out = Json::array();
                    for (const auto& e : calling_core(inv).windows())
                        out.push_back(Json{{"label", e.label}, {"windowLabel", e.label}});
                    return out;
                }),
        on_webview("webview_position",
                   [](BackendWindow& native) -> Answer {
                       auto bounds = native.webview_bounds();
                       if (!bounds) return std::move(bounds).take_error();
                       return Json{{"x", bounds->x}, {"y", bounds->y}};
                   }),
        on_webview("webview_size",
                   [](BackendWindow& native) -> Answer {
                       auto bounds = native.webview_bounds();
                       if (!bounds) return std::move(bounds).take_error();
                       return Json{{"width", bounds->width}, {"height", bounds->height}};
                   }),
        on_webview("internal_toggle_devtools",
                   [](BackendWindow& native) -> Answer { return native.toggle_devtools(); }),
    };
    return with_unprovided("webview", std::move(provided),
                           "clear_all_browsing_data create_webview create_webview_window print reparent "
                           "set_webview_auto_resize set_webview_background_color set_webview_focus "
                           "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide "
                           "webview_show");
}

// ---- event -------------------------------------------------------------------------------

// An event name a page may listen to or emit: letters, digits, "-", "/", ":" and "_", and
// not the bridge's own.
struct EventName {
    // The argument key, read as a required string.
    const char* key;
};

Result<std::string> decode_arg(const Invocation& inv, const EventName& arg) {
    auto event = read_command_arg<std::string>(inv, arg.key);
    // A missing or non-string name fails with the reader's message.
    if (!event) return event;
    // "file-drop:done" and "a/b_1" pass; "a.b", "a b" and the empty name fail.
    const bool valid = !event->empty() && std::all_of(event->begin(), event->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
               c == ':' || c == '_';
    });
    if (!valid)
        return make_error(invalid_args_message(
            arg.key, inv.command, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    // Checked after the character rule, so a reserved name made of valid characters gets its own
    // message.
    if (*event == kCallbackEvent)
        return make_error(fmt::format("the event name `{}` is reserved for the bridge's callbacks", kCallbackEvent));
    return event;
}

// A target: a label (text), or {kind, label} with kind Any, AnyLabel, App, Window, Webview
// or WebviewWindow. Every window here is one web view, so the labelled kinds name the same.
struct TargetArg {
    // The key to read. When required, a missing key is an error; the optional form reads null or
    // absence as no target.
    const char* key;
    bool required;
};

Result<EventTarget> decode_arg(const Invocation& inv, const TargetArg& arg) {
    Json t;
    // convert<Json> accepts null, so even a required target given as null is taken below as any
    // target.
    if (arg.required) {
        auto value = read_command_arg<Json>(inv, arg.key);
        if (!value) return std::move(value).take_error();
        t = std::move(*value);
    } else {
        auto value = read_optional_command_arg<Json>(inv, arg.key);
        if (!value) return std::move(value).take_error();
        t = value->value_or(Json(nullptr));
    }
    auto refuse = [&] {
        return make_error(invalid_args_message(
            arg.key, inv.command,
            fmt::format("invalid type: {}, expected a label or {{kind, label}}", describe_json_value(t))));
    };
    // Null means any target.
    if (t.is_null()) return EventTarget{};
    // The text "main" becomes a label target for main.
    if (t.is_string()) return EventTarget{EventTarget::Kind::Label, t.get<std::string>()};
    if (!t.is_object() || !t.contains("kind") || !t["kind"].is_string()) return refuse();
    const std::string kind = t["kind"].get<std::string>();
    if (kind == "Any") return EventTarget{};
    if (kind == "App") return EventTarget{EventTarget::Kind::App, {}};
    // Unknown kinds are refused, such as {"kind": "Tray"}.
    if (kind != "AnyLabel" && kind != "Window" && kind != "Webview" && kind != "WebviewWindow") return refuse();
    if (!t.contains("label") || !t["label"].is_string()) return refuse();
    // {"kind": "Window", "label": "main"} yields the same target as the text "main".
    return EventTarget{EventTarget::Kind::Label, t["label"].get<std::string>()};
}

// A payload the pages' bridges can take: no deeper than a call's arguments may be.
Status check_payload(const Json& payload) {
    // An explicit stack of value and depth pairs replaces recursion, so a deep payload cannot
    // exhaust the call stack; the root starts at depth 1.
    std::vector<std::pair<const Json*, std::size_t>> open{{&payload, 1}};
    while (!open.empty()) {
        auto [value, depth] = open.back();
        open.pop_back();
        // Scalars never fail; only an array or object beyond the limit does. So kMaxArgsDepth
        // levels of containers pass, and one more is refused.
        if (!value->is_structured()) continue;
        if (depth > kMaxArgsDepth) return make_error("IPC arguments are nested too deeply (more than 1000 levels)");
        // Children are visited depth-first. The visiting order does not change the outcome, since
        // any container that is too deep fails the whole payload.
        for (const auto& child : *value) open.emplace_back(&child, depth + 1);
    }
    return ok_status();
}

Answer emit_event_to(Invocation& inv, const EventTarget& to, const std::string& event,
                     const std::optional<Json>& payload) {
    // An absent payload is sent as null.
    const Json body = payload.value_or(Json(nullptr));
    if (Status s = check_payload(body); !s) return std::move(s).take_error();
    AppCore& core = calling_core(inv);
    // Only a label target is checked to exist; any and app targets are sent as they are.
    if (to.kind == EventTarget::Kind::Label && !core.window_by_label(to.label))
        return make_error(fmt::format("no window or web view has the label `{}`", to.label));
    return core.emit_to(to, event, body);
}

CommandArea event_area() {
    return {"event",
            {
                command(
                    "listen",
                    [](Invocation& inv, const std::string& event, const EventTarget& target,
                       std::optional<Callback> handler) -> Answer {
                        Facilities& f = calling_facilities(inv);
                        // Ids count up per facilities object and are returned even when no handler
                        // is stored.
                        const std::uint64_t id = f.next_event_id++;
                        // Without a handler the bridge's own listener hears the page's events.
                        if (handler) f.event_listeners[inv.window.id()].push_back({id, event, target, *handler});
                        return id;
                    },
                    EventName{"event"}, TargetArg{"target", false}, HandlerArg{"handler"}),
                command(
                    "unlisten",
                    [](Invocation& inv, const std::string& event, std::uint64_t id) -> Answer {
                        auto& list = calling_facilities(inv).event_listeners[inv.window.id()];
                        // Removes only the calling window's listeners whose id and event both
                        // match; removing nothing is not an error.
                        std::erase_if(list, [&](const EventListener& l) { return l.id == id && l.event == event; });
                        return nullptr;
                    },
                    EventName{"event"}, Arg<std::uint64_t>{"eventId"}),
                command(
                    "emit",
                    [](Invocation& inv, const std::string& event, const std::optional<Json>& payload) {
                        // emit always sends to any target.
                        return emit_event_to(inv, EventTarget{}, event, payload);
                    },
                    EventName{"event"}, Opt<Json>{"payload"}),
                command("emit_to", emit_event_to, TargetArg{"target", true}, EventName{"event"}, Opt<Json>{"payload"}),
            }};
}

// ---- app ---------------------------------------------------------------------------------

CommandArea app_area() {
    std::vector<Command> provided = {
        command("version", [](Invocation& inv) -> Answer { return calling_core(inv).context().version; }),
        command("name", [](Invocation& inv) -> Answer { return calling_core(inv).context().product_name; }),
        command("identifier", [](Invocation& inv) -> Answer { return calling_core(inv).context().identifier; }),
        command("shell_version", [](Invocation&) -> Answer { return kWindowShellVersion; }),
        // The package the shell runs from, as far as it can be told; null from a build folder.
        command("bundle_type",
                [](Invocation&) -> Answer {
                    // Worked out once per process, on the first call, from the executable path and
                    // the APPIMAGE variable.
                    static const std::optional<std::string> kind =
                        os::bundle_type(os::current_exe(), os::env_var("APPIMAGE"));
                    if (!kind) return nullptr;
                    return *kind;
                }),
        command("supports_multiple_windows", [](Invocation&) -> Answer { return true; }),
        command(
            "register_listener",
            [](Invocation& inv, const std::string& event, std::optional<Callback> handler) -> Answer {
                // Kept per calling window, under the event name.
                calling_core(inv).facilities().app_listeners[inv.window.id()].push_back(AppListener{event, *handler});
                return nullptr;
            },
            Arg<std::string>{"event"}, HandlerArg{"handler", true}),
        command(
            "remove_listener",
            [](Invocation& inv, const std::string& event, std::uint64_t channel) -> Answer {
                auto& list = calling_core(inv).facilities().app_listeners[inv.window.id()];
                // Unlike unlisten, removing nothing is an error that names the channel and the
                // event.
                auto removed = std::erase_if(
                    list, [&](const AppListener& l) { return l.event == event && l.handler.id == channel; });
                if (removed == 0)
                    return make_error(fmt::format("no listener {} of event `{}` is registered", channel, event));
                return nullptr;
            },
            Arg<std::string>{"event"}, Arg<std::uint64_t>{"channelId"}),
    };
    return with_unprovided("app", std::move(provided),
                           "app_hide app_show default_window_icon exit fetch_data_store_identifiers "
                           "remove_data_store set_app_theme set_dock_visibility");
}

// ---- resources ---------------------------------------------------------------------------

CommandArea resources_area() {
    return {"resources",
            {command(
                "close",
                [](Invocation& inv, std::uint64_t rid) -> Answer {
                    // The resource id is looked up among the calling window's resources; an id it
                    // does not hold is refused.
                    if (!calling_core(inv).facilities().close(inv.window.id(), rid))
                        return make_error(Facilities::unknown_resource(rid));
                    return nullptr;
                },
                Arg<std::uint64_t>{"rid"})}};
}

// ---- updater -----------------------------------------------------------------------------

// The updater's commands while no updater is registered (one is only when a public key to
// verify updates is built in): each says so.
CommandArea unconfigured_updater_area() {
    // Every command in this area answers with the same error.
    CommandArea area{"updater", {}};
    for (const char* name : {"check", "download", "install", "download_and_install"})
        area.commands.push_back(command(name, [](Invocation&) -> Answer {
            return make_error(
                "updates are not configured: this desktop shell was built without a public key to verify them");
        }));
    return area;
}

}  // namespace

// Names are split on single spaces, and empty pieces from doubled or leading spaces are skipped,
// so "a  b" adds a and b. Each name becomes a Command with no handler.
CommandArea with_unprovided(std::string area, std::vector<Command> provided, std::string_view unprovided) {
    while (!unprovided.empty()) {
        auto blank = unprovided.find(' ');
        if (blank != 0) provided.push_back(Command{std::string(unprovided.substr(0, blank)), {}});
        // The last name has been taken.
        if (blank == std::string_view::npos) break;
        unprovided.remove_prefix(blank + 1);
    }
    return CommandArea{std::move(area), std::move(provided)};
}

const std::vector<CommandArea>& stock_areas() {
    // Built once, on first use, in the order listed below; later calls return the same vector.
    static const std::vector<CommandArea> areas = [] {
        std::vector<CommandArea> all;
        for (auto make : {window_area, webview_area, event_area, app_area, menu_area, tray_area, image_area, path_area,
                          resources_area, unconfigured_updater_area})
            all.push_back(make());
        return all;
    }();
    return areas;
}

}  // namespace platform::detail::facilities
