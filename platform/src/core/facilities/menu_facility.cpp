// "plugin:menu|…": menus, submenus and items that pages make and address by resource
// id; their menu bars and popups. A click on an item reaches the item's own handler
// and, like every native menu click, the application's menu handlers.
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/facilities/facilities.h"
#include "core/facilities/menu_model.h"

namespace platform::detail::facilities {

namespace {

using NodePtr = std::shared_ptr<MenuNode>;

// Reports a bad argument `key` of the current command, in the shared format for invalid arguments.
Error bad_arg(const Invocation& inv, const std::string& key, const std::string& why) {
    return make_error(invalid_args_message(key, inv.command, why));
}

// Whether the menus below `roots` keep within kMaxDepth levels, however they were put together.
Status check_depth(const Invocation& inv, const std::string& key, const std::vector<MenuNode*>& roots) {
    // One map of heights is passed to depth_below for every root. Roots that hold no items are
    // skipped.
    std::map<const MenuNode*, int> heights;
    for (const MenuNode* root : roots)
        if (root->is_container() && depth_below(*root, heights) > kMaxDepth) return bad_arg(inv, key, kNestedTooDeeply);
    return ok_status();
}

// A handle is [rid, id]. id_of gives the node's existing rid in the calling window's table, or a
// new rid if that table does not hold it yet.
Json handle_of(Facilities& f, const Invocation& inv, const NodePtr& node) {
    return Json::array({f.id_of(inv.window.id(), node), node->id});
}

// Like handle_of, with the kind's name added as a third element.
Json item_of(Facilities& f, const Invocation& inv, const NodePtr& node) {
    return Json::array({f.id_of(inv.window.id(), node), node->id, kind_name(node->kind)});
}

// The node named by the arguments "rid" and (when given) "kind".
Result<NodePtr> node_arg(Facilities& f, const Invocation& inv) {
    // "rid" is required; "kind" is optional and, when given, must match the node's kind.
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
    // A failure from node_arg passes through as it is; only a node that holds no items is refused
    // here.
    if (node && !(*node)->is_container())
        return make_error(fmt::format("a {} holds no items; only menus and submenus do", kind_name((*node)->kind)));
    return node;
}

// Gives an empty string when the key is missing or not a string.
std::string text_option(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<NodePtr> make_node(Facilities& f, const Invocation& inv, NodeKind kind, const Json& options, const Json* handler,
                          int depth);

// What an About item tells: the metadata it was given (texts; the authors a list of them),
// the application's name and version where it gives none.
void set_about(MenuNode& node, const ShellContext& context, const Json& metadata) {
    // An empty text counts as missing, so {"name": ""} still shows the product name.
    auto text = [&](const char* key, const std::string& fallback) {
        std::string value = text_option(metadata, key);
        return value.empty() ? fallback : value;
    };
    node.about_name = text("name", context.product_name);
    node.about_version = text("version", context.version);
    node.about_comments = text_option(metadata, "comments");
    node.about_copyright = text_option(metadata, "copyright");
    node.about_website = text_option(metadata, "website");
    // Cleared first so the list holds only this metadata's authors; entries that are not strings
    // are skipped.
    node.about_authors.clear();
    if (auto it = metadata.find("authors"); it != metadata.end() && it->is_array())
        for (const auto& author : *it)
            if (author.is_string()) node.about_authors.push_back(author.get<std::string>());
}

// One entry of an "items" list: an existing item as [rid, kind], or the options of a new one.
Result<NodePtr> item_entry(Facilities& f, const Invocation& inv, const Json& entry, int depth) {
    // The array form only names an existing node, which must be in the calling window's table with
    // exactly the kind given.
    if (entry.is_array()) {
        if (entry.size() != 2 || !as_unsigned(entry[0]) || !entry[1].is_string())
            return bad_arg(inv, "items", "an existing item is given as [rid, kind]");
        auto rid = *as_unsigned(entry[0]);
        auto node = f.get<MenuNode>(inv, rid);
        // Returns the lookup's error unchanged.
        if (!node) return node;
        if (entry[1].get<std::string>() != kind_name((*node)->kind))
            return make_error(fmt::format("resource id {} is a {}, not a {}", rid, kind_name((*node)->kind),
                                          entry[1].get<std::string>()));
        return node;
    }
    if (!entry.is_object())
        return bad_arg(inv, "items", fmt::format("invalid type: {}, expected an item", describe_json_value(entry)));
    // The kind is inferred from which keys the options have, tried in this order. For example,
    // {"text": "A", "checked": true, "icon": 1} becomes a Check item, and anything with "item" is
    // a predefined item.
    NodeKind kind = entry.contains("item")      ? NodeKind::Predefined
                    : entry.contains("checked") ? NodeKind::Check
                    : entry.contains("items")   ? NodeKind::Submenu
                    : entry.contains("icon")    ? NodeKind::Icon
                                                : NodeKind::MenuItem;
    auto h = entry.find("handler");
    // Each nested entry is one level deeper, which make_node compares against kMaxDepth.
    return make_node(f, inv, kind, entry, h == entry.end() ? nullptr : &*h, depth + 1);
}

// The items of an "items" argument: one item or a list of them.
Result<std::vector<NodePtr>> item_list(Facilities& f, const Invocation& inv, const Json& items, int depth) {
    std::vector<NodePtr> out;
    if (!items.is_array())
        return bad_arg(inv, "items", fmt::format("invalid type: {}, expected a sequence", describe_json_value(items)));
    // A two-element [number, string] is a single existing item, not a list of two entries. A list
    // entry can never be a bare number, so the two readings never overlap.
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
    // A Menu can only be a root. A child that already contains `container` would close a loop.
    for (const auto& child : children) {
        if (child->kind == NodeKind::Menu) return make_error("a menu cannot be put inside another menu; use a submenu");
        if (child->contains(&container)) return make_error("a submenu cannot be put inside itself");
    }
    return ok_status();
}

Result<NodePtr> make_node(Facilities& f, const Invocation& inv, NodeKind kind, const Json& options, const Json* handler,
                          int depth) {
    // `depth` starts at 0 for "new" and at 0 for each top-level entry of append, prepend and
    // insert; each nested entry adds one.
    if (depth > kMaxDepth) return bad_arg(inv, "options", kNestedTooDeeply);
    if (!options.is_object())
        return bad_arg(inv, "options", fmt::format("invalid type: {}, expected a map", describe_json_value(options)));
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    // A present `null` passes, as if the key were absent.
    auto check_type = [&](const char* key, bool (Json::*is)() const noexcept, const char* what) -> Status {
        auto it = options.find(key);
        if (it != options.end() && !it->is_null() && !((*it).*is)())
            return bad_arg(inv, "options", fmt::format("`{}` must be {}", key, what));
        return ok_status();
    };
    // Every typed option is checked before any is read, so a wrong type fails before any icon is
    // charged or any child is made.
    for (auto [key, is, what] :
         {std::tuple{"id", &Json::is_string, "a string"}, std::tuple{"text", &Json::is_string, "a string"},
          std::tuple{"enabled", &Json::is_boolean, "a boolean"}, std::tuple{"checked", &Json::is_boolean, "a boolean"},
          std::tuple{"accelerator", &Json::is_string, "a string"}}) {
        if (Status s = check_type(key, is, what); !s) return std::move(s).take_error();
    }
    node->id = text_option(options, "id");
    node->text = text_option(options, "text");
    // After the type check, "enabled" is a boolean, null or absent; null and absent both give the
    // default true. "checked" works the same way with false.
    node->enabled = options.value("enabled", Json(true)).is_boolean() ? options.value("enabled", true) : true;
    node->checked = options.value("checked", Json(false)).is_boolean() ? options.value("checked", false) : false;
    // The accelerator must parse, but the node keeps the text as it was given.
    if (auto it = options.find("accelerator"); it != options.end() && it->is_string()) {
        auto parsed = parse_accelerator(it->get<std::string>());
        if (!parsed) return std::move(parsed).take_error();
        node->accelerator = it->get<std::string>();
    }
    // Plain, check and icon items need a text; submenus, predefined items and menus do not.
    if ((kind == NodeKind::MenuItem || kind == NodeKind::Check || kind == NodeKind::Icon) && !options.contains("text"))
        return bad_arg(inv, "options", "missing field `text`");
    // Any kind may carry an icon. It is charged to the page, and the charge goes back if the node
    // is dropped.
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
        if (*p == Predefined::About) {
            // Null metadata counts as none, and the defaults from the application's context are
            // used.
            const Json* metadata = it->is_object() ? &it->begin().value() : nullptr;
            if (metadata && !metadata->is_null() && !metadata->is_object())
                return bad_arg(inv, "options", "the About item's metadata must be a map");
            set_about(*node, f.core().context(), metadata && metadata->is_object() ? *metadata : Json::object());
        }
    }
    if (handler) {
        auto cb = read_callback(inv, handler, "handler");
        if (!cb) return std::move(cb).take_error();
        node->handler = *cb;
    }
    if (auto it = options.find("items"); it != options.end() && !it->is_null()) {
        // Items on a node that cannot hold them are refused rather than ignored.
        if (!node->is_container()) return bad_arg(inv, "options", "only menus and submenus hold items");
        auto children = item_list(f, inv, *it, depth);
        if (!children) return std::move(children).take_error();
        if (Status s = check_children(*node, *children); !s) return std::move(s).take_error();
        node->children = std::move(*children);
        // The size is checked only after the children are in place, since that is what the check
        // measures.
        if (Status s = check_menu_size(*node); !s) return std::move(s).take_error();
    }
    // The node is added to the table last, so its rid is larger than those of the children made
    // for it. On an earlier failure, only the children are left in the table, for the caller's
    // drop_from to remove.
    const std::uint64_t rid = f.add(inv.window.id(), node);
    // An item given no id is named after its rid, for example "menu-item-7".
    if (node->id.empty()) node->id = fmt::format("menu-item-{}", rid);
    return node;
}

// A predefined item with no options; an About item gets the application's name and version.
NodePtr predefined(Facilities& f, const Invocation& inv, Predefined p) {
    auto node = std::make_shared<MenuNode>();
    node->kind = NodeKind::Predefined;
    node->predefined = p;
    if (p == Predefined::About) set_about(*node, f.core().context(), Json::object());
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
    // Compares only the descendants of `node`, level by level, so an id one level down wins over
    // the same id deeper in the tree.
    std::vector<NodePtr> level{node};
    std::set<const MenuNode*> seen;
    while (!level.empty()) {
        std::vector<NodePtr> next;
        for (const auto& n : level) {
            // A node reachable by several paths has its children scanned only once.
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
    // With no "at", the answer is none and the popup opens wherever the backend puts it.
    auto at = read_optional_command_arg<Json>(inv, "at");
    if (!at) return std::move(at).take_error();
    if (!*at) return std::optional<LogicalPosition>{};
    const Json* p = &**at;
    bool physical = false;
    // Only an object with that single key is treated as the wrapper; otherwise the value itself
    // must be {x, y}.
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
        // Falls back to a scale of 1 when the window is gone or reports a non-positive scale. For
        // example, Physical {200, 100} at scale 2 becomes logical {100, 50}.
        double scale = info && info->scale_factor > 0 ? info->scale_factor : 1.0;
        pos.x /= scale, pos.y /= scale;
    }
    return std::optional<LogicalPosition>(pos);
}

// The node named by the arguments "rid" and (when given) "kind"; a container only where a
// command needs one.
struct NodeArg {};
struct ContainerArg {};
// Any menu node is accepted here.
Result<NodePtr> decode_arg(const Invocation& inv, const NodeArg&) { return node_arg(calling_facilities(inv), inv); }
// Here the node must be a menu or a submenu.
Result<NodePtr> decode_arg(const Invocation& inv, const ContainerArg&) {
    return container_arg(calling_facilities(inv), inv);
}

// Inserts the "items" argument at `position` (none: at the end).
Answer add_items(Invocation& inv, const NodePtr& menu, const Json& items_arg, std::optional<std::size_t> position) {
    Facilities& f = calling_facilities(inv);
    const std::uint64_t first = f.next_rid();
    auto refuse = [&](const std::string& why) -> Answer {
        f.drop_from(inv.window.id(), first);
        return make_error(why);
    };
    auto items = item_list(f, inv, items_arg, 0);
    if (!items) return refuse(items.error());
    if (Status s = check_children(*menu, *items); !s) return refuse(s.error());
    auto& children = menu->children;
    // Without a position, the items go at the end; a position equal to the item count also
    // appends.
    std::size_t at = position.value_or(children.size());
    if (at > children.size())
        return refuse(fmt::format("position {} is past the end of the menu ({} items)", at, children.size()));
    // The items are inserted before the checks run, because the checks measure the menus as they
    // would be; a failure undoes the insertion.
    children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
    // The menu and every menu shown with it in it stay within their bounds, and every
    // menu that holds it within the depth of menus, or nothing changes.
    Status fits = check_menu_size(*menu);
    // Each check runs only if the one before it passed: first this menu's size, then every menu
    // shown, then the depth of every reachable menu.
    if (fits) fits = f.check_shown_menus();
    if (fits) fits = check_depth(inv, "items", f.menu_nodes());
    if (!fits) {
        const auto from = children.begin() + static_cast<std::ptrdiff_t>(at);
        // Erases exactly the range just inserted, leaving the menu as it was.
        children.erase(from, from + static_cast<std::ptrdiff_t>(items->size()));
        return refuse(fits.error());
    }
    f.refresh_menus();
    // The answer to a successful change is null.
    return nullptr;
}

// The window a menu command names by its "window" argument, else the calling one.
Result<WindowEntry> menu_window(AppCore& core, const Invocation& inv, const std::optional<std::string>& label) {
    // With no label, the target is the calling window.
    auto target = label ? core.window_by_label(*label) : core.window_by_id(inv.window.id());
    // When the calling window itself is missing, the label in the message is empty.
    if (!target) return make_error(fmt::format("window `{}` not found", label.value_or("")));
    return *target;
}

// A null `label` sets the application menu. A non-null one, even if it holds no value, sets a
// window menu for the named window or the calling one.
Answer set_as_menu_bar(Invocation& inv, const NodePtr& menu, const std::optional<std::string>* label) {
    Facilities& f = calling_facilities(inv);
    if (menu->kind != NodeKind::Menu) return make_error("only a menu (kind Menu) can be a menu bar");
    if (Status fits = check_menu_size(*menu); !fits) return std::move(fits).take_error();
    if (Status deep = check_depth(inv, "rid", {menu.get()}); !deep) return std::move(deep).take_error();
    NodePtr previous;
    if (!label) {
        // The page that set the application menu is recorded along with it.
        previous = std::exchange(f.app_menu, menu);
        f.app_menu_owner = inv.window.id();
        f.refresh_menus();
    } else {
        auto target = menu_window(f.core(), inv, *label);
        if (!target) return std::move(target).take_error();
        // The entry is keyed by the target window's id, which may differ from the calling
        // window's.
        previous = std::exchange(f.window_menus[target->id], menu);
        f.refresh_window_menu(target->id);
    }
    // The replaced menu's handle is given in the calling window's table, where it may get a new
    // rid; with nothing replaced, the answer is null.
    if (!previous) return nullptr;
    return handle_of(f, inv, previous);
}

// The message names the property by the command's name.
Error no_such_property(const Invocation& inv, const MenuNode& node) {
    return make_error(
        fmt::format("a {} has no such property ({})", kind_name(node.kind), parse_command_name(inv.command).name));
}

// A property of an item: read by `get`, changed by `set` (the menus shown are refreshed),
// on the kinds `has` accepts.
template <class Has, class Get>
Command item_query(const char* name, Has has, Get get) {
    // A getter command: `has` must accept the node's kind, or the answer is an error.
    return command(
        name,
        [has, get](Invocation& inv, const NodePtr& node) -> Answer {
            if (!has(node->kind)) return no_such_property(inv, *node);
            return get(*node);
        },
        NodeArg{});
}

template <class Has, class Set, class... Specs>
Command item_setter(const char* name, Has has, Set set, Specs... specs) {
    return command(
        name,
        [has, set](Invocation& inv, const NodePtr& node, auto&&... value) -> Answer {
            if (!has(node->kind)) return no_such_property(inv, *node);
            if (Status s = set(inv, *node, std::move(value)...); !s) return std::move(s).take_error();
            // Only the menus that show this node are refreshed, not every menu.
            calling_facilities(inv).refresh_item(*node);
            return nullptr;
        },
        NodeArg{}, specs...);
}

// A setter that stores the value it is given in the field.
template <class Node, class T>
auto assign(T Node::*field) {
    // Makes a setter that stores the given value in `field`; this kind of setter never fails.
    return [field](Invocation&, Node& node, T value) {
        node.*field = std::move(value);
        return ok_status();
    };
}

// Text and the enabled state apply to every kind except a Menu.
bool not_a_menu(NodeKind k) { return k != NodeKind::Menu; }
bool a_check(NodeKind k) { return k == NodeKind::Check; }
bool takes_accelerator(NodeKind k) { return k == NodeKind::MenuItem || k == NodeKind::Check || k == NodeKind::Icon; }
bool an_icon_item(NodeKind k) { return k == NodeKind::Icon; }

// With no icon given, the icon is removed and its charge is returned at once.
Status set_icon(Invocation& inv, MenuNode& n, std::optional<Json> icon) {
    Facilities& f = calling_facilities(inv);
    if (!icon) {
        n.icon.reset();
        n.icon_charge = ImageCharge{};
        return ok_status();
    }
    auto image = read_image(f, inv, *icon, "icon");
    if (!image) return std::move(image).take_error();
    // The old icon and its charge are kept so they can be restored if the menus would grow past
    // their bounds.
    std::optional<Icon> old_icon = std::exchange(n.icon, std::move(image->icon));
    ImageCharge old_charge = std::exchange(n.icon_charge, std::move(image->charge));
    // With the new icon, the menus shown keep within their bounds, or it is not set.
    if (Status fits = f.check_shown_menus(); !fits) {
        // Moving the old charge back in returns the new icon's bytes to the page.
        n.icon = std::move(old_icon);
        n.icon_charge = std::move(old_charge);
        return fits;
    }
    return ok_status();
}

}  // namespace

CommandArea menu_area() {
    return {
        "menu",
        {
            command(
                "new",
                [](Invocation& inv, const std::string& kind_text, std::optional<Json> options) -> Answer {
                    Facilities& f = calling_facilities(inv);
                    auto kind = parse_kind(kind_text);
                    if (!kind)
                        return make_error(invalid_args_message("kind", inv.command,
                                                               fmt::format("unknown menu kind `{}`", kind_text)));
                    // The handler is read straight from the invocation's arguments, not as a
                    // declared argument.
                    auto h = inv.args.find("handler");
                    // Marks where this command's rids begin, so that a failure can drop every node
                    // it made, nested ones included.
                    const std::uint64_t first = f.next_rid();
                    auto node = make_node(f, inv, *kind, options.value_or(Json::object()),
                                          h == inv.args.end() ? nullptr : &*h, 0);
                    if (!node) {
                        f.drop_from(inv.window.id(), first);
                        return std::move(node).take_error();
                    }
                    return handle_of(f, inv, *node);
                },
                Arg<std::string>{"kind"}, Opt<Json>{"options"}),
            command("create_default",
                    [](Invocation& inv) -> Answer {
                        Facilities& f = calling_facilities(inv);
                        // The whole default menu bar is answered by the handle of its root.
                        return handle_of(f, inv, default_menu(f, inv));
                    }),
            command(
                "append",
                [](Invocation& inv, const NodePtr& menu, const Json& items) {
                    return add_items(inv, menu, items, std::nullopt);
                },
                ContainerArg{}, Arg<Json>{"items"}),
            command(
                "prepend",
                [](Invocation& inv, const NodePtr& menu, const Json& items) { return add_items(inv, menu, items, 0); },
                ContainerArg{}, Arg<Json>{"items"}),
            command(
                "insert",
                [](Invocation& inv, const NodePtr& menu, const Json& items, std::uint64_t position) {
                    // The position is bounds-checked in add_items, which refuses one past the end.
                    return add_items(inv, menu, items, static_cast<std::size_t>(position));
                },
                ContainerArg{}, Arg<Json>{"items"}, Arg<std::uint64_t>{"position"}),
            command(
                "items",
                [](Invocation& inv, const NodePtr& menu) -> Answer {
                    Facilities& f = calling_facilities(inv);
                    Json out = Json::array();
                    // Lists only the direct children, each as [rid, id, kind].
                    for (const auto& child : menu->children) out.push_back(item_of(f, inv, child));
                    return out;
                },
                ContainerArg{}),
            command(
                "get",
                [](Invocation& inv, const NodePtr& menu, const std::string& id) -> Answer {
                    auto found = find_id(menu, id);
                    // An id that is not found is answered with null, not an error.
                    if (!found) return nullptr;
                    return item_of(calling_facilities(inv), inv, found);
                },
                ContainerArg{}, Arg<std::string>{"id"}),
            command(
                "remove",
                [](Invocation& inv, const NodePtr& menu, const Json& item_arg) -> Answer {
                    Facilities& f = calling_facilities(inv);
                    // The item is found by identity with the node its rid names, not by its id or
                    // text.
                    auto item = item_entry(f, inv, item_arg, 0);
                    if (!item) return std::move(item).take_error();
                    auto& children = menu->children;
                    auto it = std::find(children.begin(), children.end(), *item);
                    if (it == children.end()) return make_error("the item is not in this menu");
                    // Only the first occurrence is removed when the same node appears more than
                    // once.
                    children.erase(it);
                    f.refresh_menus();
                    return nullptr;
                },
                ContainerArg{}, Arg<Json>{"item"}),
            command(
                "remove_at",
                [](Invocation& inv, const NodePtr& menu, std::uint64_t position) -> Answer {
                    auto& children = menu->children;
                    // A position past the end is answered with null and changes nothing.
                    if (position >= children.size()) return nullptr;
                    NodePtr removed = children[position];
                    children.erase(children.begin() + static_cast<std::ptrdiff_t>(position));
                    Facilities& f = calling_facilities(inv);
                    f.refresh_menus();
                    // Answers the removed item's handle, so the page can keep using it.
                    return item_of(f, inv, removed);
                },
                ContainerArg{}, Arg<std::uint64_t>{"position"}),
            command(
                "popup",
                [](Invocation& inv, const NodePtr& menu, std::optional<std::string> label) -> Answer {
                    AppCore& core = calling_core(inv);
                    auto target = menu_window(core, inv, label);
                    if (!target) return std::move(target).take_error();
                    // A physical position is converted with the scale of the target window, not
                    // the calling one.
                    auto position = popup_position(core, inv, target->id);
                    if (!position) return std::move(position).take_error();
                    if (Status fits = check_menu_size(*menu); !fits) return std::move(fits).take_error();
                    if (Status deep = check_depth(inv, "rid", {menu.get()}); !deep) return std::move(deep).take_error();
                    auto native = core.native_window(target->id);
                    if (!native) return make_error(kWindowNotFound);
                    // The page names a place in the window; the native popup takes it in the web view.
                    if (*position) {
                        auto bounds = native->webview_bounds();
                        auto info = native->info();
                        const double scale = info && info->scale_factor > 0 ? info->scale_factor : 1.0;
                        if (bounds) (*position)->x -= bounds->x / scale, (*position)->y -= bounds->y / scale;
                    }
                    // The reply is copied into the completion, because the answer is given only
                    // when the native popup reports back.
                    Reply reply = inv.reply;
                    native->show_popup(describe_menu(*menu, target->id), *position,
                                       [reply](Status s) { Answer(s).give(reply); });
                    return Answer::later();
                },
                ContainerArg{}, Opt<std::string>{"window"}),
            command(
                "set_as_app_menu",
                [](Invocation& inv, const NodePtr& menu) { return set_as_menu_bar(inv, menu, nullptr); }, NodeArg{}),
            command(
                "set_as_window_menu",
                [](Invocation& inv, const NodePtr& menu, std::optional<std::string> label) {
                    return set_as_menu_bar(inv, menu, &label);
                },
                NodeArg{}, Opt<std::string>{"window"}),
            // The application menu of macOS: nothing to do on this desktop, but the menu must exist.
            command(
                "set_as_windows_menu_for_nsapp", [](Invocation&, const NodePtr&) -> Answer { return nullptr; },
                NodeArg{}),
            command(
                "set_as_help_menu_for_nsapp", [](Invocation&, const NodePtr&) -> Answer { return nullptr; }, NodeArg{}),
            item_query("text", not_a_menu, [](const MenuNode& n) -> Answer { return display_text(n); }),
            item_setter("set_text", not_a_menu, assign(&MenuNode::text), Arg<std::string>{"text"}),
            item_query("is_enabled", not_a_menu, [](const MenuNode& n) -> Answer { return n.enabled; }),
            item_setter("set_enabled", not_a_menu, assign(&MenuNode::enabled), Arg<bool>{"enabled"}),
            item_query("is_checked", a_check, [](const MenuNode& n) -> Answer { return n.checked; }),
            item_setter("set_checked", a_check, assign(&MenuNode::checked), Arg<bool>{"checked"}),
            item_setter(
                "set_accelerator", takes_accelerator,
                [](Invocation&, MenuNode& n, std::optional<std::string> accelerator) -> Status {
                    // With no accelerator given, the item's accelerator is cleared. A text that
                    // does not parse is refused, and the item keeps its old one.
                    if (accelerator) {
                        auto parsed = parse_accelerator(*accelerator);
                        if (!parsed) return std::move(parsed).take_error();
                    }
                    n.accelerator = std::move(accelerator);
                    return ok_status();
                },
                Opt<std::string>{"accelerator"}),
            item_setter("set_icon", an_icon_item, set_icon, Opt<Json>{"icon"}),
        }};
}

}  // namespace platform::detail::facilities
