// The Linux backend: GTK 3 windows, WebKitGTK web views, Ayatana AppIndicator tray.
// Everything here runs on the UI thread (the thread that runs gtk_main), except
// UiQueue::post and is_ui_thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/backend.h"

typedef struct _AppIndicator AppIndicator;

namespace platform::gtk {

// Jobs for the UI thread: a FIFO drained by an idle source on GLib's default context.
class UiQueue : public std::enable_shared_from_this<UiQueue> {
public:
    // Any thread. False once the queue was closed (the loop has ended).
    bool post(std::function<void()> job);
    // Puts `job` before everything queued so far.
    bool post_front(std::function<void()> job);
    // Refuses every later job; queued ones are destroyed unrun.
    void close();

private:
    bool push(std::function<void()> job, bool front);
    static gboolean drain(gpointer self);

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
    bool closed_ = false;
};

// Asks the session bus's status-notifier watcher whether a host is registered; false
// without a bus or a watcher (gtk/tray_host.cpp).
bool status_notifier_host_registered();

class GtkBackend;

// The script-message channel of the page's bridge.
inline constexpr const char* kIpcChannel = "ovelo_ipc";

// Adds `source` to run in the top frame at document start, after the scripts added before.
void add_user_script(WebKitUserContentManager* content, const std::string& source);

// One native window with its web view.
struct WebWindow {
    GtkBackend* backend = nullptr;
    std::uint64_t id = 0;
    std::string label;
    GtkWidget* window = nullptr;            // GtkWindow
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;  // own reference
    GtkCssProvider* css = nullptr;          // own reference; the window background
    BackendWindowCallbacks callbacks;
    std::vector<ProcessFailedHandler> failure_handlers;
    std::optional<Theme> theme;
    bool minimized = false;
    bool fullscreen = false;
    bool above = false;                     // kept above other windows
    GtkWidget* box = nullptr;               // holds the menu bar (when a page set one) and the view
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accels = nullptr;        // own reference; the menu bar's accelerators
    bool inspector_open = false;
    bool responsive = true;
    int x = 0, y = 0, width = 0, height = 0;  // last configure-event, logical
};

// An open popup menu; see show_popup.
struct Popup;

// A tray icon a page made.
struct PageTrayWidgets {
    AppIndicator* indicator = nullptr;      // own reference
    GtkWidget* menu = nullptr;              // own reference
    std::string icon_file;
};

class GtkBackend final : public Backend {
public:
    GtkBackend(std::string secret);
    ~GtkBackend() override;

    std::string name() const override { return "gtk"; }
    void init(BackendEvents events, const ShellContext& context) override;
    void run(std::function<void()> on_ready) override;
    void quit() override;
    bool post(std::function<void()> job) override;
    bool is_ui_thread() const override;

    void prepare_webview() override;
    Status create_window(std::uint64_t id, const WindowOptions& options, BackendWindowCallbacks callbacks) override;
    Status destroy_window(std::uint64_t id) override;
    Status show_window(std::uint64_t id) override;
    Status hide_window(std::uint64_t id) override;
    Status unminimize_window(std::uint64_t id) override;
    Status focus_window(std::uint64_t id) override;
    Status minimize_window(std::uint64_t id) override;
    Status toggle_maximize_window(std::uint64_t id) override;
    Status start_dragging_window(std::uint64_t id) override;
    Status set_window_title(std::uint64_t id, const std::string& title) override;
    Status set_window_theme(std::uint64_t id, std::optional<Theme> theme) override;
    Status set_window_background_color(std::uint64_t id, std::optional<Rgba> color) override;
    Result<WindowInfo> window_info(std::uint64_t id) override;
    Status set_window_placement(std::uint64_t id, const WindowPlacement& placement) override;
    Status reload_webview(std::uint64_t id) override;
    Status load_url(std::uint64_t id, const std::string& url) override;
    Result<std::string> webview_url(std::uint64_t id) override;
    Status with_native_webview(std::uint64_t id, const std::function<void(NativeWebview&)>& fn) override;
    Status emit_to_webview(std::uint64_t id, const std::string& event, const Json& payload) override;

