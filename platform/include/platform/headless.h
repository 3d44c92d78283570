// The headless backend: windows, menus, tray and dialogs kept as plain records, on a
// GLib main loop of the default main context. It runs the shell without a display and
// lets tests drive it: read what the shell built, inject what a user or a page would
// do, and make backend operations fail.
//
// Every method of the test interface below is safe to call from any thread except the
// UI thread (injections are carried to the UI thread and waited for), unless it says
// otherwise. Reads return snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"
#include "platform/menu.h"
#include "platform/window.h"

namespace platform {

// One window as the backend holds it. Records stay after the window is destroyed.
struct HeadlessWindow {
    std::uint64_t id = 0;
    std::string label;
    std::string url;  // current page
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    std::optional<Theme> theme;
    std::optional<Rgba> background_color;
    std::vector<std::string> init_scripts;
    int x = 0, y = 0, width = 0, height = 0;  // physical pixels
    double scale_factor = 1.0;
    bool fullscreen = false;
    WindowOptions options;  // as the window was built (callbacks included)
    int reload_count = 0;
    int drag_count = 0;  // start_dragging_window calls
    std::optional<Menu> menu;  // the menu bar a page set
    int menu_builds = 0;  // set_menu calls: whole menu bars made
    int devtools_toggles = 0;
    bool destroyed = false;
};

// A popup menu that is (or was) shown.
struct HeadlessPopup {
    std::string window_label;
    Menu menu;
    std::optional<LogicalPosition> position;  // none: at the mouse cursor
};

struct HeadlessDialog {
    MessageDialog dialog;
    bool open = true;
    std::optional<bool> result;  // set when closed: true for OK
};

struct HeadlessTray {
    bool icon_present = false;
    std::string tooltip;
    std::optional<Menu> menu;
};

// One event delivered to a web view's listeners.
struct HeadlessEmit {
    std::string window_label;
    std::string event;
    Json payload;
};

// What changed in a window by itself: the user moved or resized it, it went to a screen of
// another scale, the desktop's theme changed. Unset fields stay as they are.
struct HeadlessWindowChange {
    std::optional<std::pair<int, int>> position;  // physical pixels
    std::optional<std::pair<int, int>> size;  // inner, physical pixels
    std::optional<double> scale_factor;
    std::optional<Theme> theme;
};

struct IpcAnswer {
    bool ok = false;
    Json value;
};

// When the click of a closed popup is reported relative to its "closed" notice.
enum class PopupClickOrder { AfterClose, BeforeClose };

class HeadlessBackend : public Backend {
public:
    // ---- reading -------------------------------------------------------------
    // The most recent window with this label (destroyed ones included).
    virtual std::optional<HeadlessWindow> window(const std::string& label) const = 0;
    // Labels of the windows that are not destroyed, in creation order.
    virtual std::vector<std::string> window_labels() const = 0;
    virtual std::optional<HeadlessTray> tray() const = 0;
    virtual std::vector<HeadlessEmit> emitted() const = 0;
    virtual std::vector<HeadlessEmit> emitted(const std::string& window_label) const = 0;
    virtual std::vector<HeadlessDialog> dialogs() const = 0;
    // The tray icons pages made, by id (the application's own tray is tray()).
    virtual std::map<std::string, PageTray> page_trays() const = 0;

    // ---- injecting (waits until the UI thread handled it) ----------------------
    // The window's close button. False when there is no such live window.
    virtual bool inject_close_requested(const std::string& label) = 0;
    // The window disappears without being asked (as if the system took it away).
    virtual bool inject_destroyed(const std::string& label) = 0;
    virtual bool inject_window_event(const std::string& label, WindowEvent::Kind kind) = 0;
    // The window changes, then reports it as a native window does, one event for each field
    // given, whether its value changed or not: Moved, Resized, ScaleFactorChanged,
    // ThemeChanged. (The backend's own operations report no events.)
    virtual bool inject_window_change(const std::string& label, const HeadlessWindowChange& change) = 0;
    // A navigation of the page's top frame; true when the window's handlers (for any
    // frame, then for the top frame) let it proceed (the window's URL then changes). No
    // handler: it proceeds.
    virtual bool inject_navigation(const std::string& label, const std::string& url) = 0;
    // A navigation of a frame inside the page; true when the handler for any frame let it
    // proceed (the window's URL stays).
    virtual bool inject_frame_navigation(const std::string& label, const std::string& url) = 0;
    // The page started a download: the path the window's handler chose, or nothing when
    // it was refused (no live window, no handler or the handler's refusal).
    virtual std::optional<std::string> inject_download(const std::string& label, const std::string& url,
                                                       const std::string& suggested_name) = 0;
    // The page asked for a new window (while handling the user's click or key when
    // `user_gesture`); the backend refuses it and tells the handler.
    virtual bool inject_new_window(const std::string& label, const std::string& url, bool user_gesture = true) = 0;
    // The page's top frame committed a new document at `url` (the window's URL becomes it):
    // the document's id, for inject_ipc; none when there is no such live window.
    virtual std::optional<std::uint64_t> inject_document_committed(const std::string& label,
                                                                   const std::string& url) = 0;
    virtual bool inject_page_load(const std::string& label, const std::string& url, PageLoadEvent event) = 0;
    // The page's document title changed (the window's own title is left alone).
    virtual bool inject_title_changed(const std::string& label, const std::string& title) = 0;
    // A click on a menu item with this id (any menu).
    virtual void inject_menu_click(const std::string& id) = 0;
    virtual void inject_tray_event(const TrayIconEvent& event) = 0;
    // Whether tray_host_present answers true (it does until told otherwise).
    virtual void set_tray_host_present(bool present) = 0;
    // The screens monitors() reports from now on (physical pixels).
    virtual void set_monitors(std::vector<MonitorInfo> monitors) = 0;
    // The web-view process failed: runs every process-failed handler of the window's
    // web view with `args` and gives their results (empty: none registered or no window).
    virtual std::vector<Status> inject_process_failed(const std::string& label, const ProcessFailedArgs& args) = 0;
    // An IPC call from the window's page. `page_url` empty: the window's current URL.
    // `document`: the calling document's id (inject_document_committed); 0: the current one.
    // The future is ready once the call is answered (never, if it is never answered).
    virtual std::future<IpcAnswer> inject_ipc(const std::string& label, const std::string& command,
                                              Json args = Json::object(), std::string page_url = {},
                                              bool local_origin = false, std::uint64_t document = 0) = 0;
    // A request of a page under the shell's own origin.
    virtual std::optional<AssetResponse> request_asset(const std::string& path) = 0;

