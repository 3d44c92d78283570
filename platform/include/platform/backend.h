// The interface a backend implements: the native event loop, windows with web views,
// menus, tray and dialogs. The shared core (platform/src/core) holds all logic —
// window records by id, handlers, run events, IPC access check and routing — and
// calls a backend only on the UI thread, except post() and is_ui_thread().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/ipc.h"
#include "platform/menu.h"
#include "platform/window.h"

namespace platform {

// One IPC call as the backend received it from a page.
struct IpcRequest {
    std::uint64_t window_id = 0;
    std::string page_url;        // the calling page (the web view's current URI)
    bool local_origin = false;   // the page is served by the shell itself
    std::string command;
    Json args = Json::object();
    Reply::Sink reply;           // called once with (ok, value)
};

// What the backend reports to the core; all of these are called on the UI thread.
struct BackendEvents {
    // The user asked to close the window; the backend keeps it open, the core decides.
    std::function<void(std::uint64_t window_id)> close_requested;
    // The native window is gone (after destroy_window, or otherwise).
    std::function<void(std::uint64_t window_id)> destroyed;
    std::function<void(std::uint64_t window_id, WindowEvent::Kind kind)> window_event;
    std::function<void(const std::string& item_id)> menu_clicked;
    std::function<void(const TrayIconEvent& event)> tray_event;
    std::function<void(IpcRequest request)> ipc;
    // Pages under the shell's own origin; path as requested.
    std::function<std::optional<AssetResponse>(const std::string& path)> asset;
    // The display is gone; the process ends when this returns, without the loop.
    std::function<void()> display_lost;
};

// Per-window callbacks the core hands to create_window; the backend calls them on the UI thread.
struct BackendWindowCallbacks {
    // A navigation of the top frame; true: proceed. A backend that cannot tell the top
    // frame's navigations from those of the frames inside the page asks this once the
    // answer shows which frame it is for (at the response), never for the frames.
    std::function<bool(const std::string& url)> navigation;
    // A navigation of any frame, the top frame's included, asked before it is made; true:
    // proceed. It refuses only what no frame may load, and has no side effects.
    std::function<bool(const std::string& url)> frame_navigation;
    // The page started a download: the path to save it to, or nothing to refuse it.
    std::function<std::optional<std::string>(const std::string& url, const std::string& suggested_name)> download;
    std::function<void(const std::string& url)> new_window;      // always refused by the backend
    std::function<void(const std::string& url, PageLoadEvent)> page_load;
    std::function<void(const std::string& title)> title_changed;
};

// A screen as the backend sees it; physical pixels.
struct MonitorInfo {
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
    int work_x = 0, work_y = 0, work_width = 0, work_height = 0;
    double scale_factor = 1.0;
    bool primary = false;
};

// The web view's place inside its window (below a menu bar, say); physical pixels.
struct WebviewBounds {
    int x = 0, y = 0, width = 0, height = 0;
};

// A notification-area icon that a page made (besides the application's own tray).
struct PageTray {
    std::optional<Icon> icon;
    std::optional<Menu> menu;
    std::string tooltip;
    std::string title;
    bool visible = true;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;   // "gtk", "headless"

    // Called once before run(); the core's events and the application context.
    virtual void init(BackendEvents events, const ShellContext& context) = 0;
    // Runs the loop on the calling thread (which becomes the UI thread); calls
    // on_ready once first. Returns after quit().
    virtual void run(std::function<void()> on_ready) = 0;
    virtual void quit() = 0;
    // Any thread; jobs run on the UI thread in posting order. False once the loop is gone.
    virtual bool post(std::function<void()> job) = 0;
    virtual bool is_ui_thread() const = 0;

    // ---- windows (UI thread) ----
    // Optional: prepares, ahead of the first window, the web-view work that no window
    // option decides; create_window then adopts it. Shows and loads nothing.
    virtual void prepare_webview() {}
    virtual Status create_window(std::uint64_t id, const WindowOptions& options,
                                 BackendWindowCallbacks callbacks) = 0;
    // Destroys the native window; the backend then reports destroyed(id).
    virtual Status destroy_window(std::uint64_t id) = 0;
    virtual Status show_window(std::uint64_t id) = 0;
    virtual Status hide_window(std::uint64_t id) = 0;
    virtual Status unminimize_window(std::uint64_t id) = 0;
    virtual Status focus_window(std::uint64_t id) = 0;
    virtual Status minimize_window(std::uint64_t id) = 0;
    virtual Status toggle_maximize_window(std::uint64_t id) = 0;
    virtual Status start_dragging_window(std::uint64_t id) = 0;
    virtual Status set_window_title(std::uint64_t id, const std::string& title) = 0;
    virtual Status set_window_theme(std::uint64_t id, std::optional<Theme> theme) = 0;
    virtual Status set_window_background_color(std::uint64_t id, std::optional<Rgba> color) = 0;
    virtual Result<WindowInfo> window_info(std::uint64_t id) = 0;
    virtual Status set_window_placement(std::uint64_t id, const WindowPlacement& placement) = 0;
    virtual Status reload_webview(std::uint64_t id) = 0;
    virtual Status load_url(std::uint64_t id, const std::string& url) = 0;
    virtual Result<std::string> webview_url(std::uint64_t id) = 0;
    virtual Status with_native_webview(std::uint64_t id, const std::function<void(NativeWebview&)>& fn) = 0;
    // Delivers an event to the listeners the page registered (JSON text payload).
    virtual Status emit_to_webview(std::uint64_t id, const std::string& event, const Json& payload) = 0;

    // ---- menus, tray, dialogs (UI thread) ----
    // Shows the popup; on_closed runs (UI thread) once the menu has closed, after or
    // before the click is reported through menu_clicked.
    virtual void show_popup(std::uint64_t window_id, const Menu& menu, std::optional<LogicalPosition> position,
                            std::function<void(Status)> on_closed) = 0;
    virtual Status build_tray(const TrayBuilder& builder) = 0;
    // Whether the desktop shows tray icons now. Any thread.
    virtual bool tray_host_present() { return true; }
    virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) = 0;

    // ---- menus and trays pages build, screens (UI thread) ----
    // Shows `menu` as the window's menu bar above its web view; none removes the bar.
    // Called again with the whole menu whenever the page changes it.
    virtual Status set_window_menu(std::uint64_t window_id, const std::optional<Menu>& menu) = 0;
    // Makes, updates (the whole state again) or, with none, removes the page's tray icon `id`.
    virtual Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) = 0;
    virtual Result<std::vector<MonitorInfo>> monitors() = 0;
    // The pointer on the screen, physical pixels.
    virtual Result<std::pair<int, int>> cursor_position() = 0;
    virtual Result<WebviewBounds> webview_bounds(std::uint64_t window_id) = 0;
    // Opens or closes the web inspector of the window's web view.
    virtual Status toggle_devtools(std::uint64_t window_id) = 0;
};

// Backends. make_gtk_backend gives nullptr when no display can be opened;
// make_default_backend gives GTK when it can, else headless.
std::unique_ptr<Backend> make_headless_backend();
std::unique_ptr<Backend> make_gtk_backend();
std::unique_ptr<Backend> make_default_backend();

}  // namespace platform
