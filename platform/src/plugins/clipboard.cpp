#include "platform/plugins.h"

namespace platform {

Plugin clipboard_plugin() {
    Plugin p;
    p.name = "clipboard-manager";
    return p;
}

}  // namespace platform