    // ---- popups ----------------------------------------------------------------
    // Waits for the next popup to be shown (one not yet returned by wait_popup).
    virtual std::optional<HeadlessPopup> wait_popup(std::chrono::milliseconds timeout) = 0;
    // Closes the open popup: reports it closed and, when `clicked_id` is given, reports
    // the click; with AfterClose the click follows `click_delay` after the "closed"
    // notice (the UI thread keeps running meanwhile). False when no popup is open.
    virtual bool close_popup(std::optional<std::string> clicked_id = std::nullopt,
                             std::chrono::milliseconds click_delay = std::chrono::milliseconds{0},
                             PopupClickOrder order = PopupClickOrder::AfterClose) = 0;

    // ---- dialogs ---------------------------------------------------------------
    // Waits until a message dialog is open; gives it.
    virtual std::optional<HeadlessDialog> wait_dialog(std::chrono::milliseconds timeout) = 0;
    // Closes the oldest open dialog with OK (true) or dismissed (false). False when none is open.
    virtual bool close_dialog(bool ok) = 0;

    // ---- failures --------------------------------------------------------------
    // Makes the named backend operation fail with `message` until cleared. Names:
    // "create_window", "show_window", "hide_window",
    // "unminimize_window", "focus_window", "minimize_window", "toggle_maximize_window", "set_fullscreen",
    // "start_dragging_window", "set_window_title", "set_window_theme",
    // "set_window_background_color", "window_info", "set_window_placement",
    // "reload_webview", "webview_url", "with_native_webview", "emit_to_webview",
    // "show_popup", "build_tray", "set_window_menu", "set_page_tray", "monitors",
    // "cursor_position", "webview_bounds", "toggle_devtools".
    virtual void fail_operation(const std::string& operation, const std::string& message) = 0;
    virtual void clear_failure(const std::string& operation) = 0;
};

// The headless backend with its test interface (make_headless_backend gives the same
// backend as a plain Backend).
std::unique_ptr<HeadlessBackend> new_headless_backend();

// What the pages of the application hold through their resource ids (menus, items,
// images, tray icons), and the menu objects alive in this process; both for leak checks.
std::size_t live_page_resources(const AppHandle& app);
std::size_t live_menu_objects();

// Polls `pred` until it holds or `timeout` passed; gives its last answer.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// An application running on the headless backend, its event loop on a thread of its
// own (that thread is the UI thread). The destructor ends a loop that still runs
// (through exit_app(0); if that is prevented, the loop is ended directly).
class TestApp {
public:
    // Builds the application and runs it; returns once the setup hook ran and Ready was
    // delivered (or the loop already ended). Fails when building fails.
    static Result<TestApp> start(AppBuilder builder, ShellContext context, RunEventHandler handler = nullptr);

    TestApp(TestApp&&) noexcept;
    TestApp& operator=(TestApp&&) noexcept;
    ~TestApp();

    const AppHandle& handle() const;
    HeadlessBackend& backend() const;

    // The exit code once the loop ended (App::run_return's result), or none on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running() const;

    // Runs `fn` on the UI thread and waits for it. Fails when the loop is gone.
    Status run_sync(std::function<void()> fn);

    // A second launch of the application with these arguments and working folder.
    void second_instance(std::vector<std::string> args, std::string cwd);

    struct Impl;

private:
    explicit TestApp(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
