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

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [callback = std::move(callback)](const AppHandle& app) -> Status {
        if (auto s = register_state(app, std::make_shared<SecondInstanceHook>(SecondInstanceHook{callback})); !s)
            return s;
        auto dir = plugins::single_instance_dir();
        if (!dir) return make_error(fmt::format("single instance: {}", dir.error()));

        plugins::LaunchMessage self;
        self.args = os::process_args();
        std::error_code ec;
        self.cwd = std::filesystem::current_path(ec).string();

        // The listener must not keep the application alive: it holds a weak reference.
        std::weak_ptr<detail::AppCore> weak = app.core_ptr();
        auto server = plugins::claim_single_instance(
            *dir, plugins::file_name_for(app_context(app).identifier), self,
            [weak](plugins::LaunchMessage m) {
                if (auto core = weak.lock()) deliver_second_instance(AppHandle(core), std::move(m.args), std::move(m.cwd));
            });
        if (!server) return make_error(fmt::format("single instance: {}", server.error()));
        if (!*server) {
            // Handed over to the running instance: this launch is done.
            std::fflush(nullptr);
            std::_Exit(0);
        }
        return register_state(app, std::make_shared<SingleInstanceState>(SingleInstanceState{std::move(*server)}));
    };
    return p;
}

}  // namespace platform
