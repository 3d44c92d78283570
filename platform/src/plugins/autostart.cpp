#include "platform/plugins.h"

namespace platform {

Plugin autostart_plugin(std::vector<std::string>) {
    Plugin p;
    p.name = "autostart";
    return p;
}

}  // namespace platform
