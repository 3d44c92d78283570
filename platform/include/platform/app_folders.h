// The per-user folders of an application, named by its bundle identifier.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace platform::os {

enum class AppFolder { Config, LocalData, Cache, Log };

// The folder of that kind for the application `identifier` (not created here).
// Windows: the roaming application-data known folder joined with the identifier for
// the configuration, the local application-data known folder joined with it for data
// and cache, and "logs" inside the local data folder for the log.
// POSIX: $XDG_CONFIG_HOME, $XDG_DATA_HOME and $XDG_CACHE_HOME (each only when absolute,
// else ~/.config, ~/.local/share, ~/.cache) joined with the identifier; "logs" inside
// the data folder for the log.
// The error "unknown path" when the base folder cannot be found.
Result<std::filesystem::path> app_folder(AppFolder kind, std::string_view identifier);

}  // namespace platform::os
