// The Linux backend's loop, windows, web views, IPC bridge and own-origin pages.
#include "gtk/gtk_backend.h"

#include <gdk/gdkx.h>
#undef Status   // Xlib's macro; the shell's Status is a type

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "gtk/bridge_js.h"
#include "gtk/display_loss.h"
#include "gtk/resize_border.h"
#include "platform/gtk_test_hooks.h"
#include "platform/os.h"

namespace platform::gtk {

namespace {

constexpr const char* kScheme = "ovelo";
constexpr std::string_view kSchemePrefix = "ovelo:";
constexpr const char* kSecretPlaceholder = "__OVELO_BRIDGE_SECRET__";

GtkBackend* g_live = nullptr;

std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string or_empty(const char* text) { return text ? text : ""; }

// The local data folder of the application, as the core resolves it on Linux.
std::filesystem::path local_data_dir(const std::string& identifier) {
    std::filesystem::path base;
    auto xdg = os::env_var("XDG_DATA_HOME");
    if (xdg && !xdg->empty() && xdg->front() == '/') {
        base = *xdg;
    } else {
        auto home = os::env_var("HOME");
        base = std::filesystem::path(home && !home->empty() ? *home : g_get_home_dir()) / ".local" / "share";
    }
    return base / identifier;
}

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

guint32 server_time(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

Error no_window(std::uint64_t id) { return make_error("window " + std::to_string(id) + " not found"); }

// The answer to one page call. WebKit's reply object is only touched on the UI thread:
// answers from other threads are carried there through the queue.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<UiQueue> queue)
        : reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          queue_(std::move(queue)),
          ui_thread_(std::this_thread::get_id()) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { answer(false, Json("the call was dropped without an answer")); }

    void answer(bool ok, const Json& value) {
        if (answered_.exchange(true)) return;
        // {"ok":…,"value":…} written straight, without copying the value into a new object.
        std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
        text += dump_json(value);
        text += '}';
        auto* reply = reply_;
        auto* context = context_;
        auto deliver = [reply, context, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(context, text.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        // Once the loop is gone the page is gone too; the references are left behind.
        if (std::this_thread::get_id() == ui_thread_) deliver();
        else queue_->post(std::move(deliver));
    }

private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<UiQueue> queue_;
    std::thread::id ui_thread_;
    std::atomic<bool> answered_{false};
};

// ---- signal handlers -----------------------------------------------------------

WebWindow& rec(gpointer data) { return *static_cast<WebWindow*>(data); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& w = rec(data);
    if (w.backend->events().close_requested) w.backend->events().close_requested(w.id);
    return TRUE;   // the window stays; the core decides
}

void on_destroy(GtkWidget*, gpointer data) { rec(data).backend->on_window_destroyed(rec(data)); }

void report_window_event(WebWindow& w, WindowEvent::Kind kind) {
    if (w.backend->events().window_event) w.backend->events().window_event(w.id, kind);
}

gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    report_window_event(rec(data), WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    report_window_event(rec(data), WindowEvent::Kind::Unfocused);
    return FALSE;
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto& w = rec(data);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    bool moved = x != w.x || y != w.y;
    bool resized = width != w.width || height != w.height;
    w.x = x, w.y = y, w.width = width, w.height = height;
    if (resized) report_window_event(w, WindowEvent::Kind::Resized);
    if (moved) report_window_event(w, WindowEvent::Kind::Moved);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& w = rec(data);
    w.minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w.above = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    return FALSE;
}

std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    return request ? or_empty(webkit_uri_request_get_uri(request)) : std::string();
}

// Schemes whose loads come back with a response, where WebKit says which frame a load
// is for. Navigations elsewhere (mailto:, tel:, ...) never get that far.
bool answered_by_a_response(const std::string& uri) {
    const char* scheme = g_uri_peek_scheme(uri.c_str());   // lower case and interned, or null
    if (!scheme) return false;
    const std::string_view s = scheme;
    return s == "http" || s == "https" || s == "file" || s == "data" || s == "blob" || s == kScheme;
}

// WebKitGTK's navigation decisions do not say whether they are for the top frame or for
// a frame inside the page. Navigations of pages that answer with a response therefore
// go ahead (unless no frame may load them) and the top frame's guard decides at the
// response, which WebKit marks as the top frame's own document; frames of other origins
// load untouched. Everything else is decided at once, as the top frame's.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& w = rec(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        std::string uri = response ? or_empty(webkit_uri_response_get_uri(response)) : std::string();
        if (uri.empty()) uri = or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision)));
        if (w.callbacks.navigation && !w.callbacks.navigation(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;   // WebKit's own handling: shown, or a download
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = request_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        if (w.callbacks.new_window) w.callbacks.new_window(uri);
        return TRUE;
    }
    bool proceed = !w.callbacks.frame_navigation || w.callbacks.frame_navigation(uri);
    if (proceed && !answered_by_a_response(uri)) proceed = !w.callbacks.navigation || w.callbacks.navigation(uri);
    if (proceed) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A top-frame navigation that failed before any response (a host that does not resolve,
// a refused connection) never met the guard at the response: it meets it now, so an
// address of another origin still goes to the guard (and from there to the browser) and
// the page stays, instead of an error page in its place.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto& w = rec(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    const std::string uri = or_empty(failing_uri);
    if (!answered_by_a_response(uri) || !w.callbacks.navigation) return FALSE;
    return w.callbacks.navigation(uri) ? FALSE : TRUE;   // refused: no error page
}

// A download's destination comes from the window it started in; without an answer
// (no such window any more, or a refusal) it is cancelled before anything is written.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    std::optional<std::string> path;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const std::string uri = request ? or_empty(webkit_uri_request_get_uri(request)) : std::string();
    if (WebWindow* w = backend->window_of_view(webkit_download_get_web_view(download)); w && w->callbacks.download)
        path = w->callbacks.download(uri, or_empty(suggested_name));
    if (path) webkit_download_set_destination(download, path->c_str());
    else webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto& w = rec(data);
    if (w.callbacks.new_window) w.callbacks.new_window(request_uri(action));
    return nullptr;   // no new window, ever
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& w = rec(data);
    if (!w.callbacks.page_load) return;
    if (event == WEBKIT_LOAD_STARTED)
        w.callbacks.page_load(or_empty(webkit_web_view_get_uri(view)), PageLoadEvent::Started);
    else if (event == WEBKIT_LOAD_FINISHED)
        w.callbacks.page_load(or_empty(webkit_web_view_get_uri(view)), PageLoadEvent::Finished);
}

