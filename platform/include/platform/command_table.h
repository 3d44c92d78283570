// Building command tables. Every area of commands a page can call ("plugin:{area}|{name}", or the
// application's bare names) is one table of named handlers. A handler is given the call
// with its arguments already decoded and returns the answer; the dispatcher decodes the
// arguments, refuses what it must, and answers the page once:
//
//   command("set_title", [](Invocation& inv, std::string title) -> Answer { ... },
//           Arg<std::string>{"title"})
//
// A missing or mistyped argument never reaches the handler: the dispatcher answers
// "invalid args `{key}` for command `{cmd}`: {why}" (see read_command_arg in ipc.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/command.h"
#include "platform/ipc.h"

namespace platform {

// An argument the handler needs: missing or null is refused.
template <class T>
struct Arg {
    const char* key;
};
// An argument the handler can do without: missing or null is std::nullopt.
template <class T>
struct Opt {
    const char* key;
};

template <class T>
Result<T> decode_arg(const Invocation& inv, const Arg<T>& arg) {
    return read_command_arg<T>(inv, arg.key);
}
template <class T>
Result<std::optional<T>> decode_arg(const Invocation& inv, const Opt<T>& arg) {
    return read_optional_command_arg<T>(inv, arg.key);
}

namespace commands_impl {
// Decodes the arguments in order; the first that fails is the answer.
template <class F, class Done>
Answer call_decoded(Invocation& inv, const F& fn, Done&& done) {
    return std::apply([&](auto&&... values) -> Answer { return fn(inv, std::move(values)...); },
                      std::forward<Done>(done));
}
template <class F, class Done, class Spec, class... Rest>
Answer call_decoded(Invocation& inv, const F& fn, Done&& done, const Spec& spec, const Rest&... rest) {
    auto value = decode_arg(inv, spec);  // found by argument-dependent lookup for an area's own kinds
    if (!value) return Answer(std::move(value).take_error());
    return call_decoded(inv, fn, std::tuple_cat(std::forward<Done>(done), std::make_tuple(std::move(*value))), rest...);
}
}  // namespace commands_impl

// A table entry whose handler `fn(Invocation&, decoded...)` receives the arguments
// `specs` name, decoded in order.
template <class F, class... Specs>
Command command(std::string name, F fn, Specs... specs) {
    return Command{std::move(name), [fn = std::move(fn), specs...](Invocation& inv) -> Answer {
                       return commands_impl::call_decoded(inv, fn, std::tuple<>{}, specs...);
                   }};
}

// The parts of a command name: "plugin:{area}|{name}" names a command of an area; any
// other text is one of the application's own commands.
struct CommandName {
    bool plugin = false;  // it begins with "plugin:"
    std::string_view area;  // empty when there is no "|"
    std::string_view name;  // the application's command, or the area's
};
CommandName parse_command_name(std::string_view command);

// The command of `table` named `name`, or nullptr.
const Command* find_command(const std::vector<Command>& table, std::string_view name);
// Runs the command with the call and gives its answer (a command without a handler is
// refused as not available).
void run_command(const Command& command, Invocation& inv);

// Every area this window shell can answer: its own (window, webview, event, app, menu,
// tray, image, path, resources) and those of its stock plugins, each with every command
// of the documented API, provided or not.
std::vector<CommandArea> command_areas();

}  // namespace platform
