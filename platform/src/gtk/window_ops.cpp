// The operations of one GTK window and its web view.
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; the shell's Status is a type

#include <cstdio>

#include "gtk/gtk_backend.h"

namespace platform::gtk {

namespace {

// Drives one GTK toplevel window and the WebKit web view inside it: each operation calls the
// matching GTK, GDK or WebKitGTK function on window_ or view_ and reports success, and only
// start_dragging can fail. Positions and sizes cross this boundary in device pixels, so info,
// webview_bounds and set_placement multiply or divide GTK's logical values by the widget's integer
// scale factor. The theme and background setters share apply_ helpers, and the theme falls back to
// the backend's default when no per-window choice is stored. The inspector's open state lives in
// inspector_open_, which its closed signal clears. server_time supplies the X server's timestamp
// when the window is on X11 and GDK_CURRENT_TIME otherwise.
guint32 server_time(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

}  // namespace

Status WebWindow::show() {
    gtk_widget_show(window_);
    // Showing only maps the window; presenting it with a real timestamp also raises it and asks
    // for focus.
    gtk_window_present_with_time(GTK_WINDOW(window_), server_time(window_));
    return ok_status();
}

Status WebWindow::hide() {
    gtk_widget_hide(window_);
    return ok_status();
}

Status WebWindow::unminimize() {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok_status();
}

Status WebWindow::focus() {
    // Uses the same timestamped present that show ends with, without the explicit show call.
    gtk_window_present_with_time(GTK_WINDOW(window_), server_time(window_));
    return ok_status();
}

Status WebWindow::minimize() {
    gtk_window_iconify(GTK_WINDOW(window_));
    return ok_status();
}

Status WebWindow::toggle_maximize() {
    GtkWindow* win = GTK_WINDOW(window_);
    // Chooses the request from the state GTK reports at the moment of the call.
    if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
    else
        gtk_window_maximize(win);
    return ok_status();
}

Status WebWindow::set_fullscreen(bool fullscreen) {
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(window_));
    else
        gtk_window_unfullscreen(GTK_WINDOW(window_));
    return ok_status();
}

Status WebWindow::start_dragging() {
    // Takes the pointer of the display's default seat; a display without one makes the drag fail
    // with an error instead of starting.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    if (!pointer) return make_error("no pointer device to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Starts a window-manager move as if button 1 had been pressed at the pointer's current root
    // position.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return ok_status();
}

Status WebWindow::set_title(const std::string& title) {
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    return ok_status();
}

// The dark preference lives in the screen's GtkSettings, so it is shared by every
// window of the screen: the last window to set it wins.
void WebWindow::apply_theme() {
    // A stored per-window theme_ wins; with none, the backend's default preference decides. For
    // example, theme_ = Light gives dark = FALSE even when the default prefers dark.
    gboolean dark = theme_ ? (*theme_ == Theme::Dark) : backend_.default_prefer_dark();
    g_object_set(gtk_widget_get_settings(window_), "gtk-application-prefer-dark-theme", dark, nullptr);
}

Status WebWindow::set_theme(std::optional<Theme> theme) {
    theme_ = theme;
    apply_theme();
    return ok_status();
}

void WebWindow::apply_background(std::optional<Rgba> color) {
    // Without a color the view gets opaque white and css stays empty, so loading it replaces any
    // earlier rule with nothing.
    GdkRGBA rgba{1, 1, 1, 1};
    std::string css;
    if (color) {
        // Rgba channels run 0 to 255 and GdkRGBA's run 0 to 1, so r = 51 becomes 0.2.
        rgba = GdkRGBA{color->r / 255.0, color->g / 255.0, color->b / 255.0, color->a / 255.0};
        char buffer[96];
        // Alpha is written as a fraction with four decimals: a = 128 prints as 0.5020, while the
        // colour channels stay integers.
        std::snprintf(buffer, sizeof buffer, "window { background-color: rgba(%u,%u,%u,%.4f); }", unsigned(color->r),
                      unsigned(color->g), unsigned(color->b), color->a / 255.0);
        css = buffer;
    }
    webkit_web_view_set_background_color(view_, &rgba);
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

Status WebWindow::set_background_color(std::optional<Rgba> color) {
    apply_background(color);
    return ok_status();
}

Result<WindowInfo> WebWindow::info() {
    GtkWindow* win = GTK_WINDOW(window_);
    WindowInfo info;
    // GTK gives position and size in logical units; multiplying by the integer scale turns them
    // into device pixels, so 800x600 at scale 2 reports 1600x1200.
    int scale = gtk_widget_get_scale_factor(window_);
    gtk_window_get_position(win, &info.x, &info.y);
    gtk_window_get_size(win, &info.width, &info.height);
    info.x *= scale, info.y *= scale, info.width *= scale, info.height *= scale;
    info.scale_factor = scale;
    info.visible = gtk_widget_get_visible(window_);
    // Minimized, fullscreen and always-on-top are read from stored flags rather than asked of GTK.
    info.minimized = minimized_;
    info.maximized = gtk_window_is_maximized(win);
    info.focused = gtk_window_is_active(win);
    info.decorated = gtk_window_get_decorated(win);
    info.resizable = gtk_window_get_resizable(win);
    info.fullscreen = fullscreen_;
    info.always_on_top = above_;
    info.title = or_empty(gtk_window_get_title(win));
    // With no per-window theme, reads the screen-wide preference back from GtkSettings, which this
    // window's apply_theme or another window may have set last.
    if (theme_) {
        info.theme = theme_;
    } else {
        gboolean dark = FALSE;
        g_object_get(gtk_widget_get_settings(window_), "gtk-application-prefer-dark-theme", &dark, nullptr);
        info.theme = dark ? Theme::Dark : Theme::Light;
    }
    return info;
}

Status WebWindow::set_placement(const WindowPlacement& p) {
    GtkWindow* win = GTK_WINDOW(window_);
    int scale = gtk_widget_get_scale_factor(window_);
    // Incoming values are device pixels and GTK wants logical ones, so integer division truncates:
    // x = 1601 at scale 2 moves to 800.
    if (p.position) gtk_window_move(win, p.position->first / scale, p.position->second / scale);
    // A size with a zero or negative side is ignored instead of being passed to GTK.
    if (p.size && p.size->first > 0 && p.size->second > 0)
        gtk_window_resize(win, p.size->first / scale, p.size->second / scale);
    if (p.maximized) {
        if (*p.maximized)
            gtk_window_maximize(win);
        else
            gtk_window_unmaximize(win);
    }
    return ok_status();
}

Status WebWindow::reload() {
    webkit_web_view_reload(view_);
    return ok_status();
}

Status WebWindow::load_url(const std::string& url) {
    webkit_web_view_load_uri(view_, url.c_str());
    return ok_status();
}

Result<std::string> WebWindow::url() { return or_empty(webkit_web_view_get_uri(view_)); }

Status WebWindow::emit(const std::string& event, const Json& payload) {
    IpcBridge::emit(view_, event, payload);
    return ok_status();
}

// ---- the web view's place and its inspector ------------------------------------------------

Result<WebviewBounds> WebWindow::webview_bounds() {
    int x = 0, y = 0;
    // Translating the view's origin into window coordinates gives its offset inside the toplevel;
    // with the allocation's size it is then scaled to device pixels like info's values.
    gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y);
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
    const int scale = gtk_widget_get_scale_factor(window_);
    return WebviewBounds{x * scale, y * scale, a.width * scale, a.height * scale};
}

// Connected to the inspector's closed signal, so an inspector the user closes directly counts as
// closed at the next toggle.
void WebWindow::on_inspector_closed(WebKitWebInspector*, gpointer self) {
    static_cast<WebWindow*>(self)->inspector_open_ = false;
}

Status WebWindow::toggle_devtools() {
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    // Only inspector_open_ is consulted; the inspector itself is not asked whether it is showing.
    if (inspector_open_) {
        webkit_web_inspector_close(inspector);
        inspector_open_ = false;
        return ok_status();
    }
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    // Removes any handler left by an earlier open before connecting, so repeated opens keep
    // exactly one closed handler for this window.
    g_signal_handlers_disconnect_by_func(inspector, reinterpret_cast<gpointer>(on_inspector_closed), this);
    g_signal_connect(inspector, "closed", G_CALLBACK(on_inspector_closed), this);
    webkit_web_inspector_show(inspector);
    inspector_open_ = true;
    return ok_status();
}

}  // namespace platform::gtk
