// Web views of the Linux backend, and the spare one prepared ahead of the first window:
// creating the web context with its data manager on the profile folder and a first view
// (most of it the display's EGL set-up) starts WebKit's network process, so the work runs
// while the caller waits for the server and the window's own build starts warm. The web
// process starts with the first load: started ahead by a script in the empty view, it
// reached that load's first page later (measured over launches of the shell).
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
