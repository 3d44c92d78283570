#include "platform/plugins.h"

namespace platform {

Plugin notification_plugin() {
    Plugin p;
    p.name = "notification";
    return p;
}

}  // namespace platform
