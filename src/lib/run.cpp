// The executable's ordered start-up and the run-event handling at exit.
#include "lib/run.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "lib/commands.h"
#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/reveal.h"
#include "lib/server.h"
#include "lib/server_session.h"
#include "lib/setup.h"
#include "lib/text.h"
#include "manifest/app_context.h"
#include "native_prefs/prefs.h"
#include "platform/backend.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "shell/popup/popup.h"
#include "shell/server/state.h"

namespace ovelo {
namespace {

// Stack size for the thread that builds the application context; its panic message names the same
// 8 MiB.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// 32 random bytes, hex-encoded, give a 64-character string.
std::string random_hex_32() {
    std::array<std::uint8_t, 32> bytes{};
    (void)platform::os::os_random_bytes(bytes);
    return platform::os::hex_encode(bytes);
}

}  // namespace

// A supplied token is used only if at least 32 bytes remain after trimming Unicode white space; "
// abc  " or an unset variable yields a fresh random token instead.
std::string make_api_token(const std::optional<std::string>& env_value) {
    if (env_value) {
        // env_var gives only valid Unicode text, so the trimming can decode it.
        std::string_view trimmed = trim_unicode_white_space(*env_value);
        if (trimmed.size() >= 32) return std::string(trimmed);
    }
    return random_hex_32();
}

// Same form as a generated token: 64 hex characters, fresh for each launch.
std::string make_instance_id() { return random_hex_32(); }

std::optional<std::string> command_line_answer(const std::vector<std::string>& args) {
    // Starts at index 1 to skip the program path; the first version or help flag wins, so "-h -V"
    // prints the usage. Unknown arguments are ignored here.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--version" || a == "-V") return fmt::format("ovelo-agent-desktop {}\n", kAppVersion);
        if (a == "--help" || a == "-h")
            return std::string(
                "Usage: ovelo-agent-desktop [--autostart]\n"
                "\n"
                "The desktop shell of Ovelo Durer: starts the local server that ships with it\n"
                "and shows its web UI in a window, with a tray icon.\n"
                "\n"
                "  --autostart    start hidden, as at login; the window shows when asked for\n"
                "                 (the tray's Show, or launching the shell again)\n"
                "  -h, --help     print this help and exit\n"
                "  -V, --version  print the version and exit\n"
                "\n"
                "Only one copy runs per user: a further launch brings its window forward.\n"
                "Its log: com.tovrin.ovelo-agent/logs/desktop.log in $XDG_DATA_HOME\n"
                "(~/.local/share when unset).\n");
    }
    // No such flag: run goes on to start the shell.
    return std::nullopt;
}

void on_run_event(const platform::AppHandle& app, platform::RunEvent& event) {
    using Kind = platform::RunEvent::Kind;
    // On the final exit the server is stopped, whatever led to it.
    if (event.kind == Kind::Exit) {
        append_log_line(app, "exit");
        stop_server(app);
    } else if (event.kind == Kind::ExitRequested && !event.code && main_window_state.rebuild_pending.load()) {
        event.prevent_exit();
    }
}

void run() {
    // Asked only for the version or the usage: print it and leave, before anything starts.
    if (auto answer = command_line_answer(platform::os::process_args())) {
        std::fputs(answer->c_str(), stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    // Taken first, so the ms_since_startup values in later log lines count from here.
    set_startup_instant();
    // Before the shell starts any thread: the server's tree is to end with this process
    // however it ends, and the supervisor that sees to it is forked from here.
    (void)platform::os::start_process_supervisor();
    install_panic_hook();

    std::string token = make_api_token(platform::os::env_var("OVELO_DESKTOP_API_TOKEN"));
    std::string instance_id = make_instance_id();
    // The token is also stored as DesktopApiToken below, so the setup closure gets its own copies.
    std::string setup_token = token;
    std::string setup_instance_id = instance_id;

    platform::AppBuilder builder = platform::create_app_builder();
    builder.plugin(platform::single_instance_plugin(on_second_instance, on_handed_over_to_running_instance))
        .plugin(platform::autostart_plugin({"--autostart"}))
        .plugin(platform::clipboard_plugin())
        .plugin(platform::dialog_plugin())
        .plugin(platform::notification_plugin())
        .plugin(platform::process_plugin([](const platform::AppHandle& app, const std::string& why) {
            append_log_line(app, fmt::format("restart failed: {}", why));
        }))
        .plugin(platform::window_state_plugin(platform::window_state_flags::SIZE |
                                              platform::window_state_flags::POSITION |
                                              platform::window_state_flags::MAXIMIZED));
    builder.on_menu_event(shell::popup::on_app_menu_event);

    // Any failure to register shared state is fatal at start-up.
    auto manage = [&](platform::Status status) {
        if (!status) panic(status.error());
    };
    manage(builder.manage(std::make_shared<shell::server::CloseQuits>()));
    manage(builder.manage(std::make_shared<shell::popup::PopupMenuSelection>()));
    manage(builder.manage(std::make_shared<shell::server::DesktopApiToken>(shell::server::DesktopApiToken{token})));
    // Kept here as well as registered, because the access check and admit_document below share
    // this same object.
    auto trust = std::make_shared<ServerTrust>();
    manage(builder.manage(trust));

    builder.command_handler(command_dispatcher);
    builder.setup([setup_token = std::move(setup_token), setup_instance_id = std::move(setup_instance_id)](
                      const platform::AppHandle& app) { return setup_app(app, setup_token, setup_instance_id); });
    builder.on_window_event(on_main_window_event);

    std::optional<manifest::AppContext> context;
    // Built on a joinable thread with the larger stack; the join comes before context is read, so
    // the two threads never touch it at once.
    auto thread = platform::spawn_joinable_thread("app-context", kContextThreadStack, [&context] {
        context = manifest::build_app_context(manifest::embedded_asset_table());
    });
    if (!thread) panic(fmt::format("unable to create thread with 8MiB stack: {}", thread.error()));
    thread->join();
    if (!context) panic("failed to build the application context");

    // The GTK backend or nothing: without a display the shell does not pretend to run
    // (the headless backend is for tests, which choose it themselves).
    auto backend = platform::make_gtk_backend();
    // Names the display that was tried: DISPLAY when set and non-empty, else WAYLAND_DISPLAY, else
    // a note that neither is set. Exits with status 1 rather than panicking.
    if (!backend) {
        const auto x11 = platform::os::env_var("DISPLAY");
        const auto wayland = platform::os::env_var("WAYLAND_DISPLAY");
        const std::string name = x11 && !x11->empty()           ? *x11
                                 : wayland && !wayland->empty() ? *wayland
                                                                : "(DISPLAY and WAYLAND_DISPLAY are not set)";
        std::fprintf(stderr, "Ovelo Durer: cannot open display: %s\n", name.c_str());
        std::fflush(stderr);
        std::exit(1);
    }
    platform::ShellContext shell_context = context->shell_context();
    // The context's own access check is wrapped with the trust check; admit_document likewise asks
    // the same trust object about each document URL.
    shell_context.access_check = trusting_access_check(trust, std::move(shell_context.access_check));
    shell_context.admit_document = [trust](const std::string& url) { return admitted_document(*trust, url); };
    auto app = builder.build(std::move(shell_context), std::move(backend));
    if (!app) panic(fmt::format("failed to build Ovelo Durer desktop app: {}", app.error()));
    // Runs the event loop, passing each run event, exit included, to on_run_event.
    app->run(on_run_event);
}

}  // namespace ovelo
