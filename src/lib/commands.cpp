// The web UI's fifteen commands. Synchronous ones run to completion on the UI thread
// inside the handler; the four that may wait run as tasks on the async runtime and
// answer the call themselves.
#include "lib/commands.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "lib/main_window.h"
#include "lib/reveal.h"
#include "native_prefs/cache_sweep.h"
#include "native_prefs/prefs.h"
#include "platform/os.h"
#include "platform/url.h"
#include "shell/popup/popup.h"
#include "shell/server/state.h"

namespace ovelo {

namespace {

using platform::Invocation;
using platform::Json;

// Checks that the path can be looked at (links followed); the error names the path as sent.
platform::Status check_path_exists(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(platform::os::path_from_utf8(path), ec);
    if (ec || !std::filesystem::exists(status)) {
        return platform::make_error(fmt::format("Path does not exist: {}", path));
    }
    return {};
}

// Runs the body as a task of the async runtime, which answers the call. The task takes
// the call over (moved, not copied: its arguments may be large).
void spawn_task(Invocation& call, void (*body)(Invocation&)) {
    auto task = std::make_shared<Invocation>(std::move(call));
    const platform::AppHandle app = task->app;
    platform::spawn_async_command(app, [task, body] { body(*task); });
}

// ---- the commands -----------------------------------------------------------------

void app_ready(Invocation& call) {
    auto reason = platform::read_optional_command_arg<std::string>(call, "reason");
    if (!reason) return call.reply.reject(reason.error());
    const std::string text = reason->value_or(std::string());
    call.reply.answer(reveal_main_window_job(platform::clone_app_handle(call.app),
                                             fmt::format("ui ready ({})", platform::os::first_chars(text, 80))));
}

void clear_app_cache_task(Invocation& call) {
    const platform::AppHandle app = call.app;
    auto sweep = platform::spawn_blocking<std::uint64_t>(app, [app] { return clear_app_cache_blocking(app); });
    auto freed = platform::await_task(sweep);
    if (!freed) return call.reply.reject(freed.error());
    call.reply.resolve(Json(*freed));
}

void clear_app_cache(Invocation& call) { spawn_task(call, clear_app_cache_task); }

void get_desktop_api_token(Invocation& call) {
    call.reply.resolve(Json(platform::require_state<shell::server::DesktopApiToken>(call.app).value));
}

void list_apps_for_file_task(Invocation& call) {
    auto path = platform::read_command_arg<std::string>(call, "path");
    if (!path) return call.reply.reject(path.error());
    call.reply.resolve(Json::array());
}

void list_apps_for_file(Invocation& call) { spawn_task(call, list_apps_for_file_task); }

void open_external_url(Invocation& call) {
    auto text = platform::read_command_arg<std::string>(call, "url");
    if (!text) return call.reply.reject(text.error());
    auto url = platform::url_parse(*text);
    if (!url) return call.reply.reject(url.error());
    if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto") {
        return call.reply.reject(std::string("Only http, https, and mailto URLs can be opened externally"));
    }
    open_in_system_browser(*url);
    call.reply.resolve(Json(nullptr));
}

void open_log_dir(Invocation& call) {
    auto dir = platform::app_log_dir(call.app);
    if (!dir) return call.reply.reject(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return call.reply.reject(ec.message());
    call.reply.answer(open_folder_in_explorer(platform::os::path_to_utf8(*dir)));
}

void open_path(Invocation& call) {
    auto path = platform::read_command_arg<std::string>(call, "path");
    if (!path) return call.reply.reject(path.error());
    call.reply.answer(open_folder_in_explorer(*path));
}

void open_path_with_task(Invocation& call) {
    auto path = platform::read_command_arg<std::string>(call, "path");
    if (!path) return call.reply.reject(path.error());
    auto app = platform::read_command_arg<std::string>(call, "app");
    if (!app) return call.reply.reject(app.error());
    call.reply.reject(std::string("Open With is only supported on macOS"));
}

void open_path_with(Invocation& call) { spawn_task(call, open_path_with_task); }

void quit_app(Invocation& call) {
    quit_and_stop_server(call.app);
    call.reply.resolve(Json(nullptr));
}

void reveal_item_in_dir(Invocation& call) {
    auto path = platform::read_command_arg<std::string>(call, "path");
    if (!path) return call.reply.reject(path.error());
    if (auto exists = check_path_exists(*path); !exists) return call.reply.answer(exists);
    call.reply.answer(platform::os::reveal_in_file_manager(platform::os::path_from_utf8(*path)));
}

void set_close_quits(Invocation& call) {
    auto quit = platform::read_command_arg<bool>(call, "quit");
    if (!quit) return call.reply.reject(quit.error());
    if (auto close_quits = platform::lookup_state<shell::server::CloseQuits>(call.app)) {
        std::lock_guard<std::mutex> l(close_quits->lock);
        close_quits->value = *quit;
    }
    call.reply.resolve(Json(nullptr));
}

void set_ui_theme(Invocation& call) {
    auto name = platform::read_command_arg<std::string>(call, "theme");
    if (!name) return call.reply.reject(name.error());
    const auto theme = parse_theme_name(*name);
    if (!theme) return call.reply.reject(std::string(R"(theme must be "light" or "dark")"));

    // A file that holds JSON of another kind has no members for its readers; it is
    // replaced by an object rather than indexed into.
    Json prefs = load_ui_prefs(call.app);
    if (!prefs.is_object()) prefs = Json::object();
    prefs["theme"] = *name;
    if (auto saved = save_ui_prefs(call.app, prefs); !saved) return call.reply.reject(saved.error());

    if (auto window = platform::find_webview_window(call.app, kMainWindowLabel)) {
        (void)platform::set_window_theme(*window, *theme);
        if (!is_wayland_session()) (void)platform::set_window_background_color(*window, theme_background(*theme));
    }
    call.reply.resolve(Json(nullptr));
}

void show_main_window_cmd(Invocation& call) {
    bring_main_window_forward(call.app);
    call.reply.resolve(Json(nullptr));
}

void show_popup_menu(Invocation& call) {
    spawn_task(call, [](Invocation& task) { shell::popup::show_popup_menu(std::move(task)); });
}

void window_painted(Invocation& call) { call.reply.resolve(Json(nullptr)); }

struct Command {
    std::string_view name;
    void (*run)(Invocation&);
};

constexpr std::array<Command, 15> kCommands{{
    {"app_ready", app_ready},
    {"clear_app_cache", clear_app_cache},
    {"get_desktop_api_token", get_desktop_api_token},
    {"list_apps_for_file", list_apps_for_file},
    {"open_external_url", open_external_url},
    {"open_log_dir", open_log_dir},
    {"open_path", open_path},
    {"open_path_with", open_path_with},
    {"quit_app", quit_app},
    {"reveal_item_in_dir", reveal_item_in_dir},
    {"set_close_quits", set_close_quits},
    {"set_ui_theme", set_ui_theme},
    {"show_main_window_cmd", show_main_window_cmd},
    {"show_popup_menu", show_popup_menu},
    {"window_painted", window_painted},
}};

}  // namespace

platform::Status open_folder_in_explorer(const std::string& path) {
    if (auto exists = check_path_exists(path); !exists) return exists;
    return platform::os::open_in_file_manager(platform::os::path_from_utf8(path));
}

bool command_dispatcher(Invocation& call) {
    for (const auto& command : kCommands) {
        if (command.name == call.command) {
            command.run(call);
            return true;
        }
    }
    return false;
}

}  // namespace ovelo
