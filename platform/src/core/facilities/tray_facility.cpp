// "plugin:tray|…": notification-area icons that pages make, with icon, menu, tooltip,
// title and visibility. The application's own tray icon is not one of them.
#include <fmt/format.h>

#include "core/facilities/facilities.h"
#include "core/facilities/menu_model.h"

namespace platform::detail::facilities {

namespace {

Result<std::shared_ptr<MenuNode>> menu_value(Facilities& f, const Invocation& inv, const Json& value) {
    if (value.is_null()) return std::shared_ptr<MenuNode>{};
    if (!value.is_array() || value.size() != 2 || !as_unsigned(value[0]) || !value[1].is_string())
        return make_error(invalid_args_message("menu", inv.command, "a menu is given as [rid, kind]"));
    auto node = f.get<MenuNode>(inv, *as_unsigned(value[0]));
    if (!node) return node;
    if (!(*node)->is_container()) return make_error("a tray icon's menu must be a menu or a submenu");
    if (Status fits = check_menu_size(**node); !fits) return std::move(fits).take_error();
    return node;
}

Json handle_of(Facilities& f, const Invocation& inv, const std::shared_ptr<TrayResource>& tray) {
    return Json::array({f.id_of(inv.window.id(), tray), tray->id});
}

Result<std::shared_ptr<TrayResource>> tray_arg(Facilities& f, const Invocation& inv) {
    auto rid = read_command_arg<std::uint64_t>(inv, "rid");
    if (!rid) return std::move(rid).take_error();
    auto tray = f.get<TrayResource>(inv, *rid);
    if (tray && !f.trays.count((*tray)->id))
        return make_error(fmt::format("the tray icon `{}` was removed", (*tray)->id));
    return tray;
}

std::string optional_text(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

}  // namespace

bool tray_command(Facilities& f, const std::string& name, Invocation& inv) {
    if (name == "new") {
        auto options = read_optional_command_arg<Json>(inv, "options");
        if (!options) return inv.reply.reject(options.error()), true;
        Json o = options->value_or(Json::object());
        if (!o.is_object())
            return inv.reply.reject(
                       invalid_args_message("options", inv.command,
                                            fmt::format("invalid type: {}, expected a map", describe_json_value(o)))),
                   true;
        if (Status s = check_options(inv, o); !s) return inv.reply.reject(s.error()), true;
        auto tray = std::make_shared<TrayResource>();
        tray->owner_window = inv.window.id();
        tray->tooltip = optional_text(o, "tooltip");
        tray->title = optional_text(o, "title");
        tray->icon_as_template =
            o.value("iconAsTemplate", Json(false)).is_boolean() && o.value("iconAsTemplate", false);
        for (const char* key : {"menuOnLeftClick", "showMenuOnLeftClick"})
            if (auto it = o.find(key); it != o.end() && it->is_boolean())
                tray->show_menu_on_left_click = it->get<bool>();
        if (auto it = o.find("tempDirPath"); it != o.end() && it->is_string()) tray->temp_dir = it->get<std::string>();
        if (auto it = o.find("icon"); it != o.end() && !it->is_null()) {
            auto icon = read_image(f, inv, *it, "icon");
            if (!icon) return inv.reply.reject(icon.error()), true;
            tray->icon = std::move(icon->icon);
            tray->icon_charge = std::move(icon->charge);
        }
        if (auto it = o.find("menu"); it != o.end()) {
            auto menu = menu_value(f, inv, *it);
            if (!menu) return inv.reply.reject(menu.error()), true;
            tray->menu = *menu;
        }
        auto h = inv.args.find("handler");
        auto handler = read_callback(inv, h == inv.args.end() ? nullptr : &*h, "handler");
        if (!handler) return inv.reply.reject(handler.error()), true;
        tray->handler = *handler;
        std::string id = optional_text(o, "id");
        if (!id.empty() && f.trays.count(id))
            return inv.reply.reject(fmt::format("a tray icon with id `{}` already exists", id)), true;
        const std::uint64_t rid = f.add(inv.window.id(), tray);
        tray->id = id.empty() ? fmt::format("tray-{}", rid) : id;
        if (Status s = f.show_tray(*tray); !s) {
            f.close(inv.window.id(), rid);
            return inv.reply.reject(s.error()), true;
        }
        f.trays[tray->id] = tray;
        return inv.reply.resolve(Json::array({rid, tray->id})), true;
    }
    if (name == "get_by_id" || name == "remove_by_id") {
        auto id = read_command_arg<std::string>(inv, "id");
        if (!id) return inv.reply.reject(id.error()), true;
        auto it = f.trays.find(*id);
        if (name == "get_by_id")
            return inv.reply.resolve(it == f.trays.end() ? Json(nullptr) : handle_of(f, inv, it->second)), true;
        if (it == f.trays.end()) return inv.reply.reject(fmt::format("no tray icon with id `{}`", *id)), true;
        f.trays.erase(it);
        (void)f.core().backend().set_page_tray(*id, std::nullopt);
        return inv.reply.resolve(nullptr), true;
    }

    static const char* const kSetters[] = {"set_icon",
                                           "set_icon_as_template",
                                           "set_icon_with_as_template",
                                           "set_menu",
                                           "set_show_menu_on_left_click",
                                           "set_temp_dir_path",
                                           "set_title",
                                           "set_tooltip",
                                           "set_visible"};
    if (std::find(std::begin(kSetters), std::end(kSetters), name) == std::end(kSetters)) return false;
    auto tray = tray_arg(f, inv);
    if (!tray) return inv.reply.reject(tray.error()), true;
    TrayResource& t = **tray;
    if (name == "set_icon" || name == "set_icon_with_as_template") {
        auto icon = read_optional_command_arg<Json>(inv, "icon");
        if (!icon) return inv.reply.reject(icon.error()), true;
        std::optional<bool> as_template;
        if (name == "set_icon_with_as_template") {
            auto flag = read_command_arg<bool>(inv, "asTemplate");
            if (!flag) return inv.reply.reject(flag.error()), true;
            as_template = *flag;
        }
        if (*icon) {
            auto image = read_image(f, inv, **icon, "icon");
            if (!image) return inv.reply.reject(image.error()), true;
            t.icon = std::move(image->icon);
            t.icon_charge = std::move(image->charge);
        } else {
            t.icon.reset();
            t.icon_charge = ImageCharge{};
        }
        if (as_template) t.icon_as_template = *as_template;
    } else if (name == "set_icon_as_template") {
        auto flag = read_command_arg<bool>(inv, "asTemplate");
        if (!flag) return inv.reply.reject(flag.error()), true;
        t.icon_as_template = *flag;  // template images are a macOS notion: kept, not shown differently
    } else if (name == "set_show_menu_on_left_click") {
        auto flag = read_command_arg<bool>(inv, "onLeft");
        if (!flag) return inv.reply.reject(flag.error()), true;
        t.show_menu_on_left_click = *flag;  // the indicator opens its menu on any click
    } else if (name == "set_menu") {
        auto value = read_optional_command_arg<Json>(inv, "menu");
        if (!value) return inv.reply.reject(value.error()), true;
        auto menu = menu_value(f, inv, value->value_or(Json(nullptr)));
        if (!menu) return inv.reply.reject(menu.error()), true;
        t.menu = *menu;
    } else if (name == "set_temp_dir_path") {
        auto path = read_optional_command_arg<std::string>(inv, "path");
        if (!path) return inv.reply.reject(path.error()), true;
        t.temp_dir = *path;
    } else if (name == "set_title" || name == "set_tooltip") {
        auto text = read_optional_command_arg<std::string>(inv, name == "set_title" ? "title" : "tooltip");
        if (!text) return inv.reply.reject(text.error()), true;
        (name == "set_title" ? t.title : t.tooltip) = text->value_or("");
    } else {
        auto visible = read_command_arg<bool>(inv, "visible");
        if (!visible) return inv.reply.reject(visible.error()), true;
        t.visible = *visible;
    }
    Status s = f.show_tray(t);
    if (s)
        inv.reply.resolve(nullptr);
    else
        inv.reply.reject(s.error());
    return true;
}

}  // namespace platform::detail::facilities