    void show_popup(std::uint64_t window_id, const Menu& menu, std::optional<LogicalPosition> position,
                    std::function<void(Status)> on_closed) override;
    Status build_tray(const TrayBuilder& builder) override;
    bool tray_host_present() override;   // gtk/tray_host.cpp
    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) override;

    Status set_window_menu(std::uint64_t window_id, const std::optional<Menu>& menu) override;
    Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) override;
    Result<std::vector<MonitorInfo>> monitors() override;
    Result<std::pair<int, int>> cursor_position() override;
    Result<WebviewBounds> webview_bounds(std::uint64_t window_id) override;
    Status toggle_devtools(std::uint64_t window_id) override;
    // Drops a window's menu bar and its accelerators.
    void remove_window_menu(WebWindow& w);

    // Runs the window's process-failed handlers with `args` (test hook and web-view signals).
    std::size_t report_process_failed(WebWindow& w, const ProcessFailedArgs& args);
    WebWindow* find(std::uint64_t id);
    // The window that holds this web view, if one does.
    WebWindow* window_of_view(WebKitWebView* view);

    // Signal handlers reach these.
    void on_ipc_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
    void on_asset_request(WebKitURISchemeRequest* request);
    void on_window_destroyed(WebWindow& w);
    void on_menu_item(const std::string& id);
    void run_editing_command(std::uint64_t window_id, const char* command);
    const BackendEvents& events() const { return events_; }
    bool shutting_down() const { return shutting_down_; }

private:
    WebKitWebContext* web_context();
    // Web views and their content managers (gtk_spare_view.cpp). A content manager starts
    // with the bridge script and the IPC channel; a web view comes with a reference of
    // its own (sunk), which the caller drops once a container holds it.
    struct SpareView {
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;   // own reference
    };
    WebKitUserContentManager* new_content_manager();
    WebKitWebView* new_web_view(WebKitUserContentManager* content);
    // The prepared view, handed over once; both members empty when there is none.
    SpareView take_spare_view();
    void drop_spare_view();
    GtkWidget* build_menu(const Menu& menu, std::uint64_t window_id);
    void append_items(GtkWidget* shell, const std::vector<MenuItem>& items, std::uint64_t window_id,
                      GtkAccelGroup* accels = nullptr);
    Result<std::string> tray_folder();
    void remove_page_trays();
    Result<std::string> write_tray_icon(const Icon& icon, const std::string& name);
    void apply_theme(WebWindow& w);
    void apply_background(WebWindow& w, std::optional<Rgba> color);
    void remove_tray_icons();

    std::shared_ptr<UiQueue> queue_ = std::make_shared<UiQueue>();
    std::thread::id ui_thread_;
    bool quit_requested_ = false;
    bool shutting_down_ = false;

    BackendEvents events_;
    ShellContext context_;
    std::string secret_;                    // hex; held by the page's bridge script only
    std::string bridge_script_;             // bridge.js with the secret filled in
    WebKitWebContext* web_context_ = nullptr;
    SpareView spare_;                       // prepared ahead of the first window
    std::map<std::uint64_t, std::unique_ptr<WebWindow>> windows_;
    gboolean default_prefer_dark_ = FALSE;

    AppIndicator* tray_ = nullptr;
    GtkWidget* tray_menu_ = nullptr;        // own reference
    std::string tray_dir_;                  // private folder for the icon file
    int tray_icon_serial_ = 0;
    std::vector<GtkWidget*> dialogs_;       // open message dialogs
    std::map<std::string, PageTrayWidgets> page_trays_;
    int page_tray_serial_ = 0;
};

// The live backend (one at a time), for the test hooks.
GtkBackend* live_backend();

}  // namespace platform::gtk
