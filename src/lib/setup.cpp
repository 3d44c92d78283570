// The one-time set-up hook: start-up line, updater, server start and wait, watchdog,
// cache purge after a version change, hidden main window, reveal deadline, version
// marker and tray icon — in this order.
#include "lib/setup.h"

#include <chrono>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/reveal.h"
#include "lib/server.h"
#include "lib/server_session.h"
#include "lib/text.h"
#include "lib/tray.h"
#include "manifest/app_context.h"
#include "native_prefs/prefs.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "platform/url.h"
#include "platform/warmup.h"

namespace ovelo {
namespace {

#ifdef _WIN32
constexpr const char* kOsName = "windows";
#else
constexpr const char* kOsName = "linux";
#endif

constexpr std::uint32_t kServerWaitSeconds = 90;
constexpr std::uint32_t kServerWaitSecondsAutostart = 180;
constexpr std::chrono::seconds kRevealDeadline{6};

}  // namespace

platform::Status setup_app(const platform::AppHandle& app, const std::string& api_token,
                           const std::string& instance_id) {
    append_log_line(app,
                    fmt::format("startup v{} pid {} ({})", kAppVersion, platform::os::current_process_id(), kOsName));
    log_desktop_handoff_failures(app);

    std::string pubkey(trim_unicode_white_space(manifest::updater_pubkey()));
    if (!pubkey.empty()) {
        if (auto added = platform::add_plugin_at_runtime(app, platform::updater_plugin(pubkey)); !added) return added;
    }

    auto launched = launch_server(app, api_token, instance_id);
    if (!launched) {
        report_start_failure(app, launched.error());
        return {};
    }
    LaunchedServer server = std::move(launched).value();
    // While the server boots, the web engine gets ready for the main window.
    platform::prepare_webview(app);

    const platform::os::SocketAddr addr = server.addr;
    std::uint32_t wait_seconds = launched_by_autostart() ? kServerWaitSecondsAutostart : kServerWaitSeconds;
    auto waited = wait_for_server_start(server.child, addr, instance_id, server.server_log, wait_seconds,
                                        [] { return platform::exit_signal_received(); });
    if (!waited && waited.error() == kWaitStopped) {
        // Ctrl-C, SIGTERM or SIGHUP while the loop is held by the wait: stop the server and quit now,
        // as Quit would, instead of after the wait.
        append_log_line(app, "start-up interrupted by a signal; stopping the server");
        abandon_server(server);
        platform::exit_app(app, 0);
        return {};
    }
    if (!waited) {
        const std::string error = waited.error() + disk_space_note(server.server_log.parent_path());
        server.flush_log();
        std::string tail = read_server_log_tail(server.server_log);
        append_log_lines(app, {fmt::format("server start failed: {}", error), "server.log tail:", tail});
        abandon_server(server);
        report_start_failure(app, error);
        return {};
    }

    const platform::Url& url = server.url;
    if (auto trust = platform::lookup_state<ServerTrust>(app)) set_server_origin(*trust, url);
    // The page is loaded only from a port that the server's own processes hold.
    if (auto owned = platform::os::loopback_listener_in_tree(server.child.id(), server.port); owned && !*owned) {
        append_log_line(app, fmt::format("server port {} is not held by the server's processes", server.port));
        mark_server_gone(app, fmt::format("port {} is held outside the server's process tree", server.port));
    }
    append_log_line(app, fmt::format("server ready at {}", url.str()));
    append_log_line(app, fmt::format("startup timing: server ready (+{}ms)", ms_since_startup()));

    auto exit_watch = server.child.exit_watch();
    (void)platform::register_state(app, std::make_shared<ServerProcessGuard>(std::move(server.child)));
    // The server's end is known the moment it comes; without a watch (no pidfds on this
    // system), only at the watchdog's next check.
    if (!exit_watch) {
        append_log_line(app, fmt::format("server exit watch unavailable: {}", exit_watch.error()));
    } else {
        auto watch = std::make_shared<platform::os::ExitWatch>(std::move(exit_watch.value()));
        if (auto started = platform::spawn_named_thread("server-exit", std::nullopt,
                                                        [app, watch] { server_exit_watch(app, std::move(*watch)); });
            !started)
            append_log_line(app, fmt::format("server exit watch unavailable: {}", started.error()));
    }

    // The watchdog probes the port the server was started on (also port 80, which the
    // URL form leaves out).
    (void)platform::spawn_named_thread("server-monitor", std::nullopt,
                                       [app, instance_id, addr] { server_watchdog_loop(app, instance_id, addr); });

    if (read_version_marker(app) != std::optional<std::string>(kAppVersion)) purge_webview_caches(app);

    auto window = build_main_window(app, url, server.prefs);
    if (!window) return std::move(window).take_error();

    spawn_reveal_timer(app, kRevealDeadline, "deadline");
    if (launched_by_autostart()) (void)platform::hide_window(*window);
    write_version_marker(app);

    if (auto tray = create_tray_icon(app); !tray) return tray;
    return {};
}

}  // namespace ovelo
