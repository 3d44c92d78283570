// Single instance per user session.
#include "platform/plugins.h"

namespace platform {

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    Plugin p;
    p.name = "single-instance";
    p.setup = [callback = std::move(callback)](const AppHandle& app) -> Status {
        return register_state(app, std::make_shared<SecondInstanceHook>(SecondInstanceHook{callback}));
    };
    return p;
}

}  // namespace platform
