// Single instance per user session: the plugin over the launch hand-over channel.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/plugins.h"
#include "plugins/internal.h"

namespace platform {

namespace {
struct SingleInstanceState {
    std::unique_ptr<plugins::SingleInstanceServer> server;
};
}  // namespace

Plugin single_instance_plugin(SecondInstanceCallback callback, HandedOverCallback handed_over) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [callback = std::move(callback), handed_over = std::move(handed_over)](const AppHandle& app) -> Status {
        if (auto s = register_state(app, std::make_shared<SecondInstanceHook>(SecondInstanceHook{callback})); !s)
            return s;
        auto dir = plugins::single_instance_dir();
        if (!dir) return make_error(fmt::format("single instance: {}", dir.error()));

        plugins::LaunchMessage self;
        self.args = os::process_args();
        std::error_code ec;
        self.cwd = std::filesystem::current_path(ec).string();

        // The listener must not keep the application alive: it holds a weak reference.
        std::weak_ptr<AppCore> weak = app.core_ptr();
        bool held_elsewhere = false;
        auto server = plugins::claim_single_instance(
            *dir, plugins::file_name_for(app_context(app).identifier), self,
            [weak](plugins::LaunchMessage m) {
                if (auto core = weak.lock())
                    deliver_second_instance(AppHandle(core), std::move(m.args), std::move(m.cwd));
            },
            {}, &held_elsewhere);
        if (!server && held_elsewhere) {
            // Another instance runs but did not take this launch: say so and end this
            // launch quietly; it is no crash of this one.
            const ShellContext& ctx = app_context(app);
            std::fprintf(stderr, "%s is already running, but this launch could not be handed to it: %s\n",
                         (ctx.product_name.empty() ? ctx.identifier : ctx.product_name).c_str(),
                         server.error().c_str());
            std::fflush(nullptr);
            std::_Exit(1);
        }
        if (!server) return make_error(fmt::format("single instance: {}", server.error()));
        if (!*server) {
            // Handed over to the running instance: this launch is done.
            if (handed_over) handed_over(app);
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return register_state(app, std::make_shared<SingleInstanceState>(SingleInstanceState{std::move(*server)}));
    };
    return p;
}

}  // namespace platform
