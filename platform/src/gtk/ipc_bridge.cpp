// The native side of the page's bridge (bridge.js): calls arrive as one text with the
// launch's secret, by the web-process module where it is loaded and by script message
// where it is not; every answer is a frame of core/bridge_message.h and goes back one way
// (Answers::send). Events reach the page through a script.
#include <atomic>

#include "core/bridge_message.h"
#include "gtk/bridge_js.h"
#include "gtk/gtk_backend.h"
#include "gtk/web_process_channel.h"
#include "gtk_test_hooks.h"
#include "platform/url.h"

namespace platform::gtk {

namespace {

constexpr const char* kSecretPlaceholder = "__OVELO_BRIDGE_SECRET__";

std::atomic<std::size_t> module_calls{0};  // for the tests

// Runs the bridge's page function `name` (a non-writable property of the window, so no
// page script can stand in for it) with `args`, JSON texts, if the page has the bridge.
void call_page_function(WebKitWebView* view, const char* name, const std::string& args) {
    std::string script = std::string("window.") + name + "&&window." + name + "(" + args + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool same_origin(const std::string& a, const std::string& b) {
    auto x = url_parse(a), y = url_parse(b);
    return x && y && platform::same_origin(*x, *y);
}

}  // namespace

// The document a message came from.
struct IpcBridge::Sender {
    WebWindow::Document document;
};

// The answers to one message of the page: a single call or a batch. Each is encoded once
// (encode_bridge_answer) and sent by send(): in the message's reply (a user message's
// where the call came by the web-process module, else a script message's) while the
// message is handed out, and later ones, of a batch's calls only, through the bridge's
// answer function, to the view's page if it still has the batch's origin. On the UI
// thread. A reply never given keeps its references (the page is gone by then).
class IpcBridge::Answers {
public:
    Answers(WebKitWebView* view, WebKitUserMessage* message, WebKitScriptMessageReply* script, JSCContext* context)
        : message_(message ? WEBKIT_USER_MESSAGE(g_object_ref(message)) : nullptr),
          script_(script ? webkit_script_message_reply_ref(script) : nullptr),
          context_(context ? JSC_CONTEXT(g_object_ref(context)) : nullptr) {
        g_weak_ref_init(&view_, view);
    }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    ~Answers() { g_weak_ref_clear(&view_); }

    // The message's calls are a batch of `calls` under `key`, from a page at `page_url`.
    void expect_batch(std::string key, std::string page_url, std::size_t calls) {
        key_ = std::move(key);
        page_url_ = std::move(page_url);
        frames_.resize(calls);
        batch_ = true;
    }

