#include "platform/plugins.h"

namespace platform {

Plugin window_state_plugin(std::uint32_t) {
    Plugin p;
    p.name = "window-state";
    return p;
}

}  // namespace platform
