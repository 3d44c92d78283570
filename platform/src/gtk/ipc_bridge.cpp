// The native side of the page's bridge (bridge.js): calls arrive as one text with the
// launch's secret, a single call by the web-process module where it is loaded and a batch
// by script message; answers go back the way their call came, events through a script.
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

std::string dump_json(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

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

std::string answer_text(bool ok, const Json& value) {
    // {"ok":…,"value":…} written straight, without copying the value into a new object.
    std::string text = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"value":)";
    text += dump_json(value);
    text += '}';
    return text;
}

// WebKit passes a value to the page only up to some depth (between 20,000 and 60,000
// levels here) and gives undefined beyond it: an answer nested deeper than this is
// refused instead.
constexpr std::size_t kMaxAnswerDepth = 1000;

bool same_origin(const std::string& a, const std::string& b) {
    auto x = url_parse(a), y = url_parse(b);
    return x && y && platform::same_origin(*x, *y);
}

// The answers of a batch of calls in one message. What is answered while the batch is
// handed out goes back in the message's answer; what is answered later goes by script to
// the view's page if it still has the batch's origin, and only the document that sent
// the batch knows its key.
struct Batch {
    std::string key;
    std::string page_url;
    std::vector<std::string> answers;  // empty: not answered yet
    bool handing_out = true;
    GWeakRef view;

    Batch(std::string k, std::string url, std::size_t calls, WebKitWebView* v)
        : key(std::move(k)), page_url(std::move(url)), answers(calls) {
        g_weak_ref_init(&view, v);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { g_weak_ref_clear(&view); }

    Reply::Sink sink(std::size_t index, std::shared_ptr<Batch> self) {
        return [self = std::move(self), index](bool ok, const Json& value) {
            if (self->handing_out) {
                self->answers[index] = answer_text(ok, value);
                return;
            }
            auto* v = static_cast<WebKitWebView*>(g_weak_ref_get(&self->view));
            if (!v) return;
            if (!same_origin(or_empty(webkit_web_view_get_uri(v)), self->page_url)) return g_object_unref(v);
            call_page_function(v, "__OVELO_DESKTOP_ANSWER__",
                               dump_json(Json(self->key)) + "," + std::to_string(index) + "," +
                                   (ok ? "true," : "false,") + dump_json(value));
            g_object_unref(v);
        };
    }

    std::string answer() const {
        std::string text = "[";
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (i) text += ',';
            text += answers[i].empty() ? "0" : answers[i];
        }
        return text + ']';
    }
};

}  // namespace

// The document a message came from.
struct IpcBridge::Sender {
    WebWindow::Document document;
};

// The reply to one message of the page, held until it is given: on the UI thread, once.
// A reply never given keeps its references (the page is gone by then).
// A call that came by the web-process module is answered with one text (see
// web_process_channel.h). One that came by script message is answered with the value
// itself, so the page has nothing to parse, or refused with WebKit's error, whose message
// is the refusal as JSON.
class IpcBridge::PageReply {
public:
    static PageReply to_script(WebKitScriptMessageReply* reply, JSCContext* context) {
        PageReply r;
        r.script_ = webkit_script_message_reply_ref(reply);
        r.context_ = JSC_CONTEXT(g_object_ref(context));
        return r;
    }
    static PageReply to_message(WebKitUserMessage* message) {
        PageReply r;
        r.message_ = WEBKIT_USER_MESSAGE(g_object_ref(message));
        return r;
    }

    void give(bool ok, const Json& value) const {
        if (value.is_string()) {
            // Valid UTF-8 without NUL goes as it is; anything else through JSON, which
            // keeps a NUL and mends what is not UTF-8.
            const auto& s = value.get_ref<const std::string&>();
            if (g_utf8_validate_len(s.data(), s.size(), nullptr)) return send(ok, true, s);
        }
        const std::string json = dump_json(value);
        if (!json_nesting_within(json, kMaxAnswerDepth))
            return send(false, true, "the answer is nested too deeply for the page");
        send(ok, false, json);
    }
    // A batch's answers: one JSON text the page parses.
    void give_text(const std::string& text) const { send(true, true, text); }

private:
    PageReply() = default;

    // `text` is the value itself when `plain` (a string), else the value's JSON.
    void send(bool ok, bool plain, const std::string& text) const {
        if (message_) {
            namespace channel = web_process_channel;
            std::string answer;
            answer.reserve(text.size() + 2);
            answer += ok ? channel::kAnswered : channel::kRefused;
            answer += plain ? channel::kPlain : channel::kJson;
            answer += text;
            webkit_user_message_send_reply(
                message_, webkit_user_message_new(channel::kMessage, g_variant_new_string(answer.c_str())));
            g_object_unref(message_);
            return;
        }
        if (ok) {
            JSCValue* v =
                plain ? jsc_value_new_string(context_, text.c_str()) : jsc_value_new_from_json(context_, text.c_str());
            webkit_script_message_reply_return_value(script_, v);
            g_object_unref(v);
        } else {
            webkit_script_message_reply_return_error_message(script_, (plain ? dump_json(Json(text)) : text).c_str());
        }
        webkit_script_message_reply_unref(script_);
        g_object_unref(context_);
    }

