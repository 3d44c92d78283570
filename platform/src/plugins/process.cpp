#include "platform/plugins.h"

namespace platform {

Plugin process_plugin() {
    Plugin p;
    p.name = "process";
    return p;
}

}  // namespace platform
