// The start-failure path (log line, then an exit or an error dialog) and the tray icon.
#include "lib/tray.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/reveal.h"

namespace ovelo {
namespace {

constexpr const char* kProductName = "Ovelo Durer";
constexpr int kStartFailureExitCode = 1;

}  // namespace

// Under autostart the app exits with code 1 at once, with no dialog. Otherwise the dialog is shown
// and the exit waits for it to close.
void report_start_failure(const platform::AppHandle& app, const std::string& error) {
    append_log_line(app, fmt::format("startup failed: {}", error));
    if (started_by_autostart()) {
        platform::exit_app(app, kStartFailureExitCode);
        return;
    }
    platform::MessageDialog dialog;
    dialog.title = kProductName;
    dialog.text = fmt::format(
        "Ovelo Durer could not start its background service.\n\n{}\n\nOpening the app again retries.", error);
    dialog.kind = platform::MessageKind::Error;
    // The callback runs after this function returns, so it holds its own cloned handle rather than
    // the reference.
    platform::show_message_dialog(app, std::move(dialog), [app = platform::clone_app_handle(app)](bool answer) {
        exit_after_start_failure_dialog(app, answer);
    });
}

// The answer is ignored: any dismissal of the dialog exits with code 1.
void exit_after_start_failure_dialog(const platform::AppHandle& app, bool) {
    platform::exit_app(app, kStartFailureExitCode);
}

// Each step returns its error as soon as it fails, so no tray is built without both items, the
// menu and the default icon.
platform::Status create_tray_icon(const platform::AppHandle& app) {
    auto show = platform::new_menu_item(app, "show", "Show Ovelo Durer", true, std::nullopt);
    if (!show) return std::move(show).take_error();
    auto quit = platform::new_menu_item(app, "quit", "Quit Ovelo Durer", true, std::nullopt);
    if (!quit) return std::move(quit).take_error();
    auto menu = platform::new_menu(app, {std::move(*show), std::move(*quit)});
    if (!menu) return std::move(menu).take_error();

    const std::optional<platform::Icon>& icon = platform::app_context(app).default_window_icon;
    if (!icon) return platform::make_error("missing default window icon");

    platform::TrayBuilder builder = platform::new_tray_builder();
    builder.icon = *icon;
    builder.menu = std::move(*menu);
    builder.tooltip = kProductName;
    // The ids "show" and "quit" given above are the strings on_tray_menu_event compares.
    builder.on_menu_event = on_tray_menu_event;
    builder.on_icon_event = on_tray_icon_click;
    return platform::build_tray(app, std::move(builder));
}

void on_tray_icon_click(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
    using Event = platform::TrayIconEvent;
    // Only a left-button release counts, so one click brings the window forward once and other
    // buttons do nothing.
    if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
        event.state == Event::ButtonState::Up)
        bring_main_window_forward(app);
}

// Ids other than "show" and "quit" are ignored.
void on_tray_menu_event(const platform::AppHandle& app, const std::string& id) {
    if (id == "show")
        bring_main_window_forward(app);
    else if (id == "quit")
        quit_and_stop_server(app);
}

}  // namespace ovelo
