// The Linux backend's side of what pages build: a window's menu bar above its web view,
// tray icons (Ayatana AppIndicator), the screens, the pointer, the web view's place and
// its inspector.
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

// ---- screens, pointer, web view ------------------------------------------------------------

Result<std::vector<MonitorInfo>> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<MonitorInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        if (!m) continue;
        MonitorInfo info;
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle g{}, work{};
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        info.x = g.x * scale, info.y = g.y * scale, info.width = g.width * scale, info.height = g.height * scale;
        info.work_x = work.x * scale, info.work_y = work.y * scale;
        info.work_width = work.width * scale, info.work_height = work.height * scale;
        info.scale_factor = scale;
        const char* model = gdk_monitor_get_model(m);
        const char* maker = gdk_monitor_get_manufacturer(m);
        info.name = model && *model ? model : (maker ? maker : "");
        info.primary = primary ? m == primary : i == 0;
        out.push_back(std::move(info));
    }
    return out;
}

Result<std::pair<int, int>> GtkBackend::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return make_error("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair<int, int>{x * scale, y * scale};
}

Result<WebviewBounds> WebWindow::webview_bounds() {
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    const int scale = gtk_widget_get_scale_factor(window_);
    return WebviewBounds{x * scale, y * scale, a.width * scale, a.height * scale};
}

void WebWindow::on_inspector_closed(WebKitWebInspector*, gpointer self) {
    static_cast<WebWindow*>(self)->inspector_open_ = false;
}

Status WebWindow::toggle_devtools() {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (inspector_open_) {
        webkit_web_inspector_close(inspector);
        inspector_open_ = false;
        return ok_status();
    }
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    g_signal_handlers_disconnect_by_func(inspector, reinterpret_cast<gpointer>(on_inspector_closed), this);
    g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), this);
    webkit_web_inspector_show(inspector);
    inspector_open_ = true;
    return ok_status();
}

}  // namespace platform::gtk
