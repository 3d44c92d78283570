// The application folders, named by the bundle identifier (the OS layer knows where).
#include "core/app_core.h"
#include "platform/app_folders.h"
#include "platform/os.h"

namespace platform {

namespace {

// Each per-application folder is resolved by the OS layer from the folder kind and the bundle
// identifier.
Result<std::filesystem::path> app_dir(const AppHandle& app, os::AppFolder kind) {
    if (!app) return make_error("unknown path");
    return os::app_folder(kind, app.core().context().identifier);
}

}  // namespace

Result<std::filesystem::path> app_config_dir(const AppHandle& app) { return app_dir(app, os::AppFolder::Config); }

Result<std::filesystem::path> app_local_data_dir(const AppHandle& app) {
    return app_dir(app, os::AppFolder::LocalData);
}

Result<std::filesystem::path> app_cache_dir(const AppHandle& app) { return app_dir(app, os::AppFolder::Cache); }

Result<std::filesystem::path> app_log_dir(const AppHandle& app) { return app_dir(app, os::AppFolder::Log); }

Result<std::filesystem::path> resource_dir(const AppHandle& app) {
    if (!app) return make_error("unknown path");
    // A configured, non-empty resource folder takes precedence; otherwise resources are taken to
    // sit next to the executable.
    if (const auto& given = app.core().context().resource_dir; given && !given->empty()) return *given;
    auto exe = os::current_exe();
    // An empty path means the executable could not be located.
    if (exe.empty()) return make_error("unknown path");
    return exe.parent_path();
}

}  // namespace platform
