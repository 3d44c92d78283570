// The application folders on POSIX: the XDG base folders, named by the identifier.
#include "platform/app_folders.h"

#include <cstdlib>

namespace platform::os {

namespace {

// $VAR when it holds an absolute path, else $HOME/fallback.
Result<std::filesystem::path> base_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v && std::filesystem::path(v).is_absolute())
        return std::filesystem::path(v);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / fallback;
    return make_error("unknown path");
}

}  // namespace

Result<std::filesystem::path> app_folder(AppFolder kind, std::string_view identifier) {
    Result<std::filesystem::path> base = make_error("unknown path");
    switch (kind) {
        case AppFolder::Config: base = base_dir("XDG_CONFIG_HOME", ".config"); break;
        case AppFolder::LocalData:
        case AppFolder::Log: base = base_dir("XDG_DATA_HOME", ".local/share"); break;
        case AppFolder::Cache: base = base_dir("XDG_CACHE_HOME", ".cache"); break;
    }
    if (!base) return base;
    std::filesystem::path dir = *base / identifier;
    if (kind == AppFolder::Log) dir /= "logs";
    return dir;
}

}  // namespace platform::os
