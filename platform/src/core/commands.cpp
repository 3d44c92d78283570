// Command names and answers.
#include <fmt/format.h>
#include "core/facilities/facilities.h"

#include "platform/command_table.h"

namespace platform {

// Sends the held value through the reply, as a rejection when the answer failed; an answer marked
// for later sends nothing here, so the reply stays open for whoever answers it afterwards.
void Answer::give(const Reply& reply) const {
    if (later_) return;
    if (failed_)
        reply.reject(value_);
    else
        reply.resolve(value_);
}

// Splits names of the form "plugin:<plugin>|<command>": "plugin:fs|read" gives the plugin flag
// with "fs" and "read", "plugin:fs" gives the flag with both parts empty, and a name without the
// prefix comes back unchanged, unflagged.
CommandName parse_command_name(std::string_view command) {
    static constexpr std::string_view kPluginPrefix = "plugin:";
    if (!command.starts_with(kPluginPrefix)) return CommandName{false, {}, command};
    command.remove_prefix(kPluginPrefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return CommandName{true, {}, {}};
    return CommandName{true, command.substr(0, bar), command.substr(bar + 1)};
}

const Command* find_command(const std::vector<Command>& table, std::string_view name) {
    for (const auto& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

// A table entry without a run function is refused with the command's name instead of being run.
void run_command(const Command& command, Invocation& inv) {
    if (!command.run) return inv.reply.reject(fmt::format("{} is not available in this desktop shell", inv.command));
    command.run(inv).give(inv.reply);
}

}  // namespace platform
