// Resource tables, page callbacks and menu clicks of the facilities.
#include "core/facilities/facilities.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/facilities/menu_model.h"
#include "platform/headless.h"

namespace platform::detail::facilities {

// ---- callbacks -------------------------------------------------------------------------

Result<std::optional<Callback>> read_callback(const Invocation& inv, const Json* value, const std::string& key) {
    // A missing key or a null value means no callback, which is not an error here; decode_arg
    // decides whether one was required.
    if (!value || value->is_null()) return std::optional<Callback>{};
    // A non-negative integer is taken as a callback id of the calling window; a negative one falls
    // through to the type error.
    if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return std::optional<Callback>(Callback{inv.window.id(), value->get<std::uint64_t>()});
    if (value->is_string()) {
        static constexpr std::string_view kChannel = "__CHANNEL__:";
        const std::string& text = value->get_ref<const std::string&>();
        // The channel form takes only 1 to 15 decimal digits after the prefix, so stoull cannot
        // overflow: "__CHANNEL__:42" becomes callback 42, while "__CHANNEL__:" or "__CHANNEL__:4x"
        // is refused.
        if (text.rfind(kChannel, 0) == 0 && text.size() > kChannel.size() && text.size() <= kChannel.size() + 15 &&
            std::all_of(text.begin() + kChannel.size(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::optional<Callback>(Callback{inv.window.id(), std::stoull(text.substr(kChannel.size()))});
    }
    return make_error(invalid_args_message(
        key, inv.command, fmt::format("invalid type: {}, expected a callback id", describe_json_value(*value))));
}

// Arguments that are not a JSON object are read as though the key were absent.
Result<std::optional<Callback>> decode_arg(const Invocation& inv, const HandlerArg& arg) {
    auto it = inv.args.is_object() ? inv.args.find(arg.key) : inv.args.end();
    auto callback = read_callback(inv, it == inv.args.end() ? nullptr : &*it, arg.key);
    if (callback && !*callback && arg.required)
        return make_error(invalid_args_message(
            arg.key, inv.command, fmt::format("command {} missing required key {}", inv.command, arg.key)));
    return callback;
}

// A callback whose window has gone is dropped without notice, and call_back's status is ignored.
void deliver(AppCore& core, const Callback& callback, const Json& payload) {
    if (auto record = core.window_record(callback.window_id)) (void)record->call_back(callback.id, payload);
}

// ---- resource tables -------------------------------------------------------------------

std::uint64_t Facilities::add(std::uint64_t window_id, std::shared_ptr<Resource> resource) {
    // Ids come from one counter shared by all windows, so a rid is not reused, and a rid looked up
    // in another window's table is not found.
    std::uint64_t rid = next_rid_++;
    tables_[window_id][rid] = std::move(resource);
    return rid;
}

// Returns the id this resource already has in the window's table (found by a linear scan), or adds
// it under a new id; the same resource can hold different ids in different windows.
std::uint64_t Facilities::id_of(std::uint64_t window_id, const std::shared_ptr<Resource>& resource) {
    auto& table = tables_[window_id];
    for (const auto& [rid, r] : table)
        if (r == resource) return rid;
    return add(window_id, resource);
}

// Looks only in the given window's table, so a page cannot reach another window's resource by its
// id.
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
        // The icon goes only when no other entry, in any window's table, holds the same resource,
        // and the tray shown under that id is still this one.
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

// Removes every resource of the window with id first_rid or above; they are kept alive in a local
// vector until the loop has finished erasing, and are destroyed only when the function returns.
void Facilities::drop_from(std::uint64_t window_id, std::uint64_t first_rid) {
    auto t = tables_.find(window_id);
    if (t == tables_.end()) return;
    std::vector<std::shared_ptr<Resource>> dropped;
    for (auto it = t->second.lower_bound(first_rid); it != t->second.end();) {
        dropped.push_back(std::move(it->second));
        it = t->second.erase(it);
    }
}

// Undoes everything a page set up in a window: its trays are removed from the backend, its menus,
// listeners and resources forgotten, and the menus that depended on what it set are shown again.
void Facilities::release_page(std::uint64_t window_id) {
    // Read before anything is dropped; when the window is already gone, its own menu is not
    // refreshed.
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
    // The application menu belongs to the page that set it; losing it changes every window without
    // a menu of its own, which are all refreshed below.
    const bool had_app_menu = app_menu && app_menu_owner == window_id;
    if (had_app_menu) app_menu.reset();
    app_listeners.erase(window_id);
    event_listeners.erase(window_id);
    auto table = tables_.find(window_id);
    if (table != tables_.end()) {
        // Swapped out first, so the resources are destroyed after the table has been erased from
        // the map.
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

// Returns copies, so callers may run listeners while the stored lists change.
std::vector<EventListener> Facilities::listeners_of(std::uint64_t window_id, const std::string& event) const {
    std::vector<EventListener> out;
    auto it = event_listeners.find(window_id);
    if (it != event_listeners.end())
        for (const auto& l : it->second)
            if (l.event == event) out.push_back(l);
    return out;
}

// Counts resources over every window's table; live_page_resources reports this.
std::size_t Facilities::live() const {
    std::size_t n = 0;
    for (const auto& [window, table] : tables_) n += table.size();
    return n;
}

// ---- menus -----------------------------------------------------------------------------

void Facilities::refresh_window_menu(std::uint64_t window_id) {
    // A window's own menu wins over the application menu; with neither, nullopt is passed to the
    // native window.
    auto own = window_menus.find(window_id);
    std::shared_ptr<MenuNode> menu = own != window_menus.end() ? own->second : app_menu;
    std::optional<Menu> shown;
    if (menu) shown = describe_menu(*menu, window_id);
    if (auto native = core_.native_window(window_id)) (void)native->set_menu(shown);
}

// Describes the whole tray, its menu described for the owner window, and hands it to the backend
// under the tray's id.
Status Facilities::show_tray(const TrayResource& tray) {
    PageTray shown;
    shown.icon = tray.icon;
    if (tray.menu) shown.menu = describe_menu(*tray.menu, tray.owner_window);
    shown.tooltip = tray.tooltip;
    shown.title = tray.title;
    shown.visible = tray.visible;
    return core_.backend().set_page_tray(tray.id, shown);
}

// Checks the roots of every shown menu (window, application and tray) with check_menu_size and
// returns the first failure.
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

// Redescribes every shown menu; windows with neither a menu of their own nor an application menu
// are left untouched.
void Facilities::refresh_menus() {
    for (const auto& e : core_.windows())
        if (window_menus.count(e.id) || app_menu) refresh_window_menu(e.id);
    for (const auto& [id, tray] : trays)
        if (tray->menu) (void)show_tray(*tray);
}

// Each native menu that shows the node changes that item alone; a backend that cannot is
// given the whole menu again. Menus that do not show it have no item of its key.
void Facilities::refresh_item(const MenuNode& node) {
    // describe_item yields nothing where the node is not in that window's menu, so only menus
    // showing the node are touched.
    for (const auto& e : core_.windows()) {
        if (!window_menus.count(e.id) && !app_menu) continue;
        auto item = describe_item(node, e.id);
        if (!item) continue;
        auto native = core_.native_window(e.id);
        if (native && !native->update_menu_item(*item)) refresh_window_menu(e.id);
    }
    for (const auto& [id, tray] : trays) {
        if (!tray->menu) continue;
        auto item = describe_item(node, tray->owner_window);
        // When the backend cannot update the single item, the whole tray is shown again.
        if (item && !core_.backend().update_page_tray_item(tray->id, *item)) (void)show_tray(*tray);
    }
}

namespace {

// A node already seen is skipped together with its subtree; each node of a new subtree is added
// once.
void collect(const std::shared_ptr<MenuNode>& node, std::set<MenuNode*>& seen, std::vector<MenuNode*>& out) {
    if (!node || seen.count(node.get())) return;
    for (MenuNode* n : node->subtree())
        if (seen.insert(n).second) out.push_back(n);
}

// Trailing spaces are trimmed so an empty version leaves just the name: name "Viewer" with version
// "" gives "Viewer", then each non-empty line and the authors follow, separated by blank lines.
std::string about_text(const MenuNode& node) {
    std::string text = fmt::format("{} {}", node.about_name, node.about_version);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    for (const std::string* line : {&node.about_comments, &node.about_copyright, &node.about_website})
        if (!line->empty()) text += "\n\n" + *line;
    if (!node.about_authors.empty()) {
        text += "\n\nAuthors: ";
        for (std::size_t i = 0; i < node.about_authors.size(); ++i) text += (i ? ", " : "") + node.about_authors[i];
    }
    return text;
}

// Window actions need the native window and do nothing once it is gone; Quit exits with code 0,
// and the About dialog's answer is ignored.
void run_predefined(AppCore& core, const MenuNode& node, std::uint64_t window_id) {
    auto native = core.native_window(window_id);
    switch (node.predefined) {
        case Predefined::Minimize:
            if (native) (void)native->minimize();
            break;
        case Predefined::Maximize:
            if (native) (void)native->toggle_maximize();
            break;
        case Predefined::Fullscreen:
            if (native) {
                // Toggles from the window's current state; without info nothing changes.
                if (auto info = native->info()) (void)native->set_fullscreen(!info->fullscreen);
            }
            break;
        case Predefined::Hide:
            if (native) (void)native->hide();
            break;
        case Predefined::CloseWindow: core.close_requested(window_id); break;
        case Predefined::Quit: exit_app(core.handle(), 0); break;
        case Predefined::About:
            core.backend().show_message_dialog(
                MessageDialog{fmt::format("About {}", node.about_name), about_text(node), MessageKind::Info},
                [](bool) {});
            break;
        default: break;
    }
}

}  // namespace

// Gathers each menu node reachable from resources, window menus, the application menu and trays,
// each once, so clicks can be matched by serial.
std::vector<MenuNode*> Facilities::menu_nodes() const {
    std::set<MenuNode*> seen;
    std::vector<MenuNode*> nodes;
    for (const auto& [window, table] : tables_)
        for (const auto& [rid, r] : table) collect(std::dynamic_pointer_cast<MenuNode>(r), seen, nodes);
    for (const auto& [window, menu] : window_menus) collect(menu, seen, nodes);
    collect(app_menu, seen, nodes);
    for (const auto& [tid, tray] : trays) collect(tray->menu, seen, nodes);
    return nodes;
}

// Returns the id to report to the application's menu handler, or nullopt when the click was
// handled here or matches nothing.
std::optional<std::string> Facilities::menu_clicked(const std::string& clicked) {
    auto key = parse_item_key(clicked);
    if (!key) return clicked;  // a menu the application built
    MenuNode* node = nullptr;
    // When several nodes share the serial, the last one found wins.
    for (MenuNode* n : menu_nodes())
        if (n->serial == key->serial) node = n;
    if (!node || node->is_container()) return std::nullopt;
    // A predefined click runs only if the node really is predefined, on the window named in the
    // key, and is never reported onward.
    if (key->predefined) {
        if (node->kind == NodeKind::Predefined) run_predefined(core_, *node, key->window_id);
        return std::nullopt;
    }
    if (!node->enabled) return std::nullopt;
    // A check item flips before its handler and the application hear of the click.
    if (node->kind == NodeKind::Check) node->checked = !node->checked;
    std::string id = node->id;
    if (node->handler) deliver(core_, *node->handler, Json(id));
    return id;
}

}  // namespace platform::detail::facilities

namespace platform {

// Asks on the UI thread; gives 0 when the application is gone or its loop no longer runs.
std::size_t live_page_resources(const AppHandle& app) {
    auto core = detail::core_of(app);
    if (!core) return 0;
    auto n = detail::call_on_ui<Result<std::size_t>>(
        core, [core]() -> Result<std::size_t> { return core->facilities().live(); });
    return n ? *n : 0;
}

// Counts the menu nodes alive in the process; an atomic read, callable from any thread.
std::size_t live_menu_objects() { return detail::facilities::MenuNode::live_count.load(); }

}  // namespace platform
