// The texts the page's bridge (bridge.js) and the shell exchange: the one description of
// the bridge's wire format, which bridge.js, the backends and the GTK web-process module
// follow.
//
// Calls, page to shell: the launch's secret, a line break, then
//   a single call:  "<arguments as JSON>\n<command>"   (the command is all that follows)
//   a batch:        "\n[key, [arguments, command], ...]"
// The secret is checked by the backend before anything here runs. The page sends a call
// alone while no other call is unanswered, and the calls it makes meanwhile together at
// the end of its turn (up to 1,000 in one message), under a key of its own document.
//
// Answers, shell to page: one call's answer is a frame (encode_bridge_answer):
//   'o' (answered) or 'r' (refused), then
//   'p' and the value itself, when it is a string of valid UTF-8 without NUL, or
//   'b' and the bytes in Base64 (standard alphabet, padded), when the value is bytes
//       (a Json's binary value, platform::Bytes), which the page gets as a Uint8Array, or
//   'j' and the value's JSON (ASCII; what is not UTF-8 is mended).
// Bytes are only ever a whole answer: a value that holds them deeper is refused ("the
// answer holds bytes inside another value, which the page cannot take").
// An answer nested deeper than kMaxArgsDepth is refused instead ("the answer is nested
// too deeply for the page"), whatever way it goes.
// The answer of a message, as the reply to it:
//   a single call:  its frame;
//   a batch:        the JSON array of its calls' frames, in order, with 0 for a call
//                   answered later (batch_answer_text); or one refusing frame for all.
// A later answer to a call of a batch goes to the page as a call of the bridge's page
// function window.__OVELO_DESKTOP_ANSWER__(key, index, frame), where the page still has
// the batch's origin; only the document that sent the batch knows its key.
//
// On GTK these texts go by the web-process module where it is loaded (the user messages of
// gtk/web_process_channel.h), or else by WebKit's script message "ovelo_ipc", whose reply
// is the answer text as a string, but a refusing frame WebKit's error, whose message is
// the refusal as JSON (what a frame without the bridge gets for its raw call).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"

namespace platform {

// How deep a call's arguments, and an answer's value, may nest; deeper ones are refused
// before they are parsed.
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

// One call's answer frame: `value` given (`ok`) or refused.
std::string encode_bridge_answer(bool ok, const Json& value);

// A batch's answer: `frames[i]` is call i's frame, empty for one answered later.
std::string batch_answer_text(const std::vector<std::string>& frames);

// A value's JSON as the bridge's texts carry it: ASCII, and what is not UTF-8 mended, so
// any value makes a JSON text, and a script, the page can read.
std::string bridge_json(const Json& value);

}  // namespace platform
