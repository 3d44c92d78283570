// Launch at login, switched on and off by the web UI.
#include <fstream>

#include <fmt/format.h>

#include "platform/ipc.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "plugins/internal.h"
#include "plugins/reply.h"

namespace platform {

namespace {

Status write_file_atomically(const std::filesystem::path& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return make_error(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    auto tmp = path;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) return make_error(fmt::format("cannot write {}", tmp.string()));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return make_error(fmt::format("cannot write {}", path.string()));
    }
    return ok_status();
}

Status enable(const AppHandle& app, const std::vector<std::string>& args) {
    const auto& ctx = app_context(app);
    auto path = plugins::autostart_entry_path(ctx.identifier);
    if (!path) return std::move(path).take_error();
    auto exe = os::current_exe();
    if (exe.empty()) return make_error("cannot find this program's path");
    return write_file_atomically(*path, plugins::autostart_entry_text(ctx.product_name, exe, args));
}

Status disable(const AppHandle& app) {
    auto path = plugins::autostart_entry_path(app_context(app).identifier);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return make_error(fmt::format("cannot remove {}: {}", path->string(), ec.message()));
    return ok_status();
}

Result<bool> is_enabled(const AppHandle& app) {
    auto path = plugins::autostart_entry_path(app_context(app).identifier);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    return std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

Plugin autostart_plugin(std::vector<std::string> args) {
    Plugin p;
    p.name = "autostart";
    p.commands["enable"] = [args = std::move(args)](Invocation& inv) { plugins::answer(inv, enable(inv.app, args)); };
    p.commands["disable"] = [](Invocation& inv) { plugins::answer(inv, disable(inv.app)); };
    p.commands["is_enabled"] = [](Invocation& inv) { plugins::answer(inv, is_enabled(inv.app)); };
    return p;
}

}  // namespace platform