    // The answer of call `index` (0 for a single call).
    void give(std::size_t index, bool ok, const Json& value) {
        std::string frame = encode_bridge_answer(ok, value);
        if (batch_ && handing_out_)
            frames_[index] = std::move(frame);
        else
            send(frame, index);
    }
    // The whole message refused, before its calls are known (a batch's too).
    void refuse(const char* why) { give(0, false, Json(why)); }
    // A batch's calls are all handed out: the answers given so far go in the reply.
    void handed_out() {
        handing_out_ = false;
        send(batch_answer_text(frames_), 0);
        frames_ = {};
    }

private:
    // The one way to the page: `text` as the message's reply while that is not given, else
    // (the later answer of a batch's call `index`) through the bridge's answer function.
    void send(const std::string& text, std::size_t index) {
        if (message_) {
            webkit_user_message_send_reply(
                message_, webkit_user_message_new(web_process_channel::kMessage, g_variant_new_string(text.c_str())));
            g_clear_object(&message_);
        } else if (script_) {
            if (text[0] == 'r') {
                // A refusing frame: as WebKit's error, which a caller without the bridge sees too.
                const std::string why = text[1] == 'p' ? bridge_json(Json(text.substr(2))) : text.substr(2);
                webkit_script_message_reply_return_error_message(script_, why.c_str());
            } else {
                JSCValue* value = jsc_value_new_string(context_, text.c_str());
                webkit_script_message_reply_return_value(script_, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(script_);
            script_ = nullptr;
            g_clear_object(&context_);
        } else if (batch_) {
            auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
            if (!view) return;
            if (same_origin(or_empty(webkit_web_view_get_uri(view)), page_url_))
                call_page_function(
                    view, "__OVELO_DESKTOP_ANSWER__",
                    bridge_json(Json(key_)) + "," + std::to_string(index) + "," + bridge_json(Json(text)));
            g_object_unref(view);
        }
    }

    WebKitUserMessage* message_;
    WebKitScriptMessageReply* script_;
    JSCContext* context_;
    GWeakRef view_;
    bool batch_ = false;
    bool handing_out_ = true;
    std::string key_;
    std::string page_url_;
    std::vector<std::string> frames_;  // a batch's answers while it is handed out; empty: none yet
};

IpcBridge::IpcBridge(std::string secret) : secret_(std::move(secret)), script_(kBridgeScript) {
    script_.replace(script_.find(kSecretPlaceholder), std::string_view(kSecretPlaceholder).size(),
                    "\"" + secret_ + "\"");
}

// A message is "<secret>\n" and then a single call or a batch (core/bridge_message.h).
void IpcBridge::on_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive,
                           JSCValue* value, WebKitScriptMessageReply* reply) const {
    auto answers = std::make_shared<Answers>(view, nullptr, reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) return answers->refuse("malformed IPC message");
    // As bytes, so a NUL inside the text stays in it.
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), &g_bytes_unref);
    on_text(sink, view, alive, bytes.get(), answers, Sender{WebWindow::document_of(view)});
}

bool IpcBridge::on_user_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive,
                                WebKitUserMessage* message) const {
    if (g_strcmp0(webkit_user_message_get_name(message), web_process_channel::kMessage) != 0) return false;
    module_calls.fetch_add(1, std::memory_order_relaxed);
    auto answers = std::make_shared<Answers>(view, message, nullptr, nullptr);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(web_process_channel::kMessageType))) {
        answers->refuse("malformed IPC message");
        return true;
    }
    const char* token = nullptr;
    GVariant* text = nullptr;
    g_variant_get(params, "(&s@ay)", &token, &text);
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(g_variant_get_data_as_bytes(text), &g_bytes_unref);
    const Sender sender{WebWindow::document_of(view, token)};
    g_variant_unref(text);
    on_text(sink, view, alive, bytes.get(), answers, sender);
    return true;
}

void IpcBridge::on_text(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive, GBytes* bytes,
                        const std::shared_ptr<Answers>& answers, const Sender& sender_of) const {
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::string_view text = data ? std::string_view(data, size) : std::string_view();
    if (text.size() <= secret_.size() || text[secret_.size()] != '\n' ||
        !same_secret(text.substr(0, secret_.size()), secret_))
        return answers->refuse("IPC call refused: it did not come from the page's bridge");
    text.remove_prefix(secret_.size() + 1);
    // The calling document (see on_load_changed), with the URL it committed at, whatever
    // load the view has started since.
    const WebWindow::Document& sender = sender_of.document;
    const std::string page_url = sender.id ? sender.url : or_empty(webkit_web_view_get_uri(view));
    const bool local_origin = WebContext::is_own_page(page_url);

    BridgeMessage message = decode_bridge_message(text);
    if (message.refusal) return answers->refuse(message.refusal);
    if (message.batch) answers->expect_batch(std::move(message.key), page_url, message.calls.size());
    for (std::size_t i = 0; i < message.calls.size(); ++i) {
        BridgeCall& decoded = message.calls[i];
        // A command may close the window: the rest of a batch then has nowhere to go.
        if (!*alive) {
            answers->give(i, false, Json("the window is gone"));
            continue;
        }
        if (decoded.refusal) {
            answers->give(i, false, Json(decoded.refusal));
            continue;
        }
        Invocation call;
        if (decoded.args) call.args = std::move(*decoded.args);
        call.command = std::move(decoded.command);
        call.page_url = page_url;
        call.local_origin = local_origin;
        call.document = sender.id;
        sink.ipc(std::move(call), [answers, i](bool ok, const Json& value) { answers->give(i, ok, value); });
    }
    if (message.batch) answers->handed_out();
}

void IpcBridge::emit(WebKitWebView* view, const std::string& event, const Json& payload) {
    call_page_function(view, "__OVELO_DESKTOP_DISPATCH__", bridge_json(Json(event)) + "," + bridge_json(payload));
}

}  // namespace platform::gtk

namespace platform {

std::size_t gtk_test_module_calls() { return gtk::module_calls.load(); }

}  // namespace platform
