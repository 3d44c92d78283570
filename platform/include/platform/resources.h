// Resources compiled into the running executable.
#pragma once

#include <optional>

#include "platform/app.h"

namespace platform::os {

// The executable's icon resource `id` as an RGBA image, at the system's large-icon
// size (32 by 32 when the system reports none). Nothing when the resource is missing
// or has no colour bitmap, and always nothing where executables carry no icon
// resources (POSIX).
std::optional<Icon> load_icon_resource(unsigned id);

}  // namespace platform::os
