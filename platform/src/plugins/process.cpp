// Process control: restart (reachable from the web UI) and exit.
#include "platform/ipc.h"
#include "platform/plugins.h"

namespace platform {

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    p.commands["restart"] = [](Invocation& inv) {
        // The page may not live to read the answer; it is sent first all the same.
        inv.reply.resolve(nullptr);
        restart_app(inv.app);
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
