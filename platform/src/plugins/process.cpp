// Process control: restart (reachable from the web UI) and exit.
#include "platform/ipc.h"
#include "platform/plugins.h"

namespace platform {

Plugin process_plugin(std::function<void(const AppHandle&, const std::string&)> on_restart_failure) {
    Plugin p;
    p.name = "process";
    p.commands["restart"] = [on_restart_failure](Invocation& inv) {
        std::weak_ptr<AppCore> weak = inv.app.core_ptr();
        Status restarting = restart_app(inv.app, [weak, on_restart_failure](const std::string& why) {
            if (auto core = weak.lock(); core && on_restart_failure) on_restart_failure(AppHandle(core), why);
        });
        if (!restarting && on_restart_failure) on_restart_failure(inv.app, restarting.error());
        // The exit is queued: the page still gets the answer.
        inv.reply.answer(restarting);
    };
    p.commands["exit"] = [](Invocation& inv) {
        auto code = read_optional_command_arg<std::int64_t>(inv, "code");
        if (!code) return inv.reply.reject(code.error());
        inv.reply.resolve(nullptr);
        exit_app(inv.app, static_cast<int>(code->value_or(0)));
    };
    return p;
}

}  // namespace platform
