// The Linux backend: GTK 3 windows, WebKitGTK web views, Ayatana AppIndicator tray.
// Everything here runs on the UI thread (the thread that runs gtk_main).
//   gtk_backend.cpp  the backend's lifecycle and factory
//   web_context.cpp  the web views' shared context: profile folder, the shell's own scheme
//   ipc_bridge.cpp   the native side of bridge.js: page calls in, answers and events out
//   web_process_module.cpp  loaded by WebKit into each web process: the bridge's
//                    direct line to the shell
//   web_window.cpp   one window with its web view, built in named steps, and its signals
//   gtk_spare_view.cpp  web views, and the spare one prepared ahead of the first window
//   display_loss.cpp the end of the X display
//   window_ops.cpp   the window's operations
//   gtk_menus.cpp    menus, popup menus and message dialogs
//   gtk_page_menus.cpp  a window's menu bar, which pages build
//   gtk_tray.cpp     tray icons: the application's own and those pages make
//   tray_host.cpp    whether the desktop shows tray icons
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/main_queue.h"
#include "platform/backend.h"

typedef struct _AppIndicator AppIndicator;

namespace platform::gtk {

inline std::string or_empty(const char* text) { return text ? text : ""; }

// The web views' shared context: where they keep their data, and the pages the shell
// serves itself under "ovelo://localhost/<path>".
class WebContext {
public:
    static constexpr const char* kScheme = "ovelo";
    WebContext(std::filesystem::path profile_dir,
               std::function<std::optional<AssetResponse>(const std::string&)> asset);
    ~WebContext();
    WebContext(const WebContext&) = delete;
    WebContext& operator=(const WebContext&) = delete;
    WebKitWebContext* get();  // made on first use
    static bool is_own_page(const std::string& url);

private:
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    std::filesystem::path profile_dir_;
    std::function<std::optional<AssetResponse>(const std::string&)> asset_;
    WebKitWebContext* context_ = nullptr;
};

// The native side of the page's bridge (bridge.js): the script with this launch's secret,
// and the calls that come back with it.
class IpcBridge {
public:
    static constexpr const char* kChannel = "ovelo_ipc";
    explicit IpcBridge(std::string secret);
    const std::string& script() const { return script_; }
    // One message from the page of `view`: one call or a batch of them. Hands each
    // well-formed call to `sink` while `alive` (the window) holds, answers everything
    // else at once.
    void on_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive, JSCValue* value,
                    WebKitScriptMessageReply* reply) const;
    // The same for a call that came by the web-process module (web_process_module.cpp) as
    // a user message; false for any other user message.
    bool on_user_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive,
                         WebKitUserMessage* message) const;
    // Runs the page's listeners of `event`.
    static void emit(WebKitWebView* view, const std::string& event, const Json& payload);

private:
    class Answers;
    struct Sender;
    void on_text(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive, GBytes* bytes,
                 const std::shared_ptr<Answers>& answers, const Sender& sender) const;
    std::string secret_;  // hex; held by the page's bridge script only
    std::string script_;
};

// Asks the session bus's status-notifier watcher whether a host is registered; false
// without a bus or a watcher (gtk/tray_host.cpp).
bool status_notifier_host_registered();

class GtkBackend;
struct Popup;  // a popup menu while it is shown (gtk_menus.cpp)
// The widgets of a menu by the keys of their items (an item may show in several places);
// the menu owns them.
using MenuIndex = std::unordered_map<std::string, std::vector<GtkWidget*>>;

// Adds `source` to run in the top frame at document start, after the scripts added before.
void add_user_script(WebKitUserContentManager* content, const std::string& source);