void on_title(GObject* view, GParamSpec*, gpointer data) {
    auto& w = rec(data);
    if (w.callbacks.title_changed) w.callbacks.title_changed(or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view))));
}

// A web process that ended is a renderer failure: reason 3 crashed, 5 out of memory,
// 2 terminated. WebKit gives no exit code.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& w = rec(data);
    std::int32_t code = 3;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) code = 5;
    else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) code = 2;
    w.responsive = true;
    w.backend->report_process_failed(w, ProcessFailedArgs{1, ProcessFailedDetails{code, 0}});
}

void on_responsive(GObject* view, GParamSpec*, gpointer data) {
    auto& w = rec(data);
    bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
    bool became_unresponsive = w.responsive && !responsive;
    w.responsive = responsive;
    if (became_unresponsive) w.backend->report_process_failed(w, ProcessFailedArgs{2, ProcessFailedDetails{1, 0}});
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto& w = rec(data);
    w.backend->on_ipc_message(w, value, reply);
    return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkBackend*>(self)->on_asset_request(request);
}

class GtkNativeWebview final : public NativeWebview {
public:
    explicit GtkNativeWebview(WebWindow& w) : w_(w) {}
    Status add_process_failed_handler(ProcessFailedHandler handler) override {
        if (!handler) return make_error("no process-failed handler given");
        w_.failure_handlers.push_back(std::move(handler));
        return ok_status();
    }

private:
    WebWindow& w_;
};

}  // namespace

GtkBackend* live_backend() { return g_live; }

