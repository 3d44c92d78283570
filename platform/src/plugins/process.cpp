// Process control: restart (reachable from the web UI) and exit.
#include "platform/command_table.h"
#include "platform/plugins.h"

namespace platform {

Plugin process_plugin(std::function<void(const AppHandle&, const std::string&)> on_restart_failure) {
    Plugin p;
    p.name = "process";
    auto restart = [on_restart_failure](Invocation& inv) -> Answer {
        std::weak_ptr<AppCore> weak = inv.app.core_ptr();
        Status restarting = restart_app(inv.app, [weak, on_restart_failure](const std::string& why) {
            if (auto core = weak.lock(); core && on_restart_failure) on_restart_failure(AppHandle(core), why);
        });
        if (!restarting && on_restart_failure) on_restart_failure(inv.app, restarting.error());
        // The exit is queued: the page still gets the answer.
        return restarting;
    };
    auto exit = [](Invocation& inv, std::optional<std::int64_t> code) -> Answer {
        inv.reply.resolve(nullptr);
        exit_app(inv.app, static_cast<int>(code.value_or(0)));
        return Answer::later();  // answered before the exit is asked for
    };
    p.commands = {command("restart", restart), command("exit", exit, Opt<std::int64_t>{"code"})};
    return p;
}

}  // namespace platform
