// Launch at login, switched on and off by the web UI.
#include <fmt/format.h>

#include "platform/command_table.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "plugins/internal.h"

namespace platform {

namespace {

// Writes the entry with this program's current path and the arguments captured by
// autostart_plugin. The atomic write replaces any existing entry, so enabling twice just rewrites
// the file.
Status enable(const AppHandle& app, const std::vector<std::string>& args) {
    const auto& ctx = app_context(app);
    auto path = plugins::autostart_entry_path(ctx.identifier);
    if (!path) return std::move(path).take_error();
    auto exe = os::current_exe();
    if (exe.empty()) return make_error("cannot find this program's path");
    // The identifier also serves as the entry's icon name.
    return os::write_file_atomically(*path, plugins::autostart_entry_text(ctx.product_name, ctx.identifier, exe, args));
}

Status disable(const AppHandle& app) {
    auto path = plugins::autostart_entry_path(app_context(app).identifier);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // remove reports no error for a file that is already gone, so disabling twice succeeds.
    std::filesystem::remove(*path, ec);
    if (ec) return make_error(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
    return ok_status();
}

Result<bool> is_enabled(const AppHandle& app) {
    auto path = plugins::autostart_entry_path(app_context(app).identifier);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // An error while checking reads as "not enabled" rather than as a failure.
    return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

Plugin autostart_plugin(std::vector<std::string> args) {
    Plugin p;
    p.name = "autostart";
    // The arguments are moved into the enable handler, and every later enable reuses them.
    p.commands = {
        command("enable", [args = std::move(args)](Invocation& inv) -> Answer { return enable(inv.app, args); }),
        command("disable", [](Invocation& inv) -> Answer { return disable(inv.app); }),
        command("is_enabled", [](Invocation& inv) -> Answer { return is_enabled(inv.app); }),
    };
    return p;
}

}  // namespace platform
