// When the hidden main window becomes visible, what closing it does, the hand-over from a
// second launch, and the quit path.
#include "lib/reveal.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/recovery.h"
#include "lib/server.h"
#include "lib/server_session.h"
#include "native_prefs/prefs.h"
#include "platform/menu.h"
#include "shell/server/state.h"

namespace ovelo {
namespace {

// Guards autostart_check, which tests set and any thread may read.
std::mutex autostart_lock;
std::function<bool()> autostart_check;

}  // namespace

// Copies the check under the lock and runs it outside; an empty check falls back to
// launched_by_autostart.
bool started_by_autostart() {
    std::function<bool()> check;
    {
        std::lock_guard<std::mutex> lock(autostart_lock);
        check = autostart_check;
    }
    return check ? check() : launched_by_autostart();
}

void set_autostart_check(std::function<bool()> check) {
    std::lock_guard<std::mutex> lock(autostart_lock);
    autostart_check = std::move(check);
}

void reveal_main_window(const platform::AppHandle& app, const std::string& reason) {
    // A launch at login stays hidden until the user asks for the window.
    if (started_by_autostart()) return;
    // The exchange lets only the first caller through: later timers or reveal jobs return without
    // logging or showing anything.
    if (main_window_state.main_window_revealed.exchange(true)) return;
    append_log_line(app, fmt::format("main window revealed by {} (+{}ms)", reason, ms_since_startup()));
    bring_main_window_forward(app);
}

void bring_main_window_forward(const platform::AppHandle& app) {
    // Set even when no window is found, so pending reveal timers stop and reveal_main_window never
    // shows the window on its own afterwards.
    main_window_state.main_window_revealed.exchange(true);
    auto window = platform::find_webview_window(app, kMainWindowLabel);
    // Show, unminimize and focus each ignore their result, so a failing step does not stop the
    // next.
    if (!window) return;
    (void)platform::show_window(*window);
    (void)platform::unminimize_window(*window);
    (void)platform::focus_window(*window);
}

platform::Status reveal_main_window_job(const platform::AppHandle& app, std::string reason) {
    // The reason is moved into the job because it must live until the UI thread runs it.
    return platform::run_on_ui_thread(app, [app, reason = std::move(reason)] { reveal_main_window(app, reason); });
}

platform::Status bring_main_window_forward_job(const platform::AppHandle& app) {
    return platform::run_on_ui_thread(app, [app] { bring_main_window_forward(app); });
}

// Runs on its own named thread with a cloned app handle; reason is captured as a raw pointer, so
// it must stay valid until the delay has passed.
void spawn_reveal_timer(const platform::AppHandle& app, std::chrono::milliseconds delay, const char* reason) {
    (void)platform::spawn_named_thread("reveal-main-window", std::nullopt,
                                       [app = platform::clone_app_handle(app), delay, reason] {
                                           std::this_thread::sleep_for(delay);
                                           // Saves a needless job; reveal_main_window decides on the UI thread.
                                           if (main_window_state.main_window_revealed.load()) return;
                                           (void)reveal_main_window_job(app, reason);
                                       });
}

void quit_and_stop_server(const platform::AppHandle& app) {
    // The server is stopped before the exit call.
    stop_server(app);
    platform::exit_app(app, 0);
}

void on_main_window_event(platform::Window& window, platform::WindowEvent& event) {
    // Events of every other window are ignored.
    if (window.label() != kMainWindowLabel) return;
    const platform::AppHandle& app = window.app();
    switch (event.kind) {
        case platform::WindowEvent::Kind::CloseRequested: {
            bool quits = false;
            // When CloseQuits is not registered, quits stays false and closing falls through to
            // the tray check.
            if (auto close_quits = platform::lookup_state<shell::server::CloseQuits>(app)) {
                std::lock_guard<std::mutex> lock(close_quits->lock);
                quits = close_quits->value;
            }
            if (quits) {
                quit_and_stop_server(app);
                return;
            }
            // A hidden window comes back through the tray icon; where no desktop shows one,
            // hiding would leave the shell and its server running out of reach.
            if (!platform::tray_host_present(app)) {
                append_log_line(app,
                                "main window closed and no tray icon can bring it back "
                                "(no status-notifier host on the session bus): quitting");
                quit_and_stop_server(app);
                return;
            }
            // Cancelling the close keeps the window and its web view alive; it is only hidden.
            event.prevent_close();
            (void)platform::hide_window(window);
            return;
        }
        case platform::WindowEvent::Kind::Destroyed:
            // A Destroyed event without a pending rebuild is an ordinary close and starts nothing.
            if (main_window_state.rebuild_pending.load()) {
                (void)platform::spawn_named_thread(
                    "rebuild-main-window", std::nullopt,
                    [app = platform::clone_app_handle(app)] { rebuild_main_window_thread(app); });
            }
            return;
        default: return;
    }
}

void on_second_instance(const platform::AppHandle& app, std::vector<std::string>, std::string) {
    // The new launch's arguments and working directory are ignored; every second launch only
    // brings the window forward.
    append_log_line(app, "second launch handed over to this one: showing the main window");
    (void)bring_main_window_forward_job(app);
}

void on_handed_over_to_running_instance(const platform::AppHandle& app) {
    append_log_line(app, "already running: this launch was handed over to the running instance");
    // Goes to standard output as well as the log, so whoever started this launch sees why no new
    // window appears.
    std::fputs("Ovelo Durer is already running; its window is shown.\n", stdout);
}

}  // namespace ovelo
