#include "core/bridge_message.h"

#include "platform/ipc.h"

namespace platform {
namespace {

constexpr char kMalformed[] = "malformed IPC message";
constexpr char kTooDeep[] = "IPC arguments are nested too deeply (more than 1000 levels)";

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

}  // namespace platform
