// libFuzzer target: the page bridge's call text (after the launch's secret), single calls
// and batches. Every refusal says something; an accepted batch's calls, written again as
// single calls, decode to the same arguments and command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/bridge_message.h"

using platform::decode_bridge_message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto message = decode_bridge_message(text);
    if (message.refusal) {
        if (!*message.refusal || !message.calls.empty()) std::abort();
        return 0;
    }
    if (!message.batch && message.calls.size() != 1) std::abort();
    for (const auto& call : message.calls) {
        if (call.refusal) {
            if (!message.batch || !*call.refusal) std::abort();  // only a batch refuses one call
            continue;
        }
        if (call.args && !call.args->is_object()) std::abort();
        const std::string again = (call.args ? call.args->dump() : std::string("null")) + "\n" + call.command;
        const auto single = decode_bridge_message(again);
        if (single.refusal || single.batch || single.calls.size() != 1) std::abort();
        const auto& back = single.calls.front();
        // No arguments and an empty object reach the command alike.
        const auto effective = [](const auto& c) { return c.args.value_or(platform::Json::object()); };
        if (back.command != call.command || effective(back) != effective(call)) std::abort();
    }
    return 0;
}