// One native window with its web view. The core owns it; its destructor destroys the
// native window.
class WebWindow final : public BackendWindow {
public:
    // Builds the window in named steps (see web_window.cpp).
    static Result<std::unique_ptr<WebWindow>> build(GtkBackend& backend, const WindowOptions& options,
                                                    WindowSink& sink);
    ~WebWindow() override;

    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status focus() override;
    Status minimize() override;
    Status toggle_maximize() override;
    Status set_fullscreen(bool fullscreen) override;
    Status start_dragging() override;
    Status set_title(const std::string& title) override;
    Status set_theme(std::optional<Theme> theme) override;
    Status set_background_color(std::optional<Rgba> color) override;
    Result<WindowInfo> info() override;
    Status set_placement(const WindowPlacement& placement) override;
    Status reload() override;
    Status load_url(const std::string& url) override;
    Result<std::string> url() override;
    Status native_webview() override { return ok_status(); }
    Status emit(const std::string& event, const Json& payload) override;
    void show_popup(const Menu& menu, std::optional<LogicalPosition> position,
                    std::function<void(Status)> on_closed) override;
    Status set_menu(const std::optional<Menu>& menu) override;
    Status update_menu_item(const MenuItem& item) override;
    Result<WebviewBounds> webview_bounds() override;
    Status toggle_devtools() override;

    // Runs the process-failed handlers with `args` (web-view signals and the test hook).
    std::size_t report_process_failed(const ProcessFailedArgs& args);
    // Where a download the page started goes: a path, or nothing to refuse it.
    std::optional<std::string> download_destination(const std::string& url, const std::string& suggested_name);
    // The window that holds this web view, if one does.
    static WebWindow* of_view(WebKitWebView* view);
    // The view's committed top-frame document: the id the core gave it (0: none yet) and
    // its URL.
    struct Document {
        std::uint64_t id = 0;
        std::string url;
    };
    static Document document_of(WebKitWebView* view);
    // The document that announced `token` (web_process_channel.h); one that is no longer
    // the view's committed document, or an unknown token, gives kGoneDocument.
    static Document document_of(WebKitWebView* view, const std::string& token);
    static constexpr std::uint64_t kGoneDocument = UINT64_MAX;

private:
    WebWindow(GtkBackend& backend, WindowSink& sink) : backend_(backend), sink_(sink) {}
    static constexpr const char* kWindowKey = "ovelo-web-window";
    // The steps of build().
    void add_scripts(const WindowOptions& o, WebKitUserContentManager* spare);
    void create_view(WebKitWebView* spare);
    void create_window(const WindowOptions& o);
    void add_style(const WindowOptions& o);
    void connect_signals();
    void load_and_show(const WindowOptions& o);

    void apply_theme();
    void apply_background(std::optional<Rgba> color);
    void remove_menu();
    void disconnect();

    // Signal handlers.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer self);
    static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static void on_prefer_dark(GObject*, GParamSpec*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
    static void on_title(GObject* view, GParamSpec*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_responsive(GObject* view, GParamSpec*, gpointer self);
    static void on_inspector_closed(WebKitWebInspector*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);

    GtkBackend& backend_;
    WindowSink& sink_;
    GtkWidget* window_ = nullptr;  // GtkWindow
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;  // own reference
    GtkCssProvider* css_ = nullptr;  // own reference; the window background
    GtkSettings* settings_ = nullptr;  // the screen's, shared by its windows (the dark preference)
    bool native_gone_ = false;  // GTK destroyed the window already
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once this object ends
    // The popup menu this window shows, until it closed: a window shows one at a time.
    std::shared_ptr<Popup*> open_popup_ = std::make_shared<Popup*>(nullptr);
    std::optional<Theme> theme_;
    GtkWidget* box_ = nullptr;  // holds the menu bar (when a page set one) and the view
    GtkWidget* menubar_ = nullptr;
    GtkAccelGroup* accels_ = nullptr;  // own reference; the menu bar's accelerators
    MenuIndex menu_index_;  // the items of the menu bar by key
    bool minimized_ = false;
    bool fullscreen_ = false;
    bool above_ = false;  // kept above other windows
    bool responsive_ = true;
    bool inspector_open_ = false;
    Document document_;  // the committed top-frame document
    std::map<std::string, Document> announced_;  // tokens of the committed document's globals
    int x_ = 0, y_ = 0, width_ = 0, height_ = 0;  // last configure-event, logical
};

// A tray icon on the session bus (gtk_tray.cpp): the application's own or one a page made.
struct TrayIndicator {
    AppIndicator* indicator = nullptr;  // own reference
    GtkWidget* menu = nullptr;  // own reference
    MenuIndex index;  // the items of `menu` by key
    std::string icon_file;  // the shown icon's name in the trays' folder (without ".png"); empty: none
    std::size_t icon_key = 0;  // the shown icon's size and pixels, hashed
};

class GtkBackend final : public Backend {
public:
    explicit GtkBackend(std::string secret);
    ~GtkBackend() override;

    std::string name() const override { return "gtk"; }
    void init(BackendInit init) override;
    void run() override;
    void quit() override;
    void prepare_webview() override;
    Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& options, WindowSink& sink) override;
    Status build_tray(const TrayBuilder& builder) override;
    bool tray_host_present() override;  // gtk/tray_host.cpp
    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) override;

