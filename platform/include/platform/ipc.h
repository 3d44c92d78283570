// The IPC bridge as handlers see it: one call, its arguments, and a one-shot reply.
// The bridge checks every call against the access check before anything here runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/window.h"

namespace platform {

// Answers one call exactly once. Copies share the answer; the first answer wins and
// later ones are ignored. A call dropped without an answer is rejected with
// "command {} was dropped without an answer" so the page never waits forever.
class Reply {
public:
    using Sink = std::function<void(bool ok, const Json& value)>;
    Reply() = default;
    Reply(std::string command, Sink sink);

    void resolve(const Json& value) const;
    void reject(const Json& value) const;
    void reject(const std::string& message) const { reject(Json(message)); }
    void reject(const char* message) const { reject(Json(message)); }
    // null when `s` holds, else the error's text.
    void answer(const Status& s) const;
    // The value when `r` holds, else the error's text.
    template <class T>
    void answer(const Result<T>& r) const {
        if (r)
            resolve(Json(*r));
        else
            reject(r.error());
    }
    bool answered() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// One call: who made it (the access check reads that part), its arguments and its reply.
struct Invocation : CallOrigin {
    AppHandle app;
    Window window;  // the calling window
    Json args = Json::object();  // one JSON object
    Reply reply;
};

// True when the arrays and objects of the JSON text nest at most `limit` levels deep
// (brackets inside strings do not count).
bool json_nesting_within(std::string_view text, std::size_t limit);

// serde-style description of a JSON value in messages: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\"" (escaped), "unit value", "sequence", "map".
std::string describe_json_value(const Json& v);

// Reads one argument. A required key that is missing or null:
//   "invalid args `{key}` for command `{cmd}`: command {cmd} missing required key {key}"
// A value of the wrong type:
//   "invalid args `{key}` for command `{cmd}`: invalid type: {value}, expected {what}"
// Supported T: std::string ("a string"), bool ("a boolean"), double ("f64"),
// std::int64_t ("i64"), std::uint64_t ("u64"), Json (any value).
template <class T>
Result<T> read_command_arg(const Invocation& inv, const std::string& key);

// An optional key: missing or null counts as not given.
template <class T>
Result<std::optional<T>> read_optional_command_arg(const Invocation& inv, const std::string& key);

// The refusal text for an argument whose decoder failed with `message`.
std::string invalid_args_message(const std::string& key, const std::string& command, const std::string& message);

}  // namespace platform