// ---- UiQueue ---------------------------------------------------------------------

bool UiQueue::post(std::function<void()> job) { return push(std::move(job), false); }
bool UiQueue::post_front(std::function<void()> job) { return push(std::move(job), true); }

bool UiQueue::push(std::function<void()> job, bool front) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        if (front) jobs_.push_front(std::move(job));
        else jobs_.push_back(std::move(job));
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (schedule) {
        auto* keep = new std::shared_ptr<UiQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &UiQueue::drain, keep,
                        [](gpointer p) { delete static_cast<std::shared_ptr<UiQueue>*>(p); });
    }
    return true;
}

gboolean UiQueue::drain(gpointer data) {
    UiQueue& self = **static_cast<std::shared_ptr<UiQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(self.mutex_);
        batch.swap(self.jobs_);
        if (batch.empty()) {
            self.scheduled_ = false;
            return G_SOURCE_REMOVE;
        }
    }
    for (auto& job : batch) {
        if (job) job();
    }
    return G_SOURCE_CONTINUE;   // once more, for jobs posted meanwhile
}

void UiQueue::close() {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(jobs_);
}

// ---- the backend -------------------------------------------------------------------

GtkBackend::GtkBackend(std::string secret)
    : ui_thread_(std::this_thread::get_id()), secret_(std::move(secret)) {
    bridge_script_ = kBridgeScript;
    bridge_script_.replace(bridge_script_.find(kSecretPlaceholder), std::string_view(kSecretPlaceholder).size(),
                           "\"" + secret_ + "\"");
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &default_prefer_dark_, nullptr);
    g_live = this;
}

GtkBackend::~GtkBackend() {
    shutting_down_ = true;
    queue_->close();
    while (!windows_.empty()) gtk_widget_destroy(windows_.begin()->second->window);
    while (!dialogs_.empty()) gtk_widget_destroy(dialogs_.back());   // closed unanswered
    if (tray_) g_object_unref(tray_);
    if (tray_menu_) {
        gtk_widget_destroy(tray_menu_);
        g_object_unref(tray_menu_);
    }
    remove_page_trays();
    remove_tray_icons();
    drop_spare_view();
    if (web_context_) g_object_unref(web_context_);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", default_prefer_dark_, nullptr);
    if (g_live == this) g_live = nullptr;
}

void GtkBackend::init(BackendEvents events, const ShellContext& context) {
    events_ = std::move(events);
    context_ = context;
    static bool named = false;   // GLib takes the name once per process
    if (!named && !context_.product_name.empty()) {
        g_set_application_name(context_.product_name.c_str());
        named = true;
    }
    // Both parts of WM_CLASS and the Wayland app id are the bundle identifier, which names
    // the launcher, the icons, the autostart entry and the notifications' desktop entry.
    if (!context_.identifier.empty()) {
        g_set_prgname(context_.identifier.c_str());
        gdk_set_program_class(context_.identifier.c_str());
    }
}

void GtkBackend::run(std::function<void()> on_ready) {
    ui_thread_ = std::this_thread::get_id();
    watch_display_loss([this] {
        if (events_.display_lost) events_.display_lost();
    });
    if (on_ready) queue_->post_front(std::move(on_ready));
    if (!quit_requested_) gtk_main();
    queue_->close();
    remove_tray_icons();   // the process ends next, often without running destructors
}

