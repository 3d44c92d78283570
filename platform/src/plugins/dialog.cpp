#include "platform/plugins.h"

namespace platform {

Plugin dialog_plugin() {
    Plugin p;
    p.name = "dialog";
    return p;
}

}  // namespace platform