    Result<std::vector<MonitorInfo>> monitors() override;
    Result<std::pair<int, int>> cursor_position() override;
    Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) override;

    // What the windows share.
    const ShellContext& context() const { return context_; }
    WebContext& web_context() { return *web_context_; }
    const IpcBridge& bridge() const { return bridge_; }
    gboolean default_prefer_dark() const { return default_prefer_dark_; }
    bool shutting_down() const { return shutting_down_; }
    void menu_clicked(const std::string& id) {
        if (events_.menu_clicked) events_.menu_clicked(id);
    }
    // Web views and their content managers (gtk_spare_view.cpp). A content manager starts
    // with the bridge script and the IPC channel; a web view comes with a reference of
    // its own (sunk), which the caller drops once a container holds it.
    struct SpareView {
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;  // own reference
    };
    WebKitUserContentManager* new_content_manager();
    WebKitWebView* new_web_view(WebKitUserContentManager* content);
    // The prepared view, handed over once; both members empty when there is none.
    SpareView take_spare_view();

    // A menu built from `menu` (own reference); predefined items act on `view` when given.
    // With `index`, its items are listed there by key.
    GtkWidget* build_menu(const Menu& menu, WebKitWebView* view, MenuIndex* index = nullptr);
    // Appends the items to a menu or menu bar; with `accels`, their accelerators are keys
    // of the window (a menu bar's), else only shown.
    void append_items(GtkWidget* shell, const std::vector<MenuItem>& items, WebKitWebView* view,
                      GtkAccelGroup* accels = nullptr, MenuIndex* index = nullptr);
    // Changes the items of `index` whose key is item.key to `item`, each in its place: a
    // submenu its text and state, any other item a new widget.
    void update_items(MenuIndex& index, const MenuItem& item, WebKitWebView* view, GtkAccelGroup* accels);
    Status update_page_tray_item(const std::string& id, const MenuItem& item) override;

private:
    // What a tray icon shows.
    struct TrayLook {
        const Icon* icon = nullptr;
        std::string no_icon;  // the icon name shown without an icon; empty: none
        const Menu* menu = nullptr;
        std::string tooltip;
        std::string title;
        std::string label;  // beside the icon
        bool visible = true;
    };
    Status show_indicator(TrayIndicator& tray, const std::string& id, const TrayLook& look);
    void drop_indicator(TrayIndicator& tray);
    Result<std::string> tray_folder();
    Status write_tray_icon(const Icon& icon, const std::string& name);
    void remove_tray_icon(const std::string& name);
    void remove_trays();  // the indicators and their icon files
    void remove_tray_icons();  // the trays' folder
    void drop_spare_view();

    std::shared_ptr<MainQueue> queue_;
    bool quit_requested_ = false;
    bool shutting_down_ = false;
    BackendEvents events_;
    ShellContext context_;
    IpcBridge bridge_;
    std::unique_ptr<WebContext> web_context_;
    SpareView spare_;  // prepared ahead of the first window
    gboolean default_prefer_dark_ = FALSE;

    TrayIndicator tray_;  // the application's
    std::map<std::string, TrayIndicator> page_trays_;
    std::string tray_dir_;  // private folder for the icon files
    int tray_icon_serial_ = 0;
    std::vector<GtkWidget*> dialogs_;  // open message dialogs
};

}  // namespace platform::gtk
