// Loaded by WebKit into each web process. It gives the bridge script of the top frame a
// direct line to the shell: __OVELO_NATIVE_SEND__(text, done) sends `text` to the UI
// process as a user message and calls done(true, answer) with the answer text, or
// done(false, why) when there is none (web_process_channel.h).
//
// The answer settles the page's promise from here, as WebKit settles its own: the page's
// next step then runs in the same turn of the web process. Through the script-message
// reply the bridge needs one promise step of its own, and WebKit runs one more turn of the
// web process for every such step, just after the next call has gone out.
//
// The bridge takes the function and deletes it before any page script runs; the shell
// still checks the launch's secret in every call.
#include <webkit2/webkit-web-extension.h>

#include "gtk/web_process_channel.h"

namespace {

namespace channel = platform::gtk::web_process_channel;

// Calls the bridge's done(true, answer) with the shell's answer text, or done(false, why)
// with WebKit's error text when there is none (the view went away before answering, say).
void on_answer(GObject* page, GAsyncResult* result, gpointer data) {
    JSCValue* done = static_cast<JSCValue*>(data);
    JSCContext* context = jsc_value_get_context(done);
    GError* error = nullptr;
    WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, &error);
    GVariant* params = answer ? webkit_user_message_get_parameters(answer) : nullptr;
    const gboolean ok = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING);
    const char* text = "malformed answer from the shell";
    if (ok)
        text = g_variant_get_string(params, nullptr);
    else if (error)
        text = error->message;
    JSCValue* value = jsc_value_new_string(context, text);
    if (answer) g_object_unref(answer);
    if (error) g_error_free(error);
    if (JSCValue* r = jsc_value_function_call(done, G_TYPE_BOOLEAN, ok, JSC_TYPE_VALUE, value, G_TYPE_NONE))
        g_object_unref(r);
    g_object_unref(value);
    g_object_unref(done);
}

// One document of the top frame: its page and the token its calls carry.
struct Document {
    WebKitWebPage* page;  // own reference
    gchar* token;
};

void free_document(gpointer data) {
    auto* document = static_cast<Document*>(data);
    g_object_unref(document->page);
    g_free(document->token);
    delete document;
}

void send(JSCValue* text, JSCValue* done, gpointer data) {
    if (!jsc_value_is_string(text) || !jsc_value_is_function(done)) return;
    auto* document = static_cast<Document*>(data);
    GBytes* bytes = jsc_value_to_string_as_bytes(text);  // keeps a NUL inside the text
    GVariant* params =
        g_variant_new("(s@ay)", document->token, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    g_bytes_unref(bytes);
    webkit_web_page_send_message_to_view(document->page, webkit_user_message_new(channel::kMessage, params), nullptr,
                                         on_answer, g_object_ref(done));
}

// A new document in the top frame (its global object is new): it gets a token of its own,
// announced to the UI process before any of its scripts can call.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    auto* document = new Document{WEBKIT_WEB_PAGE(g_object_ref(page)), g_uuid_string_random()};
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(channel::kDocumentMessage, g_variant_new_string(document->token)), nullptr,
        nullptr, nullptr);
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* function = jsc_value_new_function(context, channel::kFunction, G_CALLBACK(send), document, free_document,
                                                G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    jsc_context_set_value(context, channel::kFunction, function);
    g_object_unref(function);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
