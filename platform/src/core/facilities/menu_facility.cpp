// "plugin:menu|…": menus, submenus and items that pages make and address by resource
// id; their menu bars and popups. A click on an item reaches the item's own handler
// and, like every native menu click, the application's menu handlers.
#include <set>

#include <fmt/format.h>

#include "core/facilities/facilities.h"
#include "core/facilities/menu_model.h"

namespace platform::detail::facilities {

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

constexpr int kMaxDepth = 32;  // nested inline submenus

Error bad_arg(const Invocation& inv, const std::string& key, const std::string& why) {
    return make_error(invalid_args_message(key, inv.command, why));
}

Json handle_of(Facilities& f, const Invocation& inv, const NodePtr& node) {
    return Json::array({f.id_of(inv.window.id(), node), node->id});
}

Json item_of(Facilities& f, const Invocation& inv, const NodePtr& node) {
    return Json::array({f.id_of(inv.window.id(), node), node->id, kind_name(node->kind)});
}

// The node named by the arguments "rid" and (when given) "kind".
Result<NodePtr> node_arg(Facilities& f, const Invocation& inv) {
    auto rid = read_command_arg<std::uint64_t>(inv, "rid");
    if (!rid) return std::move(rid).take_error();
    auto node = f.get<MenuNode>(inv, *rid);
    if (!node) return std::move(node).take_error();
    auto kind = read_optional_command_arg<std::string>(inv, "kind");
    if (!kind) return std::move(kind).take_error();
    if (*kind && **kind != kind_name((*node)->kind))
        return make_error(fmt::format("resource id {} is a {}, not a {}", *rid, kind_name((*node)->kind), **kind));
    return *node;
}

Result<NodePtr> container_arg(Facilities& f, const Invocation& inv) {
    auto node = node_arg(f, inv);
    if (node && !(*node)->is_container())
        return make_error(fmt::format("a {} holds no items; only menus and submenus do", kind_name((*node)->kind)));
    return node;
}

std::string text_option(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<NodePtr> make_node(Facilities& f, const Invocation& inv, NodeKind kind, const Json& options, const Json* handler,
                          int depth);

// One entry of an "items" list: an existing item as [rid, kind], or the options of a new one.
Result<NodePtr> item_entry(Facilities& f, const Invocation& inv, const Json& entry, int depth) {
    if (entry.is_array()) {
        if (entry.size() != 2 || !as_unsigned(entry[0]) || !entry[1].is_string())
            return bad_arg(inv, "items", "an existing item is given as [rid, kind]");
        auto rid = *as_unsigned(entry[0]);
        auto node = f.get<MenuNode>(inv, rid);
        if (!node) return node;
        if (entry[1].get<std::string>() != kind_name((*node)->kind))
            return make_error(fmt::format("resource id {} is a {}, not a {}", rid, kind_name((*node)->kind),
                                          entry[1].get<std::string>()));
        return node;
    }
    if (!entry.is_object())
        return bad_arg(inv, "items", fmt::format("invalid type: {}, expected an item", describe_json_value(entry)));
    NodeKind kind = entry.contains("item")      ? NodeKind::Predefined
                    : entry.contains("checked") ? NodeKind::Check
                    : entry.contains("items")   ? NodeKind::Submenu
                    : entry.contains("icon")    ? NodeKind::Icon
                                                : NodeKind::MenuItem;
    auto h = entry.find("handler");
    return make_node(f, inv, kind, entry, h == entry.end() ? nullptr : &*h, depth + 1);
}

// The items of an "items" argument: one item or a list of them.
Result<std::vector<NodePtr>> item_list(Facilities& f, const Invocation& inv, const Json& items, int depth) {
    std::vector<NodePtr> out;
    if (!items.is_array())
        return bad_arg(inv, "items", fmt::format("invalid type: {}, expected a sequence", describe_json_value(items)));
    bool single = items.size() == 2 && items[0].is_number() && items[1].is_string();
    if (single) {
        auto node = item_entry(f, inv, items, depth);
        if (!node) return std::move(node).take_error();
        out.push_back(*node);
        return out;
    }
    for (const auto& entry : items) {
        auto node = item_entry(f, inv, entry, depth);
        if (!node) return std::move(node).take_error();
        out.push_back(*node);
    }
    return out;
}

// Children go into `container` only where they cannot make a loop.
Status check_children(const MenuNode& container, const std::vector<NodePtr>& children) {
    for (const auto& child : children) {
        if (child->kind == NodeKind::Menu) return make_error("a menu cannot be put inside another menu; use a submenu");
        if (child->contains(&container)) return make_error("a submenu cannot be put inside itself");
    }
    return ok_status();
}

Result<NodePtr> make_node(Facilities& f, const Invocation& inv, NodeKind kind, const Json& options, const Json* handler,
                          int depth) {
    if (depth > kMaxDepth) return bad_arg(inv, "options", "submenus are nested too deeply");
    if (!options.is_object())
        return bad_arg(inv, "options", fmt::format("invalid type: {}, expected a map", describe_json_value(options)));
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    auto check_type = [&](const char* key, bool (Json::*is)() const noexcept, const char* what) -> Status {
        auto it = options.find(key);
        if (it != options.end() && !it->is_null() && !((*it).*is)())
            return bad_arg(inv, "options", fmt::format("`{}` must be {}", key, what));
        return ok_status();
    };
    for (auto [key, is, what] :
         {std::tuple{"id", &Json::is_string, "a string"}, std::tuple{"text", &Json::is_string, "a string"},
          std::tuple{"enabled", &Json::is_boolean, "a boolean"}, std::tuple{"checked", &Json::is_boolean, "a boolean"},
          std::tuple{"accelerator", &Json::is_string, "a string"}}) {
        if (Status s = check_type(key, is, what); !s) return std::move(s).take_error();
    }
    node->id = text_option(options, "id");
    node->text = text_option(options, "text");
    node->enabled = options.value("enabled", Json(true)).is_boolean() ? options.value("enabled", true) : true;
    node->checked = options.value("checked", Json(false)).is_boolean() ? options.value("checked", false) : false;
    if (auto it = options.find("accelerator"); it != options.end() && it->is_string()) {
        auto parsed = parse_accelerator(it->get<std::string>());
        if (!parsed) return std::move(parsed).take_error();
        node->accelerator = it->get<std::string>();
    }
    if ((kind == NodeKind::MenuItem || kind == NodeKind::Check || kind == NodeKind::Icon) && !options.contains("text"))
        return bad_arg(inv, "options", "missing field `text`");
    if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
        auto icon = read_image(f, inv, *it, "icon");
        if (!icon) return std::move(icon).take_error();
        node->icon = std::move(icon->icon);
        node->icon_charge = std::move(icon->charge);
    }
    if (kind == NodeKind::Predefined) {
        auto it = options.find("item");
        if (it == options.end()) return bad_arg(inv, "options", "missing field `item`");
        std::optional<Predefined> p;
        if (it->is_string()) {
            p = parse_predefined(it->get<std::string>());
        } else if (it->is_object() && it->size() == 1 && it->begin().key() == "About") {
            p = Predefined::About;
        }
        if (!p) return bad_arg(inv, "options", fmt::format("unknown predefined item {}", describe_json_value(*it)));
        node->predefined = *p;
        if (*p == Predefined::About) node->about_name = f.core().context().product_name;
    }
    if (handler) {
        auto cb = read_callback(inv, handler, "handler");
        if (!cb) return std::move(cb).take_error();
        node->handler = *cb;
    }
    if (auto it = options.find("items"); it != options.end() && !it->is_null()) {
        if (!node->is_container()) return bad_arg(inv, "options", "only menus and submenus hold items");
        auto children = item_list(f, inv, *it, depth);
        if (!children) return std::move(children).take_error();
        if (Status s = check_children(*node, *children); !s) return std::move(s).take_error();
        node->children = std::move(*children);
        if (Status s = check_menu_size(*node); !s) return std::move(s).take_error();
    }
    const std::uint64_t rid = f.add(inv.window.id(), node);
    if (node->id.empty()) node->id = fmt::format("menu-item-{}", rid);
    return node;
}

NodePtr predefined(Facilities& f, const Invocation& inv, Predefined p) {
    auto node = std::make_shared<MenuNode>();
    node->kind = NodeKind::Predefined;
    node->predefined = p;
    if (p == Predefined::About) node->about_name = f.core().context().product_name;
    node->id = fmt::format("menu-item-{}", f.add(inv.window.id(), node));
    return node;
}

NodePtr submenu(Facilities& f, const Invocation& inv, const char* text, std::vector<NodePtr> children) {
    auto node = std::make_shared<MenuNode>();
    node->kind = NodeKind::Submenu;
    node->text = text;
    node->children = std::move(children);
    node->id = fmt::format("menu-item-{}", f.add(inv.window.id(), node));
    return node;
}

// The usual menu bar: File, Edit, View, Window and Help with the predefined items.
NodePtr default_menu(Facilities& f, const Invocation& inv) {
    auto p = [&](Predefined kind) { return predefined(f, inv, kind); };
    auto menu = std::make_shared<MenuNode>();
    menu->kind = NodeKind::Menu;
    menu->children = {
        submenu(f, inv, "File", {p(Predefined::CloseWindow), p(Predefined::Quit)}),
        submenu(f, inv, "Edit",
                {p(Predefined::Undo), p(Predefined::Redo), p(Predefined::Separator), p(Predefined::Cut),
                 p(Predefined::Copy), p(Predefined::Paste), p(Predefined::Separator), p(Predefined::SelectAll)}),
        submenu(f, inv, "View", {p(Predefined::Fullscreen)}),
        submenu(
            f, inv, "Window",
            {p(Predefined::Minimize), p(Predefined::Maximize), p(Predefined::Separator), p(Predefined::CloseWindow)}),
        submenu(f, inv, "Help", {p(Predefined::About)}),
    };
    menu->id = fmt::format("menu-item-{}", f.add(inv.window.id(), menu));
    return menu;
}

// The first item with this id below `node`, breadth first.
NodePtr find_id(const NodePtr& node, const std::string& id) {
    std::vector<NodePtr> level{node};
    std::set<const MenuNode*> seen;
    while (!level.empty()) {
        std::vector<NodePtr> next;
        for (const auto& n : level) {
            if (!seen.insert(n.get()).second) continue;
            for (const auto& child : n->children) {
                if (child->id == id) return child;
                next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return nullptr;
}

// Where a popup opens: {"Logical": {x, y}}, {"Physical": {x, y}} or {x, y}; physical
// pixels are turned into logical ones with the window's scale factor.
Result<std::optional<LogicalPosition>> popup_position(AppCore& core, const Invocation& inv, std::uint64_t window_id) {
    auto at = read_optional_command_arg<Json>(inv, "at");
    if (!at) return std::move(at).take_error();
    if (!*at) return std::optional<LogicalPosition>{};
    const Json* p = &**at;
    bool physical = false;
    if (p->is_object() && p->size() == 1 && (p->contains("Logical") || p->contains("Physical"))) {
        physical = p->contains("Physical");
        p = &p->begin().value();
    }
    if (!p->is_object() || !p->contains("x") || !p->contains("y") || !(*p)["x"].is_number() || !(*p)["y"].is_number())
        return bad_arg(inv, "at", "expected a position {x, y}");
    LogicalPosition pos{(*p)["x"].get<double>(), (*p)["y"].get<double>()};
    if (physical) {
        auto native = core.native_window(window_id);
        auto info = native ? native->info() : Result<WindowInfo>(make_error(kWindowNotFound));
        double scale = info && info->scale_factor > 0 ? info->scale_factor : 1.0;
        pos.x /= scale, pos.y /= scale;
    }
    return std::optional<LogicalPosition>(pos);
}

// Inserts the "items" argument at `position` (none: at the end).
void add_items(Facilities& f, Invocation& inv, std::optional<std::size_t> position) {
    auto menu = container_arg(f, inv);
    if (!menu) return inv.reply.reject(menu.error());
    auto items_arg = read_command_arg<Json>(inv, "items");
    if (!items_arg) return inv.reply.reject(items_arg.error());
    const std::uint64_t first = f.next_rid();
    auto refuse = [&](const std::string& why) {
        f.drop_from(inv.window.id(), first);
        inv.reply.reject(why);
    };
    auto items = item_list(f, inv, *items_arg, 0);
    if (!items) return refuse(items.error());
    if (Status s = check_children(**menu, *items); !s) return refuse(s.error());
    auto& children = (*menu)->children;
    std::size_t at = position.value_or(children.size());
    if (at > children.size())
        return refuse(fmt::format("position {} is past the end of the menu ({} items)", at, children.size()));
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    // The menu and every menu shown with it in it stay within their bounds, or nothing changes.
    Status fits = check_menu_size(**menu);
    if (fits) fits = f.check_shown_menus();
    if (!fits) {
        const auto from = children.begin() + static_cast<std::ptrdiff_t>(at);
        children.erase(from, from + static_cast<std::ptrdiff_t>(items->size()));
        return refuse(fits.error());
    }
    f.refresh_menus();
    inv.reply.resolve(nullptr);
}

}  // namespace

bool menu_command(Facilities& f, const std::string& name, Invocation& inv) {
    AppCore& core = f.core();
    if (name == "new") {
        auto kind_text = read_command_arg<std::string>(inv, "kind");
        if (!kind_text) return inv.reply.reject(kind_text.error()), true;
        auto kind = parse_kind(*kind_text);
        if (!kind)
            return inv.reply.reject(
                       invalid_args_message("kind", inv.command, fmt::format("unknown menu kind `{}`", *kind_text))),
                   true;
        auto options = read_optional_command_arg<Json>(inv, "options");
        if (!options) return inv.reply.reject(options.error()), true;
        auto h = inv.args.find("handler");
        const std::uint64_t first = f.next_rid();
        auto node = make_node(f, inv, *kind, options->value_or(Json::object()), h == inv.args.end() ? nullptr : &*h, 0);
        if (!node) {
            f.drop_from(inv.window.id(), first);
            return inv.reply.reject(node.error()), true;
        }
        return inv.reply.resolve(handle_of(f, inv, *node)), true;
    }
    if (name == "create_default") return inv.reply.resolve(handle_of(f, inv, default_menu(f, inv))), true;
    if (name == "append") return add_items(f, inv, std::nullopt), true;
    if (name == "prepend") return add_items(f, inv, 0), true;
    if (name == "insert") {
        auto position = read_command_arg<std::uint64_t>(inv, "position");
        if (!position) return inv.reply.reject(position.error()), true;
        return add_items(f, inv, static_cast<std::size_t>(*position)), true;
    }
    if (name == "remove" || name == "remove_at" || name == "items" || name == "get") {
        auto menu = container_arg(f, inv);
        if (!menu) return inv.reply.reject(menu.error()), true;
        auto& children = (*menu)->children;
        if (name == "items") {
            Json out = Json::array();
            for (const auto& child : children) out.push_back(item_of(f, inv, child));
            return inv.reply.resolve(out), true;
        }
        if (name == "get") {
            auto id = read_command_arg<std::string>(inv, "id");
            if (!id) return inv.reply.reject(id.error()), true;
            auto found = find_id(*menu, *id);
            return inv.reply.resolve(found ? item_of(f, inv, found) : Json(nullptr)), true;
        }
        if (name == "remove") {
            auto item_arg = read_command_arg<Json>(inv, "item");
            if (!item_arg) return inv.reply.reject(item_arg.error()), true;
            auto item = item_entry(f, inv, *item_arg, 0);
            if (!item) return inv.reply.reject(item.error()), true;
            auto it = std::find(children.begin(), children.end(), *item);
            if (it == children.end()) return inv.reply.reject(std::string("the item is not in this menu")), true;
            children.erase(it);
            f.refresh_menus();
            return inv.reply.resolve(nullptr), true;
        }
        auto position = read_command_arg<std::uint64_t>(inv, "position");
        if (!position) return inv.reply.reject(position.error()), true;
        if (*position >= children.size()) return inv.reply.resolve(nullptr), true;
        NodePtr removed = children[*position];
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(*position));
        f.refresh_menus();
        return inv.reply.resolve(item_of(f, inv, removed)), true;
    }
    if (name == "popup") {
        auto menu = container_arg(f, inv);
        if (!menu) return inv.reply.reject(menu.error()), true;
        auto label = read_optional_command_arg<std::string>(inv, "window");
        if (!label) return inv.reply.reject(label.error()), true;
        auto target = *label ? core.window_by_label(**label) : core.window_by_id(inv.window.id());
        if (!target) return inv.reply.reject(fmt::format("window `{}` not found", label->value_or(""))), true;
        auto position = popup_position(core, inv, target->id);
        if (!position) return inv.reply.reject(position.error()), true;
        if (Status fits = check_menu_size(**menu); !fits) return inv.reply.reject(fits.error()), true;
        auto native = core.native_window(target->id);
        if (!native) return inv.reply.reject(kWindowNotFound), true;
        Reply reply = inv.reply;
        native->show_popup(describe_menu(**menu, target->id), *position, [reply](Status s) {
            if (s)
                reply.resolve(nullptr);
            else
                reply.reject(s.error());
        });
        return true;
    }
    if (name == "set_as_window_menu" || name == "set_as_app_menu") {
        auto menu = node_arg(f, inv);
        if (!menu) return inv.reply.reject(menu.error()), true;
        if ((*menu)->kind != NodeKind::Menu)
            return inv.reply.reject(std::string("only a menu (kind Menu) can be a menu bar")), true;
        if (Status fits = check_menu_size(**menu); !fits) return inv.reply.reject(fits.error()), true;
        NodePtr previous;
        if (name == "set_as_app_menu") {
            previous = std::exchange(f.app_menu, *menu);
            f.app_menu_owner = inv.window.id();
            f.refresh_menus();
        } else {
            auto label = read_optional_command_arg<std::string>(inv, "window");
            if (!label) return inv.reply.reject(label.error()), true;
            auto target = *label ? core.window_by_label(**label) : core.window_by_id(inv.window.id());
            if (!target) return inv.reply.reject(fmt::format("window `{}` not found", label->value_or(""))), true;
            auto& slot = f.window_menus[target->id];
            previous = std::exchange(slot, *menu);
            f.refresh_window_menu(target->id);
        }
        return inv.reply.resolve(previous ? handle_of(f, inv, previous) : Json(nullptr)), true;
    }
    // The application menu of macOS: nothing to do on this desktop, but the menu must exist.
    if (name == "set_as_windows_menu_for_nsapp" || name == "set_as_help_menu_for_nsapp") {
        auto menu = node_arg(f, inv);
        if (!menu) return inv.reply.reject(menu.error()), true;
        return inv.reply.resolve(nullptr), true;
    }

    static const char* const kItemCommands[] = {"text",       "set_text",    "is_enabled",      "set_enabled",
                                                "is_checked", "set_checked", "set_accelerator", "set_icon"};
    if (std::find(std::begin(kItemCommands), std::end(kItemCommands), name) == std::end(kItemCommands)) return false;
    auto node = node_arg(f, inv);
    if (!node) return inv.reply.reject(node.error()), true;
    MenuNode& n = **node;
    auto refuse_kind = [&] {
        inv.reply.reject(fmt::format("a {} has no such property ({})", kind_name(n.kind), name));
        return true;
    };
    if (name == "text" || name == "set_text") {
        if (n.kind == NodeKind::Menu) return refuse_kind();
        if (name == "text") return inv.reply.resolve(display_text(n)), true;
        auto text = read_command_arg<std::string>(inv, "text");
        if (!text) return inv.reply.reject(text.error()), true;
        n.text = *text;
    } else if (name == "is_enabled" || name == "set_enabled") {
        if (n.kind == NodeKind::Menu) return refuse_kind();
        if (name == "is_enabled") return inv.reply.resolve(n.enabled), true;
        auto enabled = read_command_arg<bool>(inv, "enabled");
        if (!enabled) return inv.reply.reject(enabled.error()), true;
        n.enabled = *enabled;
    } else if (name == "is_checked" || name == "set_checked") {
        if (n.kind != NodeKind::Check) return refuse_kind();
        if (name == "is_checked") return inv.reply.resolve(n.checked), true;
        auto checked = read_command_arg<bool>(inv, "checked");
        if (!checked) return inv.reply.reject(checked.error()), true;
        n.checked = *checked;
    } else if (name == "set_accelerator") {
        if (n.kind != NodeKind::MenuItem && n.kind != NodeKind::Check && n.kind != NodeKind::Icon) return refuse_kind();
        auto accelerator = read_optional_command_arg<std::string>(inv, "accelerator");
        if (!accelerator) return inv.reply.reject(accelerator.error()), true;
        if (*accelerator) {
            auto parsed = parse_accelerator(**accelerator);
            if (!parsed) return inv.reply.reject(parsed.error()), true;
        }
        n.accelerator = *accelerator;
    } else {  // set_icon
        if (n.kind != NodeKind::Icon) return refuse_kind();
        auto icon = read_optional_command_arg<Json>(inv, "icon");
        if (!icon) return inv.reply.reject(icon.error()), true;
        if (*icon) {
            auto image = read_image(f, inv, **icon, "icon");
            if (!image) return inv.reply.reject(image.error()), true;
            std::optional<Icon> old_icon = std::exchange(n.icon, std::move(image->icon));
            ImageCharge old_charge = std::exchange(n.icon_charge, std::move(image->charge));
            // With the new icon, the menus shown keep within their bounds, or it is not set.
            if (Status fits = f.check_shown_menus(); !fits) {
                n.icon = std::move(old_icon);
                n.icon_charge = std::move(old_charge);
                return inv.reply.reject(fits.error()), true;
            }
        } else {
            n.icon.reset();
            n.icon_charge = ImageCharge{};
        }
    }
    f.refresh_menus();
    inv.reply.resolve(nullptr);
    return true;
}

}  // namespace platform::detail::facilities
