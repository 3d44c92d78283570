// The interface a backend implements: the native event loop, windows with web views,
// menus, tray and dialogs. The shared core (platform/src/core) holds all logic — window
// records, handlers, run events, IPC access check and routing — and calls a backend only
// on the UI thread.
//
// A window is an object: create_window gives a BackendWindow that owns the native window
// (its destructor destroys it) and has the window's operations; the window reports its
// events through the WindowSink the core handed to create_window. The core's window
// record owns both, so a backend keeps no table of windows.
#pragma once

#include <cstdint>
#include <filesystem>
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

class MainQueue;  // the UI thread's job queue on GLib's main loop (platform/src/core)

// What one window reports to the core; all of these are called on the UI thread. Any of
// them may end with the window destroyed: the backend touches the window no more after
// the call returns.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    // The user asked to close the window; it stays open, the core decides.
    virtual void close_requested() = 0;
    // The native window went away by itself (never reported for a window the core destroyed).
    virtual void destroyed() = 0;
    virtual void window_event(WindowEvent::Kind kind) = 0;
    // A navigation of the top frame; true: proceed. A backend that cannot tell the top
    // frame's navigations from those of the frames inside the page asks this once the
    // answer shows which frame it is for (at the response), never for the frames.
    virtual bool navigation(const std::string& url) = 0;
    // A navigation of any frame, the top frame's included, asked before it is made; true:
    // proceed. It refuses only what no frame may load, and has no side effects.
    virtual bool frame_navigation(const std::string& url) = 0;
    // The page started a download: the path to save it to, or nothing to refuse it.
    virtual std::optional<std::string> download(const std::string& url, const std::string& suggested_name) = 0;
    // A request for a new window (always refused by the backend); `user_gesture`: the page
    // asked for it while handling the user's click or key.
    virtual void new_window(const std::string& url, bool user_gesture) = 0;
    // The top frame committed a new document at `url` (after its response arrived, before
    // its scripts run). What the previous document made is released, and the core decides
    // whether this one gets the bridge. Gives the document's id, which the backend passes
    // with every call that document makes (Invocation::document).
    virtual std::uint64_t document_committed(const std::string& url) = 0;
    virtual void page_load(const std::string& url, PageLoadEvent event) = 0;
    virtual void title_changed(const std::string& title) = 0;
    // A call from the page: `call` holds the command, its arguments (one JSON object), the
    // page's URL, whether the shell serves that page and the calling document's id. `to_page` answers it; the core
    // calls it at most once, on the UI thread.
    virtual void ipc(Invocation call, Reply::Sink to_page) = 0;
    // The web-view process failed: runs the process-failed handlers, gives their results.
    virtual std::vector<Status> process_failed(const ProcessFailedArgs& args) = 0;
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
    std::optional<Icon> icon;  // none: the tray shows no icon
    std::optional<Menu> menu;
    std::string tooltip;
    std::string title;  // the label beside the icon
    bool visible = true;
};

// One native window with its web view. UI thread only.
class BackendWindow {
public:
    virtual ~BackendWindow() = default;  // destroys the native window
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status focus() = 0;
    virtual Status minimize() = 0;
    virtual Status toggle_maximize() = 0;
    virtual Status set_fullscreen(bool fullscreen) = 0;
    virtual Status start_dragging() = 0;
    virtual Status set_title(const std::string& title) = 0;
    virtual Status set_theme(std::optional<Theme> theme) = 0;
    virtual Status set_background_color(std::optional<Rgba> color) = 0;
    virtual Result<WindowInfo> info() = 0;
    virtual Status set_placement(const WindowPlacement& placement) = 0;
    virtual Status reload() = 0;
    // Loads `url` as a navigation of the web view's top frame.
    virtual Status load_url(const std::string& url) = 0;
    virtual Result<std::string> url() = 0;
    // Whether the native web view can be reached now (with_native_webview).
    virtual Status native_webview() = 0;
    // Delivers an event to the listeners the page registered (the core only asks for a
    // document it admitted).
    virtual Status emit(const std::string& event, const Json& payload) = 0;
    // Shows a popup menu on this window; on_closed runs (UI thread) once the menu has
    // closed, after or before the click is reported through menu_clicked.
    virtual void show_popup(const Menu& menu, std::optional<LogicalPosition> position,
                            std::function<void(Status)> on_closed) = 0;
    // Shows `menu` as the window's menu bar above its web view; none removes the bar.
    // Called again with the whole menu whenever the page changes the items a menu holds.
    virtual Status set_menu(const std::optional<Menu>& menu) = 0;
    // Changes the items of the menu bar whose key is item.key to `item` (a submenu keeps
    // its items); none shown is no error. An error asks for the whole bar again.
    virtual Status update_menu_item(const MenuItem& item) {
        (void)item;
        return make_error("this backend cannot change one menu item");
    }
    virtual Result<WebviewBounds> webview_bounds() = 0;
    // Opens or closes the web inspector of the window's web view.
    virtual Status toggle_devtools() = 0;
};

// What the backend reports to the core that belongs to no window; UI thread.
struct BackendEvents {
    std::function<void(const std::string& item_id)> menu_clicked;
    std::function<void(const TrayIconEvent& event)> tray_event;
    // Pages under the shell's own origin; path as requested.
    std::function<std::optional<AssetResponse>(const std::string& path)> asset;
    // The display is gone; the process ends when this returns, without the loop.
    std::function<void()> display_lost;
};

// What a backend is given once, before run().
struct BackendInit {
    BackendEvents events;
    ShellContext context;
    // Jobs for the UI thread; the backend's own hops to the UI thread go through it too.
    std::shared_ptr<MainQueue> queue;
    // Where the web views keep their data ("<local data>/EBWebView/Default").
    std::filesystem::path web_profile_dir;
};

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::string name() const = 0;  // "gtk", "headless"

    virtual void init(BackendInit init) = 0;
    // Runs the loop on the calling thread (which becomes the UI thread), and with it the
    // jobs of the queue it was given. Returns after quit().
    virtual void run() = 0;
    // UI thread.
    virtual void quit() = 0;

    // ---- windows, tray, dialogs (UI thread) ----
    // Optional: prepares, ahead of the first window, the web-view work that no window
    // option decides; create_window then adopts it. Shows and loads nothing.
    virtual void prepare_webview() {}
    virtual Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& options, WindowSink& sink) = 0;
    virtual Status build_tray(const TrayBuilder& builder) = 0;
    // Whether the desktop shows tray icons now. Any thread.
    virtual bool tray_host_present() { return true; }
    virtual void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) = 0;

    // ---- trays pages build, screens (UI thread) ----
    // Makes, updates (the whole state again) or, with none, removes the page's tray icon `id`.
    virtual Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) = 0;
    // Changes the items of the menu of the page's tray icon `id` as update_menu_item does.
    virtual Status update_page_tray_item(const std::string& id, const MenuItem& item) {
        (void)id, (void)item;
        return make_error("this backend cannot change one menu item");
    }
    virtual Result<std::vector<MonitorInfo>> monitors() = 0;
    // The pointer on the screen, physical pixels.
    virtual Result<std::pair<int, int>> cursor_position() = 0;
};

// Backends. make_gtk_backend gives nullptr when no display can be opened;
// make_default_backend gives GTK when it can, else headless.
std::unique_ptr<Backend> make_headless_backend();
std::unique_ptr<Backend> make_gtk_backend();
std::unique_ptr<Backend> make_default_backend();

}  // namespace platform
