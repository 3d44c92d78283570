// The application folders (XDG base directories, named by the bundle identifier).
#include <cstdlib>

#include "core/app_core.h"
#include "platform/os.h"

namespace platform {

namespace {

// $VAR when it holds an absolute path, else $HOME/fallback.
Result<std::filesystem::path> base_dir(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v && std::filesystem::path(v).is_absolute())
        return std::filesystem::path(v);
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / fallback;
    return make_error("unknown path");
}

Result<std::filesystem::path> app_dir(const AppHandle& app, const char* var, const char* fallback) {
    if (!app) return make_error("unknown path");
    auto base = base_dir(var, fallback);
    if (!base) return base;
    return *base / app.core().context().identifier;
}

}  // namespace

Result<std::filesystem::path> app_config_dir(const AppHandle& app) {
    return app_dir(app, "XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> app_local_data_dir(const AppHandle& app) {
    return app_dir(app, "XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> app_cache_dir(const AppHandle& app) {
    return app_dir(app, "XDG_CACHE_HOME", ".cache");
}

Result<std::filesystem::path> app_log_dir(const AppHandle& app) {
    auto dir = app_local_data_dir(app);
    if (!dir) return dir;
    return *dir / "logs";
}

Result<std::filesystem::path> resource_dir(const AppHandle& app) {
    if (!app) return make_error("unknown path");
    if (const auto& given = app.core().context().resource_dir; given && !given->empty()) return *given;
    auto exe = os::current_exe();
    if (exe.empty()) return make_error("unknown path");
    return exe.parent_path();
}

}  // namespace platform