void GtkBackend::remove_tray_icons() {
    if (tray_dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(tray_dir_, ec);
    tray_dir_.clear();
}

void GtkBackend::quit() {
    if (!is_ui_thread()) {
        post([this] { quit(); });
        return;
    }
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

bool GtkBackend::post(std::function<void()> job) { return queue_->post(std::move(job)); }

bool GtkBackend::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

WebWindow* GtkBackend::find(std::uint64_t id) {
    auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
}

WebWindow* GtkBackend::window_of_view(WebKitWebView* view) {
    if (!view) return nullptr;
    for (auto& [id, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

WebKitWebContext* GtkBackend::web_context() {
    if (web_context_) return web_context_;
    auto profile = local_data_dir(context_.identifier) / "EBWebView" / "Default";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", profile.c_str(), "base-cache-directory",
                                        (profile / "Cache").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(web_context_, TRUE);
    webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
    g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    return web_context_;
}

Status GtkBackend::create_window(std::uint64_t id, const WindowOptions& o, BackendWindowCallbacks callbacks) {
    if (windows_.count(id)) return make_error("a window with id " + std::to_string(id) + " already exists");
    auto owned = std::make_unique<WebWindow>();
    WebWindow& w = *owned;
    w.backend = this;
    w.id = id;
    w.label = o.label;
    w.callbacks = std::move(callbacks);
    w.theme = o.theme;

    // Scripts: the bridge first, then the window's own, each in the top frame at document start.
    // The view prepared while the caller waited is adopted when there is one.
    SpareView spare = take_spare_view();
    w.content = spare.content ? spare.content : new_content_manager();
    for (const auto& source : o.init_scripts) add_user_script(w.content, source);
    g_signal_connect(w.content, (std::string("script-message-with-reply-received::") + kIpcChannel).c_str(),
                     G_CALLBACK(on_script_message), &w);
    w.view = spare.view ? spare.view : new_web_view(w.content);
    // Scripts may ask for new windows without a click too: each request reaches the
    // new-window handler and is refused there.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(w.view), TRUE);
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(o.inner_size.width), static_cast<int>(o.inner_size.height));
    if (o.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(o.min_inner_size->width);
        hints.min_height = static_cast<int>(o.min_inner_size->height);
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(win, o.resizable);
    gtk_window_set_decorated(win, o.decorations);
    if (const auto& icon = context_.default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                      icon->height, icon->width * 4);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    // The view fills a box, so a menu bar a page sets can sit above it.
    w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view), TRUE, TRUE, 0);
    gtk_widget_show(w.box);
    // A frameless window brings its own resize border, above the menu bar and the view.
    gtk_container_add(GTK_CONTAINER(w.window), o.decorations ? w.box : wrap_in_resize_border(win, w.box));
    g_object_unref(w.view);   // the box holds it now
    // Drags and drops stay with WebKit, which hands them to the page as HTML drag-and-drop
    // (a file dropped outside a drop zone becomes a navigation, which the navigation handler
    // sees). The backend has no file-drop handler of its own, so drag_drop_handler has
    // nothing to switch off.

    w.css = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(w.window), GTK_STYLE_PROVIDER(w.css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (o.theme) apply_theme(w);
    if (o.background_color) apply_background(w, o.background_color);

    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), &w);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), &w);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
    g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
    g_signal_connect(w.view, "notify::title", G_CALLBACK(on_title), &w);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
    g_signal_connect(w.view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), &w);

    windows_.emplace(id, std::move(owned));
    gtk_window_get_size(win, &w.width, &w.height);
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, o.url.c_str());
    if (o.visible) {
        gtk_widget_show(w.window);
        gtk_window_present(win);
    }
    return ok_status();
}

void GtkBackend::on_window_destroyed(WebWindow& w) {
    auto it = windows_.find(w.id);
    if (it == windows_.end()) return;
    std::unique_ptr<WebWindow> owned = std::move(it->second);
    windows_.erase(it);
    g_signal_handlers_disconnect_by_data(w.window, &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(w.content, &w);
    webkit_user_content_manager_unregister_script_message_handler(w.content, kIpcChannel);
    g_object_unref(w.content);
    g_object_unref(w.css);
    if (w.accels) g_object_unref(w.accels);
    if (shutting_down_) return;
    std::uint64_t id = w.id;
    // Reported from the loop, so the core never sees it inside its own destroy call.
    post([this, id] {
        if (events_.destroyed) events_.destroyed(id);
    });
}

Status GtkBackend::destroy_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_widget_destroy(w->window);
    return ok_status();
}

Status GtkBackend::show_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_widget_show(w->window);
    gtk_window_present_with_time(GTK_WINDOW(w->window), server_time(w->window));
    return ok_status();
}

