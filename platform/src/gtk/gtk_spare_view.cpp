// Web views of the Linux backend, and the spare one prepared ahead of the first window:
// creating the web context with its data manager on the profile folder and a first view
// starts WebKit's network process, and a script in the view starts its web process, so
// the work runs while the caller waits for the server, and the window's own build and
// first load start warm.
#include "gtk/gtk_backend.h"

namespace platform::gtk {

void add_user_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

WebKitUserContentManager* GtkBackend::new_content_manager() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_user_script(content, bridge_.script());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, IpcBridge::kChannel, nullptr);
    return content;
}

WebKitWebView* GtkBackend::new_web_view(WebKitUserContentManager* content) {
    return WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_->get(),
                                                          "user-content-manager", content, nullptr)));
}

void GtkBackend::prepare_webview() {
    if (spare_.view) return;
    spare_.content = new_content_manager();
    spare_.view = new_web_view(spare_.content);
    // A script run in the view's empty document starts its web process now, without a
    // load: no page, no load events, nothing in the history. The first load then finds
    // the process up.
    webkit_web_view_evaluate_javascript(spare_.view, "0", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

GtkBackend::SpareView GtkBackend::take_spare_view() { return std::exchange(spare_, SpareView{}); }

void GtkBackend::drop_spare_view() {
    SpareView spare = take_spare_view();
    if (spare.view) {
        gtk_widget_destroy(GTK_WIDGET(spare.view));
        g_object_unref(spare.view);
    }
    if (spare.content) g_object_unref(spare.content);
}

}  // namespace platform::gtk
