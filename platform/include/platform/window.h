// Web-view windows: one native window holding one web view, addressed by label.
// Operations called on the UI thread run at once; from another thread they are
// posted (queries wait for their answer). destroy_window is always queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/url.h"

namespace platform {

enum class Theme { Light, Dark };

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    bool operator==(const Rgba&) const = default;
};

enum class PageLoadEvent { Started, Finished };

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPosition {
    double x = 0;
    double y = 0;
};

// A handle to a window by id; stays valid (and harmless) after the window is gone:
// operations on a gone window answer an error.
class Window {
public:
    Window() = default;
    Window(AppHandle app, std::uint64_t id, std::string label)
        : app_(std::move(app)), id_(id), label_(std::move(label)) {}

    const std::string& label() const { return label_; }
    std::uint64_t id() const { return id_; }
    const AppHandle& app() const { return app_; }

private:
    AppHandle app_;
    std::uint64_t id_ = 0;
    std::string label_;
};

// The web view inside a window (one per window, same label).
using Webview = Window;

struct NewWindowRequest {
    Url url;
    std::string features;
    bool user_gesture = false;  // asked while handling the user's click or key
    bool document_admitted = false;  // the window's top-frame document has the bridge
};

// The kinds of web-view process failure, numbered from 0 as WebView2 numbers them; every
// backend reports with these numbers. A number outside them is an unrecognised failure.
struct ProcessFailedKind {
    enum : std::int32_t {
        BrowserProcessExited,
        RenderProcessExited,
        RenderProcessUnresponsive,
        FrameRenderProcessExited,
        UtilityProcessExited,
        SandboxHelperProcessExited,
        GpuProcessExited,
        PpapiPluginProcessExited,
        PpapiBrokerProcessExited,
        UnknownProcessExited
    };
};

// Why a process failed (ProcessFailedDetails::reason), numbered from 0 as WebView2 numbers it.
struct ProcessFailedReason {
    enum : std::int32_t { Unexpected, Unresponsive, Terminated, Crashed, LaunchFailed, OutOfMemory, ProfileDeleted };
};

// What the platform reports when a web-view process fails. Fields mirror what the
// shell reads: the kind, and — only where the platform offers it — reason and exit code.
struct ProcessFailedDetails {
    std::int32_t reason = 0;
    std::uint32_t exit_code = 0;
};
struct ProcessFailedArgs {
    Result<std::int32_t> kind = std::int32_t{0};  // reading the kind may fail
    std::optional<ProcessFailedDetails> details;  // the "second interface"
};
using ProcessFailedHandler = std::function<Status(const ProcessFailedArgs*)>;

// The native web view, reached through with_native_webview on the UI thread.
class NativeWebview {
public:
    virtual ~NativeWebview() = default;
    // Subscribes to process failures for as long as this web view lives.
    virtual Status add_process_failed_handler(ProcessFailedHandler handler) = 0;
};

struct WindowOptions {
    std::string label;
    std::string url;  // first page (an external address)
    std::string title;
    // Both shrink to the work area of the screens there are (see window_fit.h).
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    // The window's top-left corner; none: centred in the work area of the primary monitor.
    std::optional<LogicalPosition> position;
    bool resizable = true;
    bool visible = true;
    bool decorations = true;
    bool drag_drop_handler = true;  // the web view's own file drag-and-drop
    std::optional<Theme> theme;
    std::optional<Rgba> background_color;  // window and web view
    std::vector<std::string> init_scripts;  // main frame, document start, in order

    // Navigations of the top frame: return true to let one proceed.
    std::function<bool(const Url&)> on_navigation;
    // Navigations of any frame (iframes and the top frame alike), asked first: return
    // false for what no frame may load. Frames are otherwise free to load any origin.
    std::function<bool(const Url&)> on_frame_navigation;
    // A download the page started: the path to save it to, or nothing to refuse it. No
    // handler: every download is refused.
    std::function<std::optional<std::filesystem::path>(const Url& url, const std::string& suggested_name)> on_download;
    // Every request for a new window is refused; the handler decides what else happens.
    std::function<void(const NewWindowRequest&)> on_new_window;
    std::function<void(const Webview&, const Url& url, PageLoadEvent)> on_page_load;
    std::function<void(const Webview&, const std::string& title)> on_title_changed;
};

Result<Window> build_webview_window(const AppHandle& app, WindowOptions options);

std::optional<Window> find_webview_window(const AppHandle& app, const std::string& label);
std::vector<Window> all_windows(const AppHandle& app);

Status show_window(const Window& w);
Status hide_window(const Window& w);
Status unminimize_window(const Window& w);
Status focus_window(const Window& w);
Status set_window_title(const Window& w, const std::string& title);
Status set_window_theme(const Window& w, std::optional<Theme> theme);
Status set_window_background_color(const Window& w, std::optional<Rgba> color);
Result<bool> is_window_visible(const Window& w);
Status destroy_window(const Window& w);
Status reload_webview(const Window& w);
// Loads `url` in the window's web view, as a navigation of its top frame.
Status load_webview_url(const Window& w, const std::string& url);
Result<std::string> webview_url(const Window& w);

// Everything the window controls and queries of the page need, in one snapshot.
struct WindowInfo {
    int x = 0, y = 0;  // outer position, physical pixels
    int width = 0, height = 0;  // inner size, physical pixels
    double scale_factor = 1.0;
    bool visible = false, minimized = false, maximized = false, focused = false;
    bool decorated = true, resizable = true, fullscreen = false;
    bool always_on_top = false;
    std::string title;
    std::optional<Theme> theme;
};
Result<WindowInfo> window_info(const Window& w);

// Restores a saved placement (window-state facility). Unset fields stay as they are.
struct WindowPlacement {
    std::optional<std::pair<int, int>> position;  // physical pixels
    std::optional<std::pair<int, int>> size;  // inner, physical pixels
    std::optional<bool> maximized;
};
Status set_window_placement(const Window& w, const WindowPlacement& p);

Status minimize_window(const Window& w);
Status toggle_maximize_window(const Window& w);
// Asks the window to close, as its close button would (a CloseRequested event).
Status request_close_window(const Window& w);
// Starts moving the window with the pointer (page-drawn title bars).
Status start_dragging_window(const Window& w);

// Runs `fn` with the window's native web view on the UI thread (at once when
// called there, else posted). Fails when the window is gone.
Status with_native_webview(const Window& w, std::function<void(NativeWebview&)> fn);

}  // namespace platform