Status GtkBackend::hide_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_widget_hide(w->window);
    return ok_status();
}

Status GtkBackend::unminimize_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return ok_status();
}

Status GtkBackend::focus_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_window_present_with_time(GTK_WINDOW(w->window), server_time(w->window));
    return ok_status();
}

Status GtkBackend::minimize_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_window_iconify(GTK_WINDOW(w->window));
    return ok_status();
}

Status GtkBackend::toggle_maximize_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    GtkWindow* win = GTK_WINDOW(w->window);
    if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
    else gtk_window_maximize(win);
    return ok_status();
}

Status GtkBackend::start_dragging_window(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w->window)));
    if (!pointer) return make_error("no pointer device to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return ok_status();
}

Status GtkBackend::set_window_title(std::uint64_t id, const std::string& title) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    gtk_window_set_title(GTK_WINDOW(w->window), title.c_str());
    return ok_status();
}

// The dark preference lives in the screen's GtkSettings, so it is shared by every
// window of the screen: the last window to set it wins.
void GtkBackend::apply_theme(WebWindow& w) {
    gboolean dark = w.theme ? (*w.theme == Theme::Dark) : default_prefer_dark_;
    g_object_set(gtk_widget_get_settings(w.window), "gtk-application-prefer-dark-theme", dark, nullptr);
}

Status GtkBackend::set_window_theme(std::uint64_t id, std::optional<Theme> theme) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    w->theme = theme;
    apply_theme(*w);
    return ok_status();
}

void GtkBackend::apply_background(WebWindow& w, std::optional<Rgba> color) {
    GdkRGBA rgba{1, 1, 1, 1};
    std::string css;
    if (color) {
        rgba = GdkRGBA{color->r / 255.0, color->g / 255.0, color->b / 255.0, color->a / 255.0};
        char buffer[96];
        std::snprintf(buffer, sizeof buffer, "window { background-color: rgba(%u,%u,%u,%.4f); }",
                      unsigned(color->r), unsigned(color->g), unsigned(color->b), color->a / 255.0);
        css = buffer;
    }
    webkit_web_view_set_background_color(w.view, &rgba);
    gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
}

Status GtkBackend::set_window_background_color(std::uint64_t id, std::optional<Rgba> color) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    apply_background(*w, color);
    return ok_status();
}

Result<WindowInfo> GtkBackend::window_info(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowInfo info;
    int scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_get_position(win, &info.x, &info.y);
    gtk_window_get_size(win, &info.width, &info.height);
    info.x *= scale, info.y *= scale, info.width *= scale, info.height *= scale;
    info.scale_factor = scale;
    info.visible = gtk_widget_get_visible(w->window);
    info.minimized = w->minimized;
    info.maximized = gtk_window_is_maximized(win);
    info.focused = gtk_window_is_active(win);
    info.decorated = gtk_window_get_decorated(win);
    info.resizable = gtk_window_get_resizable(win);
    info.fullscreen = w->fullscreen;
    info.always_on_top = w->above;
    info.title = or_empty(gtk_window_get_title(win));
    if (w->theme) {
        info.theme = w->theme;
    } else {
        gboolean dark = FALSE;
        g_object_get(gtk_widget_get_settings(w->window), "gtk-application-prefer-dark-theme", &dark, nullptr);
        info.theme = dark ? Theme::Dark : Theme::Light;
    }
    return info;
}

Status GtkBackend::set_window_placement(std::uint64_t id, const WindowPlacement& p) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    GtkWindow* win = GTK_WINDOW(w->window);
    int scale = gtk_widget_get_scale_factor(w->window);
    if (p.position) gtk_window_move(win, p.position->first / scale, p.position->second / scale);
    if (p.size && p.size->first > 0 && p.size->second > 0)
        gtk_window_resize(win, p.size->first / scale, p.size->second / scale);
    if (p.maximized) {
        if (*p.maximized) gtk_window_maximize(win);
        else gtk_window_unmaximize(win);
    }
    return ok_status();
}

Status GtkBackend::reload_webview(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    webkit_web_view_reload(w->view);
    return ok_status();
}

