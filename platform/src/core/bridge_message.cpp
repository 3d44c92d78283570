#include "core/bridge_message.h"

#include "platform/ipc.h"
#include "platform/os.h"

namespace platform {
namespace {

constexpr char kMalformed[] = "malformed IPC message";
constexpr char kTooDeep[] = "IPC arguments are nested too deeply (more than 1000 levels)";
constexpr char kAnswerTooDeep[] = "the answer is nested too deeply for the page";

// One call's arguments (null: none); the refusal when they are no JSON object.
const char* take_args(Json& value, BridgeCall& call) {
    if (value.is_null()) return nullptr;
    if (!value.is_object()) return "IPC arguments must be a JSON object";
    call.args = std::move(value);
    return nullptr;
}

BridgeMessage refused(const char* why) {
    BridgeMessage m;
    m.refusal = why;
    return m;
}

constexpr char kNestedBytes[] = "the answer holds bytes inside another value, which the page cannot take";

// Standard Base64 with padding, as the page's atob reads it.
std::string base64(const std::vector<std::uint8_t>& bytes, std::string out) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char* o = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *o++ = kDigits[v >> 18];
        *o++ = kDigits[(v >> 12) & 63];
        *o++ = kDigits[(v >> 6) & 63];
        *o++ = kDigits[v & 63];
    }
    if (i < n) {
        const bool two = i + 1 < n;
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (two ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        *o++ = kDigits[v >> 18];
        *o++ = kDigits[(v >> 12) & 63];
        *o++ = two ? kDigits[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

bool holds_bytes(const Json& value) {
    if (value.is_binary()) return true;
    if (!value.is_structured()) return false;
    for (const auto& v : value)
        if (holds_bytes(v)) return true;
    return false;
}

}  // namespace

BridgeMessage decode_bridge_message(std::string_view text) {
    if (!text.empty() && text[0] == '\n') {
        // Each call's arguments sit two levels down: [key, [args, command], ...].
        if (!json_nesting_within(text.substr(1), kMaxArgsDepth + 2)) return refused(kTooDeep);
        Json entries = Json::parse(text.substr(1), nullptr, false);
        if (!entries.is_array() || entries.empty() || !entries[0].is_string()) return refused(kMalformed);
        BridgeMessage m;
        m.batch = true;
        m.key = std::move(entries[0].get_ref<std::string&>());
        m.calls.resize(entries.size() - 1);
        for (std::size_t i = 1; i < entries.size(); ++i) {
            BridgeCall& call = m.calls[i - 1];
            Json& entry = entries[i];
            if (!entry.is_array() || entry.size() != 2 || !entry[1].is_string()) {
                call.refusal = kMalformed;
                continue;
            }
            if ((call.refusal = take_args(entry[0], call))) continue;
            call.command = std::move(entry[1].get_ref<std::string&>());
        }
        return m;
    }

    // JSON.stringify writes no line break, so the command is all that follows the first
    // one; calls without arguments ("{}") need no JSON parse at all.
    const auto end_of_args = text.find('\n');
    if (end_of_args == std::string_view::npos) return refused("malformed IPC message: no command");
    const std::string_view args_text = text.substr(0, end_of_args);
    BridgeMessage m;
    BridgeCall& call = m.calls.emplace_back();
    if (args_text != "{}") {
        if (!json_nesting_within(args_text, kMaxArgsDepth)) return refused(kTooDeep);
        Json args = Json::parse(args_text, nullptr, false);
        if (args.is_discarded()) return refused(kMalformed);
        if (const char* why = take_args(args, call)) return refused(why);
    }
    call.command = std::string(text.substr(end_of_args + 1));
    return m;
}

std::string bridge_json(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

std::string encode_bridge_answer(bool ok, const Json& value) {
    std::string frame(1, ok ? 'o' : 'r');
    if (ok && value.is_binary()) {
        frame.reserve((value.get_binary().size() + 2) / 3 * 4 + 2);
        frame += 'b';
        return base64(value.get_binary(), std::move(frame));
    }
    // A string as it is where the page can take it so: no JSON to write or to parse.
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.find('\0') == std::string::npos && os::is_valid_utf8(s)) {
            frame.reserve(s.size() + 2);
            return frame.append(1, 'p').append(s);
        }
    }
    // Bytes go only as a whole answer; inside a value JSON would spell them as an object.
    if (holds_bytes(value)) return std::string("rp") + kNestedBytes;
    std::string json = bridge_json(value);
    // WebKit gives a page a value only up to some depth (between 20,000 and 60,000 levels
    // here), a script's parser less: deeper answers are refused, whichever way they go.
    if (!json_nesting_within(json, kMaxArgsDepth)) return std::string("rp") + kAnswerTooDeep;
    frame.reserve(json.size() + 2);
    return frame.append(1, 'j').append(json);
}

std::string batch_answer_text(const std::vector<std::string>& frames) {
    std::size_t size = 2;
    for (const auto& frame : frames) size += frame.size() + 3;
    std::string text;
    text.reserve(size);
    text += '[';
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i) text += ',';
        if (frames[i].empty())
            text += '0';
        else
            text += bridge_json(Json(frames[i]));
    }
    return text + ']';
}

}  // namespace platform
