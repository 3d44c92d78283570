// One GTK window holding one WebKit web view, built in named steps, and the signals it
// reports to its sink.
#include "gtk/gtk_backend.h"
#include "gtk/resize_border.h"
#include "gtk/web_process_channel.h"

namespace platform::gtk {

// ---- building -----------------------------------------------------------------------------

Result<std::unique_ptr<WebWindow>> WebWindow::build(GtkBackend& backend, const WindowOptions& o, WindowSink& sink) {
    std::unique_ptr<WebWindow> w(new WebWindow(backend, sink));
    w->theme_ = o.theme;
    // The view prepared while the caller waited is adopted when there is one.
    auto spare = backend.take_spare_view();
    w->add_scripts(o, spare.content);
    w->create_view(spare.view);
    w->create_window(o);
    w->add_style(o);
    w->connect_signals();
    w->load_and_show(o);
    return w;
}

// The bridge first (with the channel that answers page calls), then the window's own
// scripts, each in the top frame at document start.
void WebWindow::add_scripts(const WindowOptions& o, WebKitUserContentManager* spare) {
    content_ = spare ? spare : backend_.new_content_manager();
    for (const auto& source : o.init_scripts) add_user_script(content_, source);
}

// The view holds a reference of its own until the window's box takes it.
void WebWindow::create_view(WebKitWebView* spare) {
    view_ = spare ? spare : backend_.new_web_view(content_);
    // Scripts may ask for new windows without a click too: each request reaches the
    // new-window handler and is refused there.
    webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
    // A document comes back only by loading it again, never from the back-forward cache:
    // what it made was released when the next document committed, and its calls carry a
    // token that named it then (on_load_changed), so a restored document would run on with
    // ids and a token that name nothing.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view_), FALSE);
}

void WebWindow::create_window(const WindowOptions& o) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, o.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(o.inner_size.width), static_cast<int>(o.inner_size.height));
    if (o.min_inner_size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(o.min_inner_size->width);
        hints.min_height = static_cast<int>(o.min_inner_size->height);
        gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (o.position) gtk_window_move(win, static_cast<int>(o.position->x), static_cast<int>(o.position->y));
    gtk_window_set_resizable(win, o.resizable);
    gtk_window_set_decorated(win, o.decorations);
    if (const auto& icon = backend_.context().default_window_icon;
        icon && icon->width > 0 && icon->height > 0 &&
        icon->rgba.size() == static_cast<std::size_t>(icon->width) * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height, icon->width * 4);
        gtk_window_set_icon(win, pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }
    // The view fills a box, so a menu bar a page sets can sit above it.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_widget_show(box_);
    // A frameless window brings its own resize border, above the menu bar and the view.
    gtk_container_add(GTK_CONTAINER(window_), o.decorations ? box_ : wrap_in_resize_border(win, box_));
    g_object_unref(view_);  // the box holds it now
    // Drags and drops stay with WebKit, which hands them to the page as HTML drag-and-drop
    // (a file dropped outside a drop zone becomes a navigation, which the navigation handler
    // sees). The backend has no file-drop handler of its own, so drag_drop_handler has
    // nothing to switch off.
    gtk_window_get_size(win, &width_, &height_);
}

void WebWindow::add_style(const WindowOptions& o) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (o.theme) apply_theme();
    if (o.background_color) apply_background(o.background_color);
}

void WebWindow::connect_signals() {
    g_signal_connect(content_, (std::string("script-message-with-reply-received::") + IpcBridge::kChannel).c_str(),
                     G_CALLBACK(on_script_message), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    settings_ = gtk_widget_get_settings(window_);
    g_signal_connect(settings_, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_prefer_dark), this);
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);  // for downloads, which WebKit reports by view
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), this);
}

void WebWindow::load_and_show(const WindowOptions& o) {
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, o.url.c_str());
    if (o.visible) {
        gtk_widget_show(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
}

// ---- ending ---------------------------------------------------------------------------------

void WebWindow::disconnect() {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(settings_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_), this);
    webkit_user_content_manager_unregister_script_message_handler(content_, IpcBridge::kChannel);
}