    WebKitScriptMessageReply* script_ = nullptr;
    JSCContext* context_ = nullptr;
    WebKitUserMessage* message_ = nullptr;
};

IpcBridge::IpcBridge(std::string secret) : secret_(std::move(secret)), script_(kBridgeScript) {
    script_.replace(script_.find(kSecretPlaceholder), std::string_view(kSecretPlaceholder).size(),
                    "\"" + secret_ + "\"");
}

// A message is "<secret>\n" and then a single call or a batch (core/bridge_message.h).
void IpcBridge::on_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive,
                           JSCValue* value, WebKitScriptMessageReply* message_reply) const {
    const PageReply reply = PageReply::to_script(message_reply, jsc_value_get_context(value));
    if (!jsc_value_is_string(value)) return reply.give(false, Json("malformed IPC message"));
    // As bytes, so a NUL inside the text stays in it.
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(jsc_value_to_string_as_bytes(value), &g_bytes_unref);
    on_text(sink, view, alive, bytes.get(), reply, Sender{WebWindow::document_of(view)});
}

bool IpcBridge::on_user_message(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive,
                                WebKitUserMessage* message) const {
    if (g_strcmp0(webkit_user_message_get_name(message), web_process_channel::kMessage) != 0) return false;
    module_calls.fetch_add(1, std::memory_order_relaxed);
    const PageReply reply = PageReply::to_message(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(web_process_channel::kMessageType))) {
        reply.give(false, Json("malformed IPC message"));
        return true;
    }
    const char* token = nullptr;
    GVariant* text = nullptr;
    g_variant_get(params, "(&s@ay)", &token, &text);
    std::unique_ptr<GBytes, decltype(&g_bytes_unref)> bytes(g_variant_get_data_as_bytes(text), &g_bytes_unref);
    const Sender sender{WebWindow::document_of(view, token)};
    g_variant_unref(text);
    on_text(sink, view, alive, bytes.get(), reply, sender);
    return true;
}

void IpcBridge::on_text(WindowSink& sink, WebKitWebView* view, const std::shared_ptr<const bool>& alive, GBytes* bytes,
                        const PageReply& reply, const Sender& sender_of) const {
    auto refuse = [&](const char* why) { reply.give(false, Json(why)); };
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::string_view text = data ? std::string_view(data, size) : std::string_view();
    if (text.size() <= secret_.size() || text[secret_.size()] != '\n' ||
        !same_secret(text.substr(0, secret_.size()), secret_))
        return refuse("IPC call refused: it did not come from the page's bridge");
    text.remove_prefix(secret_.size() + 1);
    // The calling document (see on_load_changed), with the URL it committed at, whatever
    // load the view has started since.
    const WebWindow::Document& sender = sender_of.document;
    const std::string page_url = sender.id ? sender.url : or_empty(webkit_web_view_get_uri(view));
    const bool local_origin = WebContext::is_own_page(page_url);

    BridgeMessage message = decode_bridge_message(text);
    if (message.refusal) return refuse(message.refusal);
    auto to_command = [&](BridgeCall& decoded, Reply::Sink to_page) {
        Invocation call;
        if (decoded.args) call.args = std::move(*decoded.args);
        call.command = std::move(decoded.command);
        call.page_url = page_url;
        call.local_origin = local_origin;
        call.document = sender.id;
        sink.ipc(std::move(call), std::move(to_page));
    };
    if (!message.batch)
        return to_command(message.calls.front(), [reply](bool ok, const Json& answer) { reply.give(ok, answer); });

    auto batch = std::make_shared<Batch>(std::move(message.key), page_url, message.calls.size(), view);
    for (std::size_t i = 0; i < message.calls.size(); ++i) {
        Reply::Sink to_page = batch->sink(i, batch);
        // A command may close the window: the rest then have nowhere to go.
        if (!*alive)
            to_page(false, Json("the window is gone"));
        else if (message.calls[i].refusal)
            to_page(false, Json(message.calls[i].refusal));
        else
            to_command(message.calls[i], std::move(to_page));
    }
    batch->handing_out = false;
    reply.give_text(batch->answer());
}

void IpcBridge::emit(WebKitWebView* view, const std::string& event, const Json& payload) {
    call_page_function(view, "__OVELO_DESKTOP_DISPATCH__", dump_json(Json(event)) + "," + dump_json(payload));
}

}  // namespace platform::gtk

namespace platform {

std::size_t gtk_test_module_calls() { return gtk::module_calls.load(); }

}  // namespace platform
