// The web UI's fifteen commands. Synchronous ones run to completion on the UI thread
// inside the handler; the four that may wait run as tasks on the async runtime and
// answer the call from there.
#include "lib/commands.h"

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
#include "platform/command_table.h"
#include "platform/os.h"
#include "platform/url.h"
#include "shell/popup/popup.h"
#include "shell/server/state.h"

namespace ovelo {

namespace {

using platform::Answer;
using platform::Invocation;
using platform::Json;

// Checks that the path can be looked at (links followed); the error names the path as sent.
platform::Status check_path_exists(const std::string& path) {
    // The error_code overload never throws: a permission error and a missing path both end in the
    // same error, and since status follows links, a dangling link counts as missing.
    std::error_code ec;
    const auto status = std::filesystem::status(platform::os::path_from_utf8(path), ec);
    if (ec || !std::filesystem::exists(status)) {
        return platform::make_error(fmt::format("Path does not exist: {}", path));
    }
    return {};
}

// Runs the body as a task of the async runtime, which answers the call. The task takes
// the call over (moved, not copied: its arguments may be large).
template <class F>
Answer as_task(Invocation& call, F body) {
    // The shared task owns the call once the handler returns; the caller's call is left
    // moved-from, and Answer::later tells it that the reply comes from the task.
    auto task = std::make_shared<Invocation>(std::move(call));
    const platform::AppHandle app = task->app;
    // Whatever the body returns goes to the task's reply; a body that itself returns
    // Answer::later, as show_popup_menu does, leaves the reply to whoever took the call.
    platform::spawn_async_command(app, [task, body = std::move(body)] { body(*task).give(task->reply); });
    return Answer::later();
}

// ---- the commands -----------------------------------------------------------------

Answer app_ready(Invocation& call, std::optional<std::string> reason) {
    // A missing reason logs as "ui ready ()"; a long one is cut to its first 80 characters.
    const std::string text = reason.value_or(std::string());
    return reveal_main_window_job(platform::clone_app_handle(call.app),
                                  fmt::format("ui ready ({})", platform::os::first_chars(text, 80)));
}

Answer clear_app_cache(Invocation& call) {
    return as_task(call, [](Invocation& task) -> Answer {
        const platform::AppHandle app = task.app;
        // The sweep runs on a blocking worker, so the async task only awaits it and answers with
        // the number the sweep returns.
        auto sweep = platform::spawn_blocking<std::uint64_t>(app, [app] { return clear_app_cache_blocking(app); });
        return platform::await_task(sweep);
    });
}

Answer get_desktop_api_token(Invocation& call) {
    return platform::require_state<shell::server::DesktopApiToken>(call.app).value;
}

Answer list_apps_for_file(Invocation& call, const std::string&) {
    // Always answers an empty list, asynchronously, whatever the path.
    return as_task(call, [](Invocation&) -> Answer { return Json::array(); });
}

Answer open_external_url(Invocation&, const std::string& text) {
    auto url = platform::url_parse(text);
    // An unparsable address answers with the parser's error; only the three schemes below pass, so
    // a file: or javascript: address is refused here, where open_in_system_browser would drop it
    // without an answer.
    if (!url) return std::move(url).take_error();
    if (url->scheme != "http" && url->scheme != "https" && url->scheme != "mailto")
        return platform::make_error("Only http, https, and mailto URLs can be opened externally");
    open_in_system_browser(*url);
    return nullptr;
}

Answer open_log_dir(Invocation& call) {
    auto dir = platform::app_log_dir(call.app);
    if (!dir) return std::move(dir).take_error();
    std::error_code ec;
    // create_directories also succeeds on an existing folder, so the folder is made on first use
    // and opened afterwards; a failure answers with the system's message.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return platform::make_error(ec.message());
    return open_folder_in_explorer(platform::os::path_to_utf8(*dir));
}

Answer open_path(Invocation&, const std::string& path) { return open_folder_in_explorer(path); }

Answer open_path_with(Invocation& call, const std::string&, const std::string&) {
    // Always refused on this platform, after a trip through the async runtime.
    return as_task(call,
                   [](Invocation&) -> Answer { return platform::make_error("Open With is only supported on macOS"); });
}

Answer quit_app(Invocation& call) {
    quit_and_stop_server(call.app);
    return nullptr;
}

Answer reveal_item_in_dir(Invocation&, const std::string& path) {
    // Checked first so that the error names the path as the page sent it.
    if (auto exists = check_path_exists(path); !exists) return exists;
    return platform::os::reveal_in_file_manager(platform::os::path_from_utf8(path));
}

Answer set_close_quits(Invocation& call, bool quit) {
    // When that state is not registered, the flag stays as it is and the call still answers null.
    if (auto close_quits = platform::lookup_state<shell::server::CloseQuits>(call.app)) {
        std::lock_guard<std::mutex> l(close_quits->lock);
        close_quits->value = quit;
    }
    return nullptr;
}

Answer set_ui_theme(Invocation& call, const std::string& name) {
    const auto theme = parse_theme_name(name);
    // An unknown name is refused before anything is written, so it never reaches the saved prefs.
    if (!theme) return platform::make_error(R"(theme must be "light" or "dark")");

    // A file that holds JSON of another kind has no members for its readers; it is
    // replaced by an object rather than indexed into.
    Json prefs = load_ui_prefs(call.app);
    if (!prefs.is_object()) prefs = Json::object();
    prefs["theme"] = name;
    // Saved before the window changes: a failed save answers with its error and leaves the
    // window's theme as it was.
    if (auto saved = save_ui_prefs(call.app, prefs); !saved) return std::move(saved).take_error();

    if (auto window = platform::find_webview_window(call.app, kMainWindowLabel)) {
        (void)platform::set_window_theme(*window, *theme);
        if (!is_wayland_session()) (void)platform::set_window_background_color(*window, theme_background(*theme));
    }
    return nullptr;
}

Answer show_main_window_cmd(Invocation& call) {
    bring_main_window_forward(call.app);
    return nullptr;
}

Answer show_popup_menu(Invocation& call) {
    return as_task(call, [](Invocation& task) -> Answer {
        // The popup takes the call over itself, hence Answer::later rather than a value from this
        // task.
        shell::popup::show_popup_menu(std::move(task));
        return Answer::later();
    });
}

// Acknowledged with null; nothing else happens.
Answer window_painted(Invocation&) { return nullptr; }

}  // namespace

bool command_dispatcher(Invocation& call) {
    // Built once, at the first dispatch, and reused by every later call.
    static const std::vector<platform::Command> table = app_commands();
    const platform::Command* found = platform::find_command(table, call.command);
    // An unknown name leaves the call untouched and reports false, so the call is still the
    // caller's to answer.
    if (!found) return false;
    platform::run_command(*found, call);
    return true;
}

platform::Status open_folder_in_explorer(const std::string& path) {
    if (auto exists = check_path_exists(path); !exists) return exists;
    return platform::os::open_in_file_manager(platform::os::path_from_utf8(path));
}

std::vector<platform::Command> app_commands() {
    using platform::Arg;
    using platform::command;
    using platform::Opt;
    // Each entry binds a command name to its handler and the handler's arguments, in parameter
    // order after the Invocation; Opt pairs with app_ready's std::optional parameter, and the
    // names in braces are the argument keys.
    return {
        command("app_ready", app_ready, Opt<std::string>{"reason"}),
        command("clear_app_cache", clear_app_cache),
        command("get_desktop_api_token", get_desktop_api_token),
        command("list_apps_for_file", list_apps_for_file, Arg<std::string>{"path"}),
        command("open_external_url", open_external_url, Arg<std::string>{"url"}),
        command("open_log_dir", open_log_dir),
        command("open_path", open_path, Arg<std::string>{"path"}),
        command("open_path_with", open_path_with, Arg<std::string>{"path"}, Arg<std::string>{"app"}),
        command("quit_app", quit_app),
        command("reveal_item_in_dir", reveal_item_in_dir, Arg<std::string>{"path"}),
        command("set_close_quits", set_close_quits, Arg<bool>{"quit"}),
        command("set_ui_theme", set_ui_theme, Arg<std::string>{"theme"}),
        command("show_main_window_cmd", show_main_window_cmd),
        command("show_popup_menu", show_popup_menu),
        command("window_painted", window_painted),
    };
}

}  // namespace ovelo