WebWindow::~WebWindow() {
    *alive_ = false;
    if (!native_gone_) {
        disconnect();  // the core knows: "destroy" is not reported back
        gtk_widget_destroy(window_);
    }
    g_object_unref(content_);
    g_object_unref(css_);
    if (accels_) g_object_unref(accels_);
}

// ---- signals (each handler touches the window no more once its sink call returned) -----

namespace {
WebWindow& self_of(gpointer data) { return *static_cast<WebWindow*>(data); }
}  // namespace

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    self_of(data).sink_.close_requested();
    return TRUE;  // the window stays; the core decides
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto& w = self_of(data);
    w.disconnect();
    w.native_gone_ = true;
    w.sink_.destroyed();
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    self_of(data).sink_.window_event(WindowEvent::Kind::Focused);
    return FALSE;
}

gboolean WebWindow::on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    self_of(data).sink_.window_event(WindowEvent::Kind::Unfocused);
    return FALSE;
}

gboolean WebWindow::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto& w = self_of(data);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    bool moved = x != w.x_ || y != w.y_;
    bool resized = width != w.width_ || height != w.height_;
    w.x_ = x, w.y_ = y, w.width_ = width, w.height_ = height;
    std::shared_ptr<const bool> alive = w.alive_;  // the first event's handler may close the window
    if (resized) w.sink_.window_event(WindowEvent::Kind::Resized);
    if (moved && *alive) w.sink_.window_event(WindowEvent::Kind::Moved);
    return FALSE;
}

void WebWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    self_of(data).sink_.window_event(WindowEvent::Kind::ScaleFactorChanged);
}

namespace {
struct ThemeNotice {
    std::shared_ptr<bool> alive;
    WindowSink* sink;
};
}  // namespace

// The preference changes inside whatever set it (a window's own set_theme, for one), so
// the window reports it from the loop, once that call is over.
void WebWindow::on_prefer_dark(GObject*, GParamSpec*, gpointer data) {
    auto& w = self_of(data);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* notice = static_cast<ThemeNotice*>(p);
            if (*notice->alive) notice->sink->window_event(WindowEvent::Kind::ThemeChanged);
            return G_SOURCE_REMOVE;
        },
        new ThemeNotice{w.alive_, &w.sink_}, [](gpointer p) { delete static_cast<ThemeNotice*>(p); });
}

gboolean WebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto& w = self_of(data);
    w.minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w.fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    w.above_ = (event->new_window_state & GDK_WINDOW_STATE_ABOVE) != 0;
    return FALSE;
}

namespace {
std::string request_uri(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    return request ? or_empty(webkit_uri_request_get_uri(request)) : std::string();
}

// Schemes whose loads come back with a response, where WebKit says which frame a load
// is for. Navigations elsewhere (mailto:, tel:, ...) never get that far.
bool answered_by_a_response(const std::string& uri) {
    const char* scheme = g_uri_peek_scheme(uri.c_str());  // lower case and interned, or null
    if (!scheme) return false;
    const std::string_view s = scheme;
    return s == "http" || s == "https" || s == "file" || s == "data" || s == "blob" || s == WebContext::kScheme;
}
}  // namespace

