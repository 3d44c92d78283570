// The Linux backend's tray icons (Ayatana AppIndicator): the application's own and the
// ones pages make, both shown by one indicator path. Icons are written as PNG files into
// a private folder, which the indicator names as its icon theme path.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "gtk/gtk_backend.h"
#include "platform/os.h"

namespace platform::gtk {

namespace {

// An indicator id for a page's tray. The indicator's D-Bus object path keeps letters and
// digits only, so every other byte of the page's id, '-' included, is written as '-' and
// two hex digits: ids that differ anywhere get different indicators.
std::string page_indicator_id(const std::string& app, const std::string& tray) {
    std::string out = (app.empty() ? std::string("ovelo") : app) + "-page-";
    for (char c : tray) {
        if (g_ascii_isalnum(c))
            out += c;
        else
            out += fmt::format("-{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

// The icon's size and pixels in one number: an icon of the same number is the one shown.
std::size_t icon_key(const Icon& icon) {
    std::string_view pixels(reinterpret_cast<const char*>(icon.rgba.data()), icon.rgba.size());
    std::size_t key = std::hash<std::string_view>{}(pixels);
    for (int side : {icon.width, icon.height}) key = key * 1000003u ^ std::hash<int>{}(side);
    return key;
}

}  // namespace

// The trays' private folder, made on first use.
Result<std::string> GtkBackend::tray_folder() {
    if (tray_dir_.empty()) {
        auto runtime = os::env_var("XDG_RUNTIME_DIR");
        std::string base = runtime && !runtime->empty() ? *runtime : g_get_tmp_dir();
        std::string templ = base + "/ovelo-tray-XXXXXX";
        if (!mkdtemp(templ.data())) return make_error("could not make a folder for the tray icon in " + base);
        tray_dir_ = templ;
        // The icon theme searches the folder from the start. Without a status-notifier host,
        // AppIndicator's fallback icon looks for its theme path among the theme's folders
        // and, when it is not there, reads past the end of their list.
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray_dir_.c_str());
    }
    return tray_dir_;
}

// Writes the icon as "<name>.png" into the trays' private folder.
Status GtkBackend::write_tray_icon(const Icon& icon, const std::string& name) {
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return make_error("the tray icon's pixels do not match its size");
    auto folder = tray_folder();
    if (!folder) return make_error(folder.error());
    std::string path = *folder + "/" + name + ".png";
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
    if (!saved) {
        std::string message = "could not write the tray icon: " + std::string(error ? error->message : "?");
        g_clear_error(&error);
        return make_error(message);
    }
    return ok_status();
}

void GtkBackend::remove_tray_icon(const std::string& name) {
    if (name.empty() || tray_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(tray_dir_ + "/" + name + ".png", ec);
}

// Makes or updates the indicator `id`. An icon equal to the one shown is neither encoded
// nor written again; a new one gets a file of a new name, since status-notifier hosts
// keep icons by name. AppIndicator reports clicks on its menu only, never on the icon
// itself; without a session bus it warns and shows nothing, and the tray still counts as
// shown.
Status GtkBackend::show_indicator(TrayIndicator& t, const std::string& id, const TrayLook& look) {
    std::string stale_icon;  // the file the new icon replaces
    if (look.icon) {
        std::size_t key = icon_key(*look.icon);
        if (t.icon_file.empty() || key != t.icon_key) {
            std::string name = "tray-icon-" + std::to_string(++tray_icon_serial_);
            if (Status written = write_tray_icon(*look.icon, name); !written) return written;
            stale_icon = std::exchange(t.icon_file, name);
            t.icon_key = key;
        }
    } else {
        stale_icon = std::exchange(t.icon_file, std::string());
    }
    const std::string& icon_name = look.icon ? t.icon_file : look.no_icon;

    MenuIndex index;
    GtkWidget* menu = build_menu(look.menu ? *look.menu : Menu{}, nullptr, &index);
    gtk_widget_show_all(menu);
    GtkWidget* old_menu = std::exchange(t.menu, menu);
    t.index = std::move(index);
    const char* folder = tray_dir_.empty() ? nullptr : tray_dir_.c_str();
    if (!t.indicator) {
        t.indicator = app_indicator_new_with_path(id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder);
    } else if (folder) {
        app_indicator_set_icon_theme_path(t.indicator, folder);
    }
    app_indicator_set_icon_full(t.indicator, icon_name.c_str(), look.tooltip.c_str());
    app_indicator_set_title(t.indicator, look.title.c_str());
    // The label shows beside the icon; its guide, the longest text it will hold, is itself.
    app_indicator_set_label(t.indicator, look.label.c_str(), look.label.c_str());
    app_indicator_set_menu(t.indicator, GTK_MENU(menu));
    app_indicator_set_status(t.indicator, look.visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    if (old_menu) {
        gtk_widget_destroy(old_menu);
        g_object_unref(old_menu);
    }
    remove_tray_icon(stale_icon);
    return ok_status();
}

void GtkBackend::drop_indicator(TrayIndicator& t) {
    if (t.indicator) {
        app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t.indicator);
    }
    if (t.menu) {
        gtk_widget_destroy(t.menu);
        g_object_unref(t.menu);
    }
    remove_tray_icon(t.icon_file);
    t = TrayIndicator{};
}

// The application's tray shows the window icon when it has none of its own, and a theme
// icon when there is neither.
Status GtkBackend::build_tray(const TrayBuilder& builder) {
    TrayLook look;
    const auto& icon = builder.icon ? builder.icon : context_.default_window_icon;
    look.icon = icon ? &*icon : nullptr;
    look.no_icon = "application-x-executable";
    look.menu = builder.menu ? &*builder.menu : nullptr;
    look.tooltip = builder.tooltip;
    look.title = builder.tooltip;
    return show_indicator(tray_, context_.identifier.empty() ? "ovelo-tray" : context_.identifier, look);
}

// A page's tray shows the icon it was given, and none without one; its title is the label
// beside the icon.
Status GtkBackend::set_page_tray(const std::string& id, const std::optional<PageTray>& tray) {
    auto existing = page_trays_.find(id);
    if (!tray) {
        if (existing != page_trays_.end()) {
            drop_indicator(existing->second);
            page_trays_.erase(existing);
        }
        return ok_status();
    }
    TrayLook look;
    look.icon = tray->icon ? &*tray->icon : nullptr;
    look.menu = tray->menu ? &*tray->menu : nullptr;
    look.tooltip = tray->tooltip;
    look.title = tray->title.empty() ? tray->tooltip : tray->title;
    look.label = tray->title;
    look.visible = tray->visible;
    TrayIndicator& t = page_trays_[id];
    Status shown = show_indicator(t, page_indicator_id(context_.identifier, id), look);
    if (!shown && !t.indicator) page_trays_.erase(id);
    return shown;
}

Status GtkBackend::update_page_tray_item(const std::string& id, const MenuItem& item) {
    auto tray = page_trays_.find(id);
    if (tray != page_trays_.end() && tray->second.menu) update_items(tray->second.index, item, nullptr, nullptr);
    return ok_status();
}

void GtkBackend::remove_trays() {
    drop_indicator(tray_);
    for (auto& [id, t] : page_trays_) drop_indicator(t);
    page_trays_.clear();
    remove_tray_icons();
}

void GtkBackend::remove_tray_icons() {
    if (tray_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(tray_dir_, ec);
    tray_dir_.clear();
}

}  // namespace platform::gtk
