#include "platform/resources.h"

namespace platform::os {

// POSIX executables carry no icon resources.
std::optional<Icon> load_icon_resource(unsigned) { return std::nullopt; }

}  // namespace platform::os