// WebKitGTK's navigation decisions do not say whether they are for the top frame or for
// a frame inside the page. Navigations of pages that answer with a response therefore
// go ahead (unless no frame may load them) and the top frame's guard decides at the
// response, which WebKit marks as the top frame's own document; frames of other origins
// load untouched. Everything else is decided at once, as the top frame's.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
    auto& w = self_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) return FALSE;
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
        std::string uri = response ? or_empty(webkit_uri_response_get_uri(response)) : std::string();
        if (uri.empty())
            uri = or_empty(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response_decision)));
        if (!w.sink_.navigation(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;  // WebKit's own handling: shown, or a download
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = request_uri(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        w.sink_.new_window(uri, webkit_navigation_action_is_user_gesture(action));
        return TRUE;
    }
    bool proceed = w.sink_.frame_navigation(uri);
    if (proceed && !answered_by_a_response(uri)) proceed = w.sink_.navigation(uri);
    if (proceed)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A top-frame navigation that failed before any response (a host that does not resolve,
// a refused connection) never met the guard at the response: it meets it now, so an
// address of another origin still goes to the guard (and from there to the browser) and
// the page stays, instead of an error page in its place.
gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
    auto& w = self_of(data);
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    const std::string uri = or_empty(failing_uri);
    if (!answered_by_a_response(uri)) return FALSE;
    return w.sink_.navigation(uri) ? FALSE : TRUE;  // refused: no error page
}

std::optional<std::string> WebWindow::download_destination(const std::string& url, const std::string& suggested_name) {
    return sink_.download(url, suggested_name);
}

WebWindow* WebWindow::of_view(WebKitWebView* view) {
    return view ? static_cast<WebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
}

WebWindow::Document WebWindow::document_of(WebKitWebView* view) {
    WebWindow* w = of_view(view);
    return w ? w->document_ : Document{};
}

WebWindow::Document WebWindow::document_of(WebKitWebView* view, const std::string& token) {
    WebWindow* w = of_view(view);
    if (!w) return Document{kGoneDocument, {}};
    auto it = w->announced_.find(token);
    return it == w->announced_.end() ? Document{kGoneDocument, {}} : it->second;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    self_of(data).sink_.new_window(request_uri(action), webkit_navigation_action_is_user_gesture(action));
    return nullptr;  // no new window, ever
}

// The top frame's new document is numbered when it commits. The web-process module
// announces each new document's token after the commit and before the document runs a
// script (on_user_message), and every call it sends carries that token: a call names its
// document wherever it arrives relative to the commits. (The old document's unload
// handlers, for one, run while the next document commits.) A call by script message,
// without the module, is taken for the committed document's.
void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& w = self_of(data);
    if (event == WEBKIT_LOAD_STARTED)
        w.sink_.page_load(or_empty(webkit_web_view_get_uri(view)), PageLoadEvent::Started);
    else if (event == WEBKIT_LOAD_COMMITTED) {
        std::string url = or_empty(webkit_web_view_get_uri(view));
        w.document_ = Document{w.sink_.document_committed(url), std::move(url)};
        w.announced_.clear();  // the earlier documents' tokens now name no document
    } else if (event == WEBKIT_LOAD_FINISHED)
        w.sink_.page_load(or_empty(webkit_web_view_get_uri(view)), PageLoadEvent::Finished);
}

void WebWindow::on_title(GObject* view, GParamSpec*, gpointer data) {
    self_of(data).sink_.title_changed(or_empty(webkit_web_view_get_title(WEBKIT_WEB_VIEW(view))));
}

// A web process that ended is a renderer failure: it crashed, ran out of memory, or was
// terminated. WebKit gives no exit code.
void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    using Why = ProcessFailedReason;
    auto& w = self_of(data);
    std::int32_t code = Why::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
        code = Why::OutOfMemory;
    else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        code = Why::Terminated;
    w.responsive_ = true;
    w.report_process_failed(ProcessFailedArgs{ProcessFailedKind::RenderProcessExited, ProcessFailedDetails{code, 0}});
}

void WebWindow::on_responsive(GObject* view, GParamSpec*, gpointer data) {
    auto& w = self_of(data);
    bool responsive = webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view));
    bool became_unresponsive = w.responsive_ && !responsive;
    w.responsive_ = responsive;
    if (became_unresponsive)
        w.report_process_failed(ProcessFailedArgs{ProcessFailedKind::RenderProcessUnresponsive,
                                                  ProcessFailedDetails{ProcessFailedReason::Unresponsive, 0}});
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer data) {
    auto& w = self_of(data);
    w.backend_.bridge().on_message(w.sink_, w.view_, w.alive_, value, reply);
    return TRUE;
}

gboolean WebWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto& w = self_of(data);
    if (g_strcmp0(webkit_user_message_get_name(message), web_process_channel::kDocumentMessage) == 0) {
        GVariant* params = webkit_user_message_get_parameters(message);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING) && w.document_.id != 0)
            w.announced_[g_variant_get_string(params, nullptr)] = w.document_;
        return TRUE;
    }
    return w.backend_.bridge().on_user_message(w.sink_, w.view_, w.alive_, message);
}

std::size_t WebWindow::report_process_failed(const ProcessFailedArgs& args) {
    return sink_.process_failed(args).size();
}

}  // namespace platform::gtk
