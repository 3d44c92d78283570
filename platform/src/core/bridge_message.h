// The text of a page's call as the bridge sends it (bridge.js), after the launch's secret
// and its line break:
//   a single call:  "<arguments as JSON>\n<command>"   (the command is all that follows)
//   a batch:        "\n[key, [arguments, command], ...]"
// The secret is checked by the backend before anything here runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace platform {

// How deep a call's arguments may nest; deeper ones are refused before they are parsed.
inline constexpr std::size_t kMaxArgsDepth = 1000;

struct BridgeCall {
    std::optional<Json> args;  // an object; none when the page sent null
    std::string command;
    const char* refusal = nullptr;  // set: this call is refused with it (batches only)
};

struct BridgeMessage {
    const char* refusal = nullptr;  // set: the whole message is refused with it
    bool batch = false;
    std::string key;  // a batch's key, for the answers that come late
    std::vector<BridgeCall> calls;  // one for a single call
};

BridgeMessage decode_bridge_message(std::string_view text);

}  // namespace platform
