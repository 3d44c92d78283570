#include "platform/plugins.h"

namespace platform {

Plugin updater_plugin(const std::string&) {
    Plugin p;
    p.name = "updater";
    return p;
}

}  // namespace platform
