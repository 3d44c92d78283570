// Resource tables, page callbacks, menu clicks, and the smaller facilities: resources,
// web views, the remaining window queries, the application and the unconfigured updater.
#include "core/facilities/facilities.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/facilities/menu_model.h"
#include "platform/headless.h"

namespace platform::detail::facilities {

// ---- callbacks -------------------------------------------------------------------------

Result<std::optional<Callback>> read_callback(const Invocation& inv, const Json* value, const std::string& key) {
    if (!value || value->is_null()) return std::optional<Callback>{};
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return std::optional<Callback>(Callback{inv.window.id(), value->get<std::uint64_t>()});
    if (value->is_string()) {
        static constexpr std::string_view kChannel = "__CHANNEL__:";
        const std::string& text = value->get_ref<const std::string&>();
        if (text.rfind(kChannel, 0) == 0 && text.size() > kChannel.size() && text.size() <= kChannel.size() + 15 &&
            std::all_of(text.begin() + kChannel.size(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::optional<Callback>(Callback{inv.window.id(), std::stoull(text.substr(kChannel.size()))});
    }
    return make_error(invalid_args_message(
        key, inv.command, fmt::format("invalid type: {}, expected a callback id", describe_json_value(*value))));
}

void deliver(AppCore& core, const Callback& callback, const Json& payload) {
    if (auto record = core.window_record(callback.window_id))
        (void)record->emit_to_page(kCallbackEvent, Json{{"id", callback.id}, {"payload", payload}});
}

// ---- resource tables -------------------------------------------------------------------

std::uint64_t Facilities::add(std::uint64_t window_id, std::shared_ptr<Resource> resource) {
    std::uint64_t rid = next_rid_++;
    tables_[window_id][rid] = std::move(resource);
    return rid;
}

std::uint64_t Facilities::id_of(std::uint64_t window_id, const std::shared_ptr<Resource>& resource) {
    auto& table = tables_[window_id];
    for (const auto& [rid, r] : table)
        if (r == resource) return rid;
    return add(window_id, resource);
}

std::shared_ptr<Resource> Facilities::find(std::uint64_t window_id, std::uint64_t rid) const {
    auto t = tables_.find(window_id);
    if (t == tables_.end()) return nullptr;
    auto r = t->second.find(rid);
    return r == t->second.end() ? nullptr : r->second;
}

std::string Facilities::unknown_resource(std::uint64_t rid) {
    return fmt::format("resource id {} is invalid: it was closed, or it belongs to another web view", rid);
}

bool Facilities::close(std::uint64_t window_id, std::uint64_t rid) {
    auto t = tables_.find(window_id);
    if (t == tables_.end()) return false;
    auto r = t->second.find(rid);
    if (r == t->second.end()) return false;
    // A tray icon lives as long as its resource: closing it removes the icon.
    if (auto tray = std::dynamic_pointer_cast<TrayResource>(r->second)) {
        auto it = trays.find(tray->id);
        bool last = std::none_of(tables_.begin(), tables_.end(), [&](const auto& table) {
            return std::any_of(table.second.begin(), table.second.end(),
                               [&](const auto& e) { return e.second == r->second && &e != &*r; });
        });
        if (last && it != trays.end() && it->second == tray) {
            trays.erase(it);
            (void)core_.backend().set_page_tray(tray->id, std::nullopt);
        }
    }
    t->second.erase(r);
    return true;
}

void Facilities::drop_from(std::uint64_t window_id, std::uint64_t first_rid) {
    auto t = tables_.find(window_id);
    if (t == tables_.end()) return;
    std::vector<std::shared_ptr<Resource>> dropped;
    for (auto it = t->second.lower_bound(first_rid); it != t->second.end();) {
        dropped.push_back(std::move(it->second));
        it = t->second.erase(it);
    }
}

void Facilities::release_page(std::uint64_t window_id) {
    const bool window_lives = core_.has_window(window_id);
    for (auto it = trays.begin(); it != trays.end();) {
        if (it->second->owner_window == window_id) {
            (void)core_.backend().set_page_tray(it->first, std::nullopt);
            it = trays.erase(it);
        } else {
            ++it;
        }
    }
    bool had_menu = window_menus.erase(window_id) > 0;
    const bool had_app_menu = app_menu && app_menu_owner == window_id;
    if (had_app_menu) app_menu.reset();
    app_listeners.erase(window_id);
    auto table = tables_.find(window_id);
    if (table != tables_.end()) {
        std::map<std::uint64_t, std::shared_ptr<Resource>> dropped;
        dropped.swap(table->second);
        tables_.erase(table);
    }
    if (had_app_menu) {
        for (const auto& e : core_.windows())
            if (!window_menus.count(e.id)) refresh_window_menu(e.id);
    } else if (had_menu && window_lives) {
        refresh_window_menu(window_id);
    }
}

std::size_t Facilities::live() const {
    std::size_t n = 0;
    for (const auto& [window, table] : tables_) n += table.size();
    return n;
}

// ---- menus -----------------------------------------------------------------------------

void Facilities::refresh_window_menu(std::uint64_t window_id) {
    auto own = window_menus.find(window_id);
    std::shared_ptr<MenuNode> menu = own != window_menus.end() ? own->second : app_menu;
    std::optional<Menu> shown;
    if (menu) shown = describe_menu(*menu, window_id);
    if (auto native = core_.native_window(window_id)) (void)native->set_menu(shown);
}

Status Facilities::show_tray(const TrayResource& tray) {
    PageTray shown;
    shown.icon = tray.icon;
    if (tray.menu) shown.menu = describe_menu(*tray.menu, tray.owner_window);
    shown.tooltip = tray.tooltip;
    shown.title = tray.title;
    shown.visible = tray.visible;
    return core_.backend().set_page_tray(tray.id, shown);
}

Status Facilities::check_shown_menus() const {
    std::vector<const MenuNode*> roots;
    for (const auto& [window, menu] : window_menus) roots.push_back(menu.get());
    if (app_menu) roots.push_back(app_menu.get());
    for (const auto& [id, tray] : trays)
        if (tray->menu) roots.push_back(tray->menu.get());
    for (const MenuNode* root : roots)
        if (Status s = check_menu_size(*root); !s) return s;
    return ok_status();
}

void Facilities::refresh_menus() {
    for (const auto& e : core_.windows())
        if (window_menus.count(e.id) || app_menu) refresh_window_menu(e.id);
    for (const auto& [id, tray] : trays)
        if (tray->menu) (void)show_tray(*tray);
}

namespace {

void collect(const std::shared_ptr<MenuNode>& node, std::set<MenuNode*>& seen, std::vector<MenuNode*>& out) {
    if (!node || seen.count(node.get())) return;
    for (MenuNode* n : node->subtree())
        if (seen.insert(n).second) out.push_back(n);
}

void run_predefined(AppCore& core, const std::string& what) {
    auto colon = what.rfind(':');
    if (colon == std::string::npos) return;
    auto kind = parse_predefined(what.substr(0, colon));
    std::uint64_t window_id = 0;
    try {
        window_id = std::stoull(what.substr(colon + 1));
    } catch (...) {
        return;
    }
    if (!kind) return;
    Backend& b = core.backend();
    const ShellContext& ctx = core.context();
    auto native = core.native_window(window_id);
    switch (*kind) {
        case Predefined::Minimize:
            if (native) (void)native->minimize();
            break;
        case Predefined::Maximize:
            if (native) (void)native->toggle_maximize();
            break;
        case Predefined::Fullscreen:
            if (native) {
                if (auto info = native->info()) (void)native->set_fullscreen(!info->fullscreen);
            }
            break;
        case Predefined::Hide:
            if (native) (void)native->hide();
            break;
        case Predefined::CloseWindow: core.close_requested(window_id); break;
        case Predefined::Quit: exit_app(core.handle(), 0); break;
        case Predefined::About:
            b.show_message_dialog(MessageDialog{fmt::format("About {}", ctx.product_name),
                                                fmt::format("{} {}", ctx.product_name, ctx.version), MessageKind::Info},
                                  [](bool) {});
            break;
        default: break;
    }
}

}  // namespace

bool Facilities::menu_clicked(const std::string& id) {
    if (id.rfind(kPredefinedPrefix, 0) == 0) {
        run_predefined(core_, id.substr(std::string_view(kPredefinedPrefix).size()));
        return true;
    }
    std::set<MenuNode*> seen;
    std::vector<MenuNode*> nodes;
    for (const auto& [window, table] : tables_)
        for (const auto& [rid, r] : table) collect(std::dynamic_pointer_cast<MenuNode>(r), seen, nodes);
    for (const auto& [window, menu] : window_menus) collect(menu, seen, nodes);
    collect(app_menu, seen, nodes);
    for (const auto& [tid, tray] : trays) collect(tray->menu, seen, nodes);

    std::vector<Callback> handlers;
    for (MenuNode* node : nodes) {
        if (node->id != id || node->is_container()) continue;
        if (node->kind == NodeKind::Check) node->checked = !node->checked;
        if (node->handler) handlers.push_back(*node->handler);
    }
    for (const auto& h : handlers) deliver(core_, h, Json(id));
    return false;
}

// ---- the smaller facilities ----------------------------------------------------------------

namespace {

void answer(const Invocation& inv, const Status& s) {
    if (s)
        inv.reply.resolve(nullptr);
    else
        inv.reply.reject(s.error());
}

Json monitor_json(const MonitorInfo& m) {
    return Json{{"name", m.name.empty() ? Json(nullptr) : Json(m.name)},
                {"position", {{"x", m.x}, {"y", m.y}}},
                {"size", {{"width", m.width}, {"height", m.height}}},
                {"workArea",
                 {{"position", {{"x", m.work_x}, {"y", m.work_y}}},
                  {"size", {{"width", m.work_width}, {"height", m.work_height}}}}},
                {"scaleFactor", m.scale_factor}};
}

bool inside(const MonitorInfo& m, double x, double y) {
    return x >= m.x && y >= m.y && x < static_cast<double>(m.x) + m.width && y < static_cast<double>(m.y) + m.height;
}

// The window a command names by its "label" argument, else the calling one.
Result<WindowEntry> target_window(AppCore& core, const Invocation& inv) {
    auto label = read_optional_command_arg<std::string>(inv, "label");
    if (!label) return std::move(label).take_error();
    auto e = *label ? core.window_by_label(**label) : core.window_by_id(inv.window.id());
    if (!e) return make_error(fmt::format("webview `{}` not found", label->value_or(inv.window.label())));
    return *e;
}

bool window_command(AppCore& core, const std::string& name, Invocation& inv) {
    Backend& b = core.backend();
    if (name == "available_monitors" || name == "primary_monitor" || name == "current_monitor" ||
        name == "monitor_from_point") {
        auto monitors = b.monitors();
        if (!monitors) return inv.reply.reject(monitors.error()), true;
        if (name == "available_monitors") {
            Json out = Json::array();
            for (const auto& m : *monitors) out.push_back(monitor_json(m));
            return inv.reply.resolve(out), true;
        }
        if (name == "primary_monitor") {
            for (const auto& m : *monitors)
                if (m.primary) return inv.reply.resolve(monitor_json(m)), true;
            return inv.reply.resolve(monitors->empty() ? Json(nullptr) : monitor_json(monitors->front())), true;
        }
        double x = 0, y = 0;
        if (name == "monitor_from_point") {
            auto px = read_command_arg<double>(inv, "x");
            if (!px) return inv.reply.reject(px.error()), true;
            auto py = read_command_arg<double>(inv, "y");
            if (!py) return inv.reply.reject(py.error()), true;
            x = *px, y = *py;
        } else {
            auto native = core.native_window(inv.window.id());
            if (!native) return inv.reply.reject(kWindowNotFound), true;
            auto info = native->info();
            if (!info) return inv.reply.reject(info.error()), true;
            x = info->x + info->width / 2.0, y = info->y + info->height / 2.0;
        }
        for (const auto& m : *monitors)
            if (inside(m, x, y)) return inv.reply.resolve(monitor_json(m)), true;
        return inv.reply.resolve(nullptr), true;
    }
    if (name == "cursor_position") {
        auto pos = b.cursor_position();
        if (!pos) return inv.reply.reject(pos.error()), true;
        return inv.reply.resolve(Json{{"x", pos->first}, {"y", pos->second}}), true;
    }
    if (name == "is_always_on_top") {
        auto native = core.native_window(inv.window.id());
        if (!native) return inv.reply.reject(kWindowNotFound), true;
        auto info = native->info();
        if (!info) return inv.reply.reject(info.error()), true;
        return inv.reply.resolve(info->always_on_top), true;
    }
    // Android activities and iOS scenes have no counterpart here: a window has none.
    if (name == "activity_name" || name == "scene_identifier") return inv.reply.resolve(nullptr), true;
    return false;
}

bool webview_command(AppCore& core, const std::string& name, Invocation& inv) {
    if (name == "get_all_webviews") {
        Json out = Json::array();
        for (const auto& e : core.windows()) out.push_back(Json{{"label", e.label}, {"windowLabel", e.label}});
        return inv.reply.resolve(out), true;
    }
    if (name != "webview_position" && name != "webview_size" && name != "internal_toggle_devtools") return false;
    auto target = target_window(core, inv);
    if (!target) return inv.reply.reject(target.error()), true;
    auto native = core.native_window(target->id);
    if (!native) return inv.reply.reject(kWindowNotFound), true;
    if (name == "internal_toggle_devtools") return answer(inv, native->toggle_devtools()), true;
    auto bounds = native->webview_bounds();
    if (!bounds) return inv.reply.reject(bounds.error()), true;
    if (name == "webview_position") return inv.reply.resolve(Json{{"x", bounds->x}, {"y", bounds->y}}), true;
    return inv.reply.resolve(Json{{"width", bounds->width}, {"height", bounds->height}}), true;
}

bool app_command(Facilities& f, const std::string& name, Invocation& inv) {
    if (name == "shell_version") return inv.reply.resolve(kWindowShellVersion), true;
    // Not a packaged bundle that the shell could tell apart (deb, rpm, AppImage): none.
    if (name == "bundle_type") return inv.reply.resolve(nullptr), true;
    if (name == "supports_multiple_windows") return inv.reply.resolve(true), true;
    if (name == "register_listener") {
        auto event = read_command_arg<std::string>(inv, "event");
        if (!event) return inv.reply.reject(event.error()), true;
        auto it = inv.args.find("handler");
        auto handler = read_callback(inv, it == inv.args.end() ? nullptr : &*it, "handler");
        if (!handler) return inv.reply.reject(handler.error()), true;
        if (!*handler)
            return inv.reply.reject(invalid_args_message(
                       "handler", inv.command, fmt::format("command {} missing required key handler", inv.command))),
                   true;
        f.app_listeners[inv.window.id()].push_back(AppListener{*event, **handler});
        return inv.reply.resolve(nullptr), true;
    }
    if (name == "remove_listener") {
        auto event = read_command_arg<std::string>(inv, "event");
        if (!event) return inv.reply.reject(event.error()), true;
        auto channel = read_command_arg<std::uint64_t>(inv, "channelId");
        if (!channel) return inv.reply.reject(channel.error()), true;
        auto& list = f.app_listeners[inv.window.id()];
        auto removed =
            std::erase_if(list, [&](const AppListener& l) { return l.event == *event && l.handler.id == *channel; });
        if (removed == 0)
            return inv.reply.reject(fmt::format("no listener {} of event `{}` is registered", *channel, *event)), true;
        return inv.reply.resolve(nullptr), true;
    }
    return false;
}

}  // namespace

}  // namespace platform::detail::facilities

namespace platform::detail {

namespace {
facilities::Facilities& facilities_of(AppCore& core) { return core.facilities(); }
}  // namespace

bool run_facility_command(AppCore& core, const std::string& area, const std::string& command, Invocation& inv) {
    using namespace facilities;
    Facilities& f = facilities_of(core);
    if (area == "menu") return menu_command(f, command, inv);
    if (area == "image") return image_command(f, command, inv);
    if (area == "tray") return tray_command(f, command, inv);
    if (area == "path") return path_command(core, command, inv);
    if (area == "webview") return webview_command(core, command, inv);
    if (area == "window") return window_command(core, command, inv);
    if (area == "app") return app_command(f, command, inv);
    if (area == "resources" && command == "close") {
        auto rid = read_command_arg<std::uint64_t>(inv, "rid");
        if (!rid) return inv.reply.reject(rid.error()), true;
        if (!f.close(inv.window.id(), *rid)) return inv.reply.reject(Facilities::unknown_resource(*rid)), true;
        return inv.reply.resolve(nullptr), true;
    }
    // The updater is registered only when a public key to verify updates is built in.
    if (area == "updater" &&
        (command == "check" || command == "download" || command == "install" || command == "download_and_install")) {
        inv.reply.reject(std::string(
            "updates are not configured: this desktop shell was built without a public key to verify them"));
        return true;
    }
    return false;
}

}  // namespace platform::detail

namespace platform {

std::size_t live_page_resources(const AppHandle& app) {
    auto core = detail::core_of(app);
    if (!core) return 0;
    auto n = detail::call_on_ui<Result<std::size_t>>(
        core, [core]() -> Result<std::size_t> { return core->facilities().live(); });
    return n ? *n : 0;
}

std::size_t live_menu_objects() { return detail::facilities::MenuNode::live_count.load(); }

}  // namespace platform
