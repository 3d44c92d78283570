// "plugin:tray|…": notification-area icons that pages make, with icon, menu, tooltip,
// title and visibility. The application's own tray icon is not one of them.
#include <fmt/format.h>

#include "core/facilities/facilities.h"
#include "core/facilities/menu_model.h"

namespace platform::detail::facilities {

namespace {

// Null means no menu and gives an empty pointer, which the callers store as is. The kind text is
// required but not compared. Size and depth are checked at every attach, because a shared menu may
// have grown since it was last given.
Result<std::shared_ptr<MenuNode>> menu_value(Facilities& f, const Invocation& inv, const Json& value) {
    if (value.is_null()) return std::shared_ptr<MenuNode>{};
    if (!value.is_array() || value.size() != 2 || !as_unsigned(value[0]) || !value[1].is_string())
        return make_error(invalid_args_message("menu", inv.command, "a menu is given as [rid, kind]"));
    auto node = f.get<MenuNode>(inv, *as_unsigned(value[0]));
    if (!node) return node;
    if (!(*node)->is_container()) return make_error("a tray icon's menu must be a menu or a submenu");
    if (Status fits = check_menu_size(**node); !fits) return std::move(fits).take_error();
    if (!within_depth(**node)) return make_error(invalid_args_message("menu", inv.command, kNestedTooDeeply));
    return node;
}

// The handle pairs the tray's rid in the calling window's table with its id, the same shape
// new_tray returns.
Json handle_of(Facilities& f, const Invocation& inv, const std::shared_ptr<TrayResource>& tray) {
    return Json::array({f.id_of(inv.window.id(), tray), tray->id});
}

// remove_by_id erases only the id entry, so an old rid still finds the resource; this check turns
// such handles into an error naming the id.
Result<std::shared_ptr<TrayResource>> tray_arg(Facilities& f, const Invocation& inv) {
    auto rid = read_command_arg<std::uint64_t>(inv, "rid");
    if (!rid) return std::move(rid).take_error();
    auto tray = f.get<TrayResource>(inv, *rid);
    if (tray && !f.trays.count((*tray)->id))
        return make_error(fmt::format("the tray icon `{}` was removed", (*tray)->id));
    return tray;
}

// A missing key, null or a non-string all give the empty text.
std::string optional_text(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only types are checked here, and null counts as absent. "icon" and "menu" are validated where
// they are read.
Status check_options(const Invocation& inv, const Json& o) {
    for (const char* key : {"id", "tooltip", "title", "tempDirPath"}) {
        auto it = o.find(key);
        if (it != o.end() && !it->is_null() && !it->is_string())
            return make_error(invalid_args_message("options", inv.command, fmt::format("`{}` must be a string", key)));
    }
    for (const char* key : {"iconAsTemplate", "menuOnLeftClick", "showMenuOnLeftClick"}) {
        auto it = o.find(key);
        if (it != o.end() && !it->is_null() && !it->is_boolean())
            return make_error(invalid_args_message("options", inv.command, fmt::format("`{}` must be a boolean", key)));
    }
    return ok_status();
}

// The tray icon named by the argument "rid".
struct TrayArg {};
Result<std::shared_ptr<TrayResource>> decode_arg(const Invocation& inv, const TrayArg&) {
    return tray_arg(calling_facilities(inv), inv);
}

Answer new_tray(Invocation& inv, std::optional<Json> options, std::optional<Callback> handler) {
    Facilities& f = calling_facilities(inv);
    Json o = options.value_or(Json::object());
    if (!o.is_object())
        return make_error(invalid_args_message(
            "options", inv.command, fmt::format("invalid type: {}, expected a map", describe_json_value(o))));
    if (Status s = check_options(inv, o); !s) return std::move(s).take_error();
    auto tray = std::make_shared<TrayResource>();
    tray->owner_window = inv.window.id();
    tray->tooltip = optional_text(o, "tooltip");
    tray->title = optional_text(o, "title");
    // The is_boolean test comes first because value() on a stored null would throw when converting
    // to bool; null and any non-boolean give false.
    tray->icon_as_template = o.value("iconAsTemplate", Json(false)).is_boolean() && o.value("iconAsTemplate", false);
    // Both spellings are accepted; when both are given, showMenuOnLeftClick is read last and wins.
    for (const char* key : {"menuOnLeftClick", "showMenuOnLeftClick"})
        if (auto it = o.find(key); it != o.end() && it->is_boolean()) tray->show_menu_on_left_click = it->get<bool>();
    if (auto it = o.find("tempDirPath"); it != o.end() && it->is_string()) tray->temp_dir = it->get<std::string>();
    if (auto it = o.find("icon"); it != o.end() && !it->is_null()) {
        auto icon = read_image(f, inv, *it, "icon");
        if (!icon) return std::move(icon).take_error();
        tray->icon = std::move(icon->icon);
        tray->icon_charge = std::move(icon->charge);
    }
    // A "menu" key holding null passes through menu_value as an empty pointer, so the tray has no
    // menu.
    if (auto it = o.find("menu"); it != o.end()) {
        auto menu = menu_value(f, inv, *it);
        if (!menu) return std::move(menu).take_error();
        tray->menu = *menu;
    }
    tray->handler = handler;
    std::string id = optional_text(o, "id");
    if (!id.empty() && f.trays.count(id)) return make_error(fmt::format("a tray icon with id `{}` already exists", id));
    // The default id needs the rid, so it is set after add: rid 7 gives "tray-7".
    const std::uint64_t rid = f.add(inv.window.id(), tray);
    tray->id = id.empty() ? fmt::format("tray-{}", rid) : id;
    if (Status s = f.show_tray(*tray); !s) {
        // Closing the rid unregisters the resource again, so a tray that could not be shown leaves
        // no handle behind.
        f.close(inv.window.id(), rid);
        return std::move(s).take_error();
    }
    f.trays[tray->id] = tray;
    return Json::array({rid, tray->id});
}

// A change of a tray icon; the icon is shown again with it.
template <class Set, class... Specs>
Command tray_setter(const char* name, Set set, Specs... specs) {
    // Each setter stores its change first, then shows the whole icon again so the native one
    // matches every field. If showing fails, the stored change stays.
    return command(
        name,
        [set](Invocation& inv, const std::shared_ptr<TrayResource>& tray, auto&&... value) -> Answer {
            if (Status s = set(inv, *tray, std::move(value)...); !s) return std::move(s).take_error();
            return calling_facilities(inv).show_tray(*tray);
        },
        TrayArg{}, specs...);
}

// A setter that stores the value it is given in the field.
template <class T>
auto assign(T TrayResource::*field) {
    return [field](Invocation&, TrayResource& tray, T value) {
        tray.*field = std::move(value);
        return ok_status();
    };
}

// A setter of a text that none (null) empties.
auto assign_text(std::string TrayResource::*field) {
    return [field](Invocation&, TrayResource& tray, std::optional<std::string> text) {
        tray.*field = text.value_or("");
        return ok_status();
    };
}

// No icon clears both the image and its charge. A failed read returns before either field is
// touched, so the old icon stays.
Status set_icon(Invocation& inv, TrayResource& t, std::optional<Json> icon) {
    if (!icon) {
        t.icon.reset();
        t.icon_charge = ImageCharge{};
        return ok_status();
    }
    auto image = read_image(calling_facilities(inv), inv, *icon, "icon");
    if (!image) return std::move(image).take_error();
    t.icon = std::move(image->icon);
    t.icon_charge = std::move(image->charge);
    return ok_status();
}

}  // namespace

CommandArea tray_area() {
    return {"tray",
            {
                command("new", new_tray, Opt<Json>{"options"}, HandlerArg{"handler"}),
                command(
                    "get_by_id",
                    [](Invocation& inv, const std::string& id) -> Answer {
                        Facilities& f = calling_facilities(inv);
                        auto it = f.trays.find(id);
                        // An unknown id answers null rather than an error; remove_by_id, by
                        // contrast, fails on one.
                        if (it == f.trays.end()) return nullptr;
                        return handle_of(f, inv, it->second);
                    },
                    Arg<std::string>{"id"}),
                command(
                    "remove_by_id",
                    [](Invocation& inv, const std::string& id) -> Answer {
                        Facilities& f = calling_facilities(inv);
                        auto it = f.trays.find(id);
                        if (it == f.trays.end()) return make_error(fmt::format("no tray icon with id `{}`", id));
                        // Only the id entry goes. The resource stays in the window's table, so
                        // later setters through its rid fail in tray_arg. Hiding the native icon
                        // is attempted and its result ignored.
                        f.trays.erase(it);
                        (void)f.core().backend().set_page_tray(id, std::nullopt);
                        return nullptr;
                    },
                    Arg<std::string>{"id"}),
                tray_setter("set_icon", set_icon, Opt<Json>{"icon"}),
                tray_setter(
                    "set_icon_with_as_template",
                    [](Invocation& inv, TrayResource& t, std::optional<Json> icon, bool as_template) {
                        // The template flag is kept only when the icon was accepted, so a bad
                        // image changes neither.
                        Status s = set_icon(inv, t, std::move(icon));
                        if (s) t.icon_as_template = as_template;
                        return s;
                    },
                    Opt<Json>{"icon"}, Arg<bool>{"asTemplate"}),
                // Template images are a macOS notion: kept, not shown differently.
                tray_setter("set_icon_as_template", assign(&TrayResource::icon_as_template), Arg<bool>{"asTemplate"}),
                // The indicator opens its menu on any click.
                tray_setter("set_show_menu_on_left_click", assign(&TrayResource::show_menu_on_left_click),
                            Arg<bool>{"onLeft"}),
                tray_setter(
                    "set_menu",
                    [](Invocation& inv, TrayResource& t, std::optional<Json> value) -> Status {
                        // Leaving out the argument counts as null and removes the menu.
                        auto menu = menu_value(calling_facilities(inv), inv, value.value_or(Json(nullptr)));
                        if (!menu) return std::move(menu).take_error();
                        t.menu = *menu;
                        return ok_status();
                    },
                    Opt<Json>{"menu"}),
                tray_setter("set_temp_dir_path", assign(&TrayResource::temp_dir), Opt<std::string>{"path"}),
                tray_setter("set_title", assign_text(&TrayResource::title), Opt<std::string>{"title"}),
                tray_setter("set_tooltip", assign_text(&TrayResource::tooltip), Opt<std::string>{"tooltip"}),
                tray_setter("set_visible", assign(&TrayResource::visible), Arg<bool>{"visible"}),
            }};
}

}  // namespace platform::detail::facilities
