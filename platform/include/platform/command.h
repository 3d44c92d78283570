// A command table's entry and its answer. A handler is given the call with its arguments
// already decoded and returns the answer; the dispatcher answers the page once.
// command_table.h builds entries from handlers and argument specs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace platform {

using Json = nlohmann::json;
class Reply;
struct Invocation;

// Bytes an answer carries as they are: they reach the page as a Uint8Array, not as an
// array of numbers. In a Json they are its binary value (`bytes_json`), which only a whole
// answer may be.
struct Bytes {
    std::vector<std::uint8_t> data;
};
inline Json bytes_json(Bytes bytes) { return Json::binary(std::move(bytes.data)); }

// What a handler gives back: the answer's value, bytes, an error text, or `later()` when the
// handler kept `inv.reply` and answers once its work is done (a dialog, a worker).
class Answer {
public:
    // Any value a Json holds: `return true;`, `return Json{{"x", 1}};`.
    template <class V,
              class = std::enable_if_t<std::is_constructible_v<Json, V&&> && !std::is_same_v<std::decay_t<V>, Answer>>>
    Answer(V&& value) : value_(std::forward<V>(value)) {}
    Answer(Bytes bytes) : value_(bytes_json(std::move(bytes))) {}
    Answer(Error error) : value_(std::move(error.message)), failed_(true) {}
    Answer(const Status& status) : value_(status ? Json(nullptr) : Json(status.error())), failed_(!status) {}
    template <class T>
    Answer(const Result<T>& r) : value_(r ? Json(*r) : Json(r.error())), failed_(!r) {}
    static Answer later() {
        Answer a{Json()};
        a.later_ = true;
        return a;
    }

    // Answers through `reply`, unless the answer comes later.
    void give(const Reply& reply) const;

private:
    Json value_;
    bool failed_ = false;
    bool later_ = false;
};

using CommandRun = std::function<Answer(Invocation&)>;

struct Command {
    std::string name;
    // Empty for a command of the area that this desktop shell does not provide: it is
    // refused as not available (the permission sets still name it).
    CommandRun run;
};

struct CommandArea {
    std::string name;  // "window", "menu", "dialog": the {area} of "plugin:{area}|{name}"
    std::vector<Command> commands;
};

}  // namespace platform
