// The Linux backend's side of what pages build: a window's menu bar above its web view
// and tray icons (Ayatana AppIndicator).
#include "gtk/gtk_backend.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include <fmt/format.h>

namespace platform::gtk {

namespace {

// An indicator id from the tray's. The indicator's D-Bus object path keeps letters and
// digits only, so every other byte of the page's id, '-' included, is written as '-'
// and two hex digits: ids that differ anywhere get different indicators.
std::string indicator_id(const std::string& app, const std::string& tray) {
    std::string out = (app.empty() ? std::string("ovelo") : app) + "-page-";
    for (char c : tray) {
        if (g_ascii_isalnum(c))
            out += c;
        else
            out += fmt::format("-{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

void drop_tray(PageTrayWidgets& t) {
    if (t.indicator) {
        app_indicator_set_status(t.indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(t.indicator);
    }
    if (t.menu) {
        gtk_widget_destroy(t.menu);
        g_object_unref(t.menu);
    }
    if (!t.icon_file.empty()) {
        std::error_code ec;
        std::filesystem::remove(t.icon_file, ec);
    }
    t = PageTrayWidgets{};
}

}  // namespace

// ---- menu bar ----------------------------------------------------------------------------

void WebWindow::remove_menu() {
    if (menubar_) {
        gtk_widget_destroy(menubar_);
        menubar_ = nullptr;
    }
    if (accels_) {
        gtk_window_remove_accel_group(GTK_WINDOW(window_), accels_);
        g_object_unref(accels_);
        accels_ = nullptr;
    }
}

Status WebWindow::set_menu(const std::optional<Menu>& menu) {
    remove_menu();
    if (!menu || menu->items.empty()) return ok_status();  // an empty bar takes no room
    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accels_);
    menubar_ = gtk_menu_bar_new();
    backend_.append_items(menubar_, menu->items, view_, accels_);
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show(menubar_);
    return ok_status();
}

// ---- tray icons of pages -------------------------------------------------------------------

Status GtkBackend::set_page_tray(const std::string& id, const std::optional<PageTray>& tray) {
    auto existing = page_trays_.find(id);
    if (!tray) {
        if (existing != page_trays_.end()) {
            drop_tray(existing->second);
            page_trays_.erase(existing);
        }
        return ok_status();
    }

    std::string icon_name = "application-x-executable";
    std::string icon_file;
    if (const auto& icon = tray->icon ? tray->icon : context_.default_window_icon) {
        icon_name = "page-tray-" + std::to_string(++page_tray_serial_);
        auto written = write_tray_icon(*icon, icon_name);
        if (!written) return make_error(written.error());
        icon_file = std::move(written).value();
    }

    GtkWidget* menu = build_menu(tray->menu ? *tray->menu : Menu{}, nullptr);
    gtk_widget_show_all(menu);
    PageTrayWidgets& t = page_trays_[id];
    std::string old_icon = std::exchange(t.icon_file, icon_file);
    GtkWidget* old_menu = std::exchange(t.menu, menu);
    if (!t.indicator) {
        t.indicator = app_indicator_new_with_path(indicator_id(context_.identifier, id).c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  tray_dir_.empty() ? nullptr : tray_dir_.c_str());
    } else {
        if (!tray_dir_.empty()) app_indicator_set_icon_theme_path(t.indicator, tray_dir_.c_str());
        app_indicator_set_icon_full(t.indicator, icon_name.c_str(), tray->tooltip.c_str());
    }
    const std::string& title = tray->title.empty() ? tray->tooltip : tray->title;
    app_indicator_set_title(t.indicator, title.c_str());
    app_indicator_set_menu(t.indicator, GTK_MENU(menu));
    app_indicator_set_status(t.indicator, tray->visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    if (old_menu) {
        gtk_widget_destroy(old_menu);
        g_object_unref(old_menu);
    }
    if (!old_icon.empty()) {
        std::error_code ec;
        std::filesystem::remove(old_icon, ec);
    }
    return ok_status();
}

void GtkBackend::remove_page_trays() {
    for (auto& [id, t] : page_trays_) drop_tray(t);
    page_trays_.clear();
}

}  // namespace platform::gtk