Status GtkBackend::load_url(std::uint64_t id, const std::string& url) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    webkit_web_view_load_uri(w->view, url.c_str());
    return ok_status();
}

Result<std::string> GtkBackend::webview_url(std::uint64_t id) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    return or_empty(webkit_web_view_get_uri(w->view));
}

Status GtkBackend::with_native_webview(std::uint64_t id, const std::function<void(NativeWebview&)>& fn) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    GtkNativeWebview native(*w);
    fn(native);
    return ok_status();
}

std::size_t GtkBackend::report_process_failed(WebWindow& w, const ProcessFailedArgs& args) {
    auto handlers = w.failure_handlers;   // a handler may add more
    for (auto& handler : handlers) (void)handler(&args);
    return handlers.size();
}

Status GtkBackend::emit_to_webview(std::uint64_t id, const std::string& event, const Json& payload) {
    WebWindow* w = find(id);
    if (!w) return no_window(id);
    std::string script = "window.__OVELO_DESKTOP_DISPATCH__&&window.__OVELO_DESKTOP_DISPATCH__(" +
                         dump_json(Json(event)) + "," + dump_json(payload) + ");";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return ok_status();
}

// ---- IPC -----------------------------------------------------------------------------

void GtkBackend::on_ipc_message(WebWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), queue_);
    auto refuse = [&](const char* why) { pending->answer(false, Json(why)); };

    if (!jsc_value_is_string(value)) return refuse("malformed IPC message");
    char* text = jsc_value_to_string(value);
    Json message = Json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object()) return refuse("malformed IPC message");
    auto secret = message.find("secret");
    if (secret == message.end() || !secret->is_string() || !same_secret(secret->get_ref<const std::string&>(), secret_))
        return refuse("IPC call refused: it did not come from the page's bridge");
    auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) return refuse("malformed IPC message: no command");
    Json args = Json::object();
    if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
        if (!it->is_object()) return refuse("IPC arguments must be a JSON object");
        args = std::move(*it);
    }

    IpcRequest request;
    request.window_id = w.id;
    request.page_url = or_empty(webkit_web_view_get_uri(w.view));
    request.local_origin = request.page_url.starts_with(kSchemePrefix);
    request.command = std::move(cmd->get_ref<std::string&>());
    request.args = std::move(args);
    request.reply = [pending](bool ok, const Json& v) { pending->answer(ok, v); };
    if (events_.ipc) events_.ipc(std::move(request));
}

// ---- own-origin pages (ovelo://localhost/<path>) ---------------------------------------

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request) {
    std::optional<AssetResponse> asset;
    if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
        if (g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && events_.asset)
            asset = events_.asset(or_empty(g_uri_get_path(uri)));
        g_uri_unref(uri);
    }
    bool found = asset.has_value();
    if (!found) asset = AssetResponse{"text/plain", "not found", std::nullopt};
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, found ? 200 : 404, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->csp_header) soup_message_headers_append(headers, "Content-Security-Policy", asset->csp_header->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);   // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace platform::gtk

namespace platform {

std::unique_ptr<Backend> make_gtk_backend() {
    // A program name for GTK's start-up; init replaces it with the bundle identifier.
    if (!g_get_prgname()) {
        std::string exe = os::current_exe().filename().string();
        if (!exe.empty()) g_set_prgname(exe.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    std::array<std::uint8_t, 32> bytes{};
    if (auto st = os::os_random_bytes(bytes); !st) {
        std::fprintf(stderr, "gtk backend: no random bytes for the IPC secret: %s\n", st.error().c_str());
        return nullptr;
    }
    return std::make_unique<gtk::GtkBackend>(os::hex_encode(bytes));
}

std::optional<std::size_t> gtk_test_raise_process_failed(std::uint64_t window_id, const ProcessFailedArgs& args) {
    auto* backend = gtk::live_backend();
    if (!backend) return std::nullopt;
    auto* w = backend->find(window_id);
    if (!w) return std::nullopt;
    return backend->report_process_failed(*w, args);
}

}  // namespace platform
