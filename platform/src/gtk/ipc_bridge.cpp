// The native side of the page's bridge (bridge.js): calls arrive as one text with the
// launch's secret; answers go back through WebKit's reply, events through a script.
#include "gtk/bridge_js.h"
#include "gtk/gtk_backend.h"

namespace platform::gtk {

namespace {

constexpr const char* kSecretPlaceholder = "__OVELO_BRIDGE_SECRET__";

std::string dump_json(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The answer to one page call, given on the UI thread at most once (the core sees to
// both). A call never answered leaves its references behind: the page is gone by then.
Reply::Sink answer_to_page(WebKitScriptMessageReply* reply, JSCContext* context) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    return [reply, context](bool ok, const Json& value) {
        // {"ok":…,"value":…} written straight, without copying the value into a new object.
        std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
        text += dump_json(value);
        text += '}';
        JSCValue* v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    };
}

}  // namespace

IpcBridge::IpcBridge(std::string secret) : secret_(std::move(secret)), script_(kBridgeScript) {
    script_.replace(script_.find(kSecretPlaceholder), std::string_view(kSecretPlaceholder).size(),
                    "\"" + secret_ + "\"");
}

// A call is "<secret>\n<arguments as JSON>\n<command>". The secret has a fixed length,
// and JSON.stringify writes no line break, so the command is all that follows the
// second one; calls without arguments ("{}") need no JSON parse at all.
void IpcBridge::on_message(WindowSink& sink, WebKitWebView* view, JSCValue* value,
                           WebKitScriptMessageReply* reply) const {
    Reply::Sink to_page = answer_to_page(reply, jsc_value_get_context(value));
    auto refuse = [&](const char* why) { to_page(false, Json(why)); };

    if (!jsc_value_is_string(value)) return refuse("malformed IPC message");
    // As bytes, so a NUL inside the text stays in it.
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), &g_bytes_unref);
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
    std::string_view text = data ? std::string_view(data, size) : std::string_view();
    if (text.size() <= secret_.size() || text[secret_.size()] != '\n' ||
        !same_secret(text.substr(0, secret_.size()), secret_))
        return refuse("IPC call refused: it did not come from the page's bridge");
    text.remove_prefix(secret_.size() + 1);
    const auto end_of_args = text.find('\n');
    if (end_of_args == std::string_view::npos) return refuse("malformed IPC message: no command");
    const std::string_view args_text = text.substr(0, end_of_args);

    Invocation call;
    if (args_text != "{}") {
        Json args = Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) return refuse("malformed IPC message");
        if (!args.is_null()) {
            if (!args.is_object()) return refuse("IPC arguments must be a JSON object");
            call.args = std::move(args);
        }
    }
    call.command = std::string(text.substr(end_of_args + 1));
    call.page_url = or_empty(webkit_web_view_get_uri(view));
    call.local_origin = WebContext::is_own_page(call.page_url);
    sink.ipc(std::move(call), std::move(to_page));
}

void IpcBridge::emit(WebKitWebView* view, const std::string& event, const Json& payload) {
    std::string script = "window.__OVELO_DESKTOP_DISPATCH__&&window.__OVELO_DESKTOP_DISPATCH__(" +
                         dump_json(Json(event)) + "," + dump_json(payload) + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

}  // namespace platform::gtk
