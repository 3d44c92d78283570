// Choosing the server's port and starting the server process.
#include "lib/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "lib/server_log.h"
#include "native_prefs/prefs.h"

namespace ovelo {
namespace {

namespace fs = std::filesystem;
namespace os = platform::os;

#ifdef _WIN32
constexpr bool kWindowsRules = true;
#else
constexpr bool kWindowsRules = false;
#endif

// The runtime's place is fixed (nothing else is searched): reinstalling brings it back.
constexpr const char* kRuntimeHint = " (reinstall Ovelo Durer to restore it)";

constexpr std::uint16_t kFirstDefaultPort = 38471;
constexpr std::uint16_t kLastDefaultPort = 38503;

// The saved port, when "serverPort" is written as an integer from 1 to 65,535.
std::optional<std::uint16_t> saved_port(const platform::Json& prefs) {
    if (!prefs.is_object()) return std::nullopt;
    const auto it = prefs.find("serverPort");
    if (it == prefs.end()) return std::nullopt;
    std::int64_t value = 0;
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > 65535) return std::nullopt;
        value = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    } else {
        return std::nullopt;  // fractions, exponents, strings and the rest
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Binds 127.0.0.1:port; the bound port, nothing when the bind fails, or the error of
// reading the address back.
platform::Result<std::optional<std::uint16_t>> try_port(std::uint16_t port) {
    // Bound as the server will bind it: connections left from the last run (TIME_WAIT)
    // do not make the port look taken, so a quick relaunch keeps its origin.
    auto listener = os::TcpListener::bind_like_server({kServerHost, port});
    if (!listener) return std::optional<std::uint16_t>();
    auto addr = listener->local_addr();
    if (!addr) return std::move(addr).take_error();
    listener->close();
    return std::optional<std::uint16_t>(addr->port);
}

// "no free port on 127.0.0.1 (tried 40000, 38471 to 38503 and one the system assigns): {}"
std::string no_free_port_text(const std::vector<std::uint16_t>& candidates, const std::string& why) {
    std::string tried;
    if (candidates.size() > kLastDefaultPort - kFirstDefaultPort + 1u) tried = fmt::format("{}, ", candidates.front());
    return fmt::format("no free port on 127.0.0.1 (tried {}{} to {} and one the system assigns): {}", tried,
                       kFirstDefaultPort, kLastDefaultPort, why);
}

std::string error_code_text(const std::error_code& ec) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

void ServerPortChoice::save(const platform::AppHandle& app) const { remember_server_port(app, prefs, port); }

platform::Result<ServerPortChoice> read_server_port_choice(const platform::AppHandle& app) {
    ServerPortChoice choice;
    choice.prefs = load_ui_prefs(app);
    auto port = pick_server_port(choice.prefs);
    if (!port) return std::move(port).take_error();
    choice.port = *port;
    return choice;
}

platform::Result<std::uint16_t> choose_server_port(const platform::AppHandle& app) {
    auto choice = read_server_port_choice(app);
    if (!choice) return std::move(choice).take_error();
    choice->save(app);
    return choice->port;
}

platform::Result<std::uint16_t> pick_server_port(const platform::Json& prefs) {
    std::vector<std::uint16_t> candidates;
    if (auto saved = saved_port(prefs)) candidates.push_back(*saved);
    for (std::uint16_t p = kFirstDefaultPort; p <= kLastDefaultPort; ++p) candidates.push_back(p);

    for (std::uint16_t candidate : candidates) {
        auto bound = try_port(candidate);
        if (!bound) return std::move(bound).take_error();
        if (*bound) return **bound;
    }

    // Every candidate is taken: let the system pick a free port.
    auto listener = os::TcpListener::bind_like_server({kServerHost, 0});
    if (!listener) return platform::make_error(no_free_port_text(candidates, listener.error()));
    auto addr = listener->local_addr();
    if (!addr) return std::move(addr).take_error();
    listener->close();
    return addr->port;
}

platform::Result<LaunchedServer> launch_server(const platform::AppHandle& app, const std::string& api_token,
                                               const std::string& instance_id) {
    auto resolved = platform::resource_dir(app);
    if (!resolved) return std::move(resolved).take_error();
    const fs::path resources = strip_extended_length_prefix(*resolved);

    std::error_code ec;
    const fs::path runtime = server_runtime_path(resources);
    if (!fs::is_regular_file(runtime, ec))
        return platform::make_error(
            fmt::format("Node.js runtime is missing: {}{}", os::path_to_utf8(runtime), kRuntimeHint));
    const fs::path server_dir = resources / "resources/server";
    const fs::path script = server_script_path(resources);
    if (!fs::is_regular_file(script, ec))
        return platform::make_error(fmt::format("Bundled Next.js server is missing: {}", os::path_to_utf8(script)));

    auto log_dir = platform::app_log_dir(app);
    if (!log_dir) return std::move(log_dir).take_error();
    fs::create_directories(*log_dir, ec);
    if (ec)
        return platform::make_error(
            fmt::format("cannot create the log folder {}: {}", os::path_to_utf8(*log_dir), error_code_text(ec)));
    const fs::path server_log = *log_dir / "server.log";
    rotate_server_log(server_log);

    // The server's standard output and error are one pipe, which the shell copies to the
    // end of server.log, keeping the file's size bounded while the server runs.
    auto log_file = os::open_append(server_log);
    if (!log_file)
        return platform::make_error(fmt::format("cannot open {}: {}", os::path_to_utf8(server_log), log_file.error()));
    auto pipe = os::make_pipe();
    if (!pipe) return std::move(pipe).take_error();
    auto child_out = pipe->second.duplicate();
    if (!child_out) return std::move(child_out).take_error();
    auto child_err = std::move(pipe->second);

    // "ui-prefs.json" is read once for the whole start-up; the chosen port is written
    // back right after the spawn, which does not wait for the write.
    auto choice = read_server_port_choice(app);
    if (!choice) return std::move(choice).take_error();
    const std::uint16_t port = choice->port;
    auto url = platform::url_parse(fmt::format("http://{}:{}", kServerHost, port));
    if (!url) return std::move(url).take_error();

    os::Command cmd = os::new_process(runtime);
    if (auto cache = platform::app_cache_dir(app))
        cmd.env.emplace_back("OVELO_DESKTOP_COMPILE_CACHE_DIR", os::path_to_arg(*cache / "node-compile-cache"));
    if (!kWindowsRules && !os::is_valid_utf8(os::path_to_arg(script))) {
        // Node.js reads its arguments as UTF-8, so a script path that is not UTF-8 reaches
        // it mangled and names no file. The script is then named through the working
        // folder (the server folder) by /proc/self/cwd, which is all UTF-8, and Node keeps
        // that name instead of resolving it back to the real one.
        os::process_arg(cmd, "--preserve-symlinks-main");
        os::process_arg(cmd, "/proc/self/cwd/desktop-server.cjs");
    } else {
        os::process_arg(cmd, os::path_to_arg(script));
    }
    cmd.cwd = server_dir;
    cmd.env.emplace_back("HOSTNAME", kServerHost);
    cmd.env.emplace_back("PORT", std::to_string(port));
    cmd.env.emplace_back("NODE_ENV", "production");
    cmd.env.emplace_back("NEXT_TELEMETRY_DISABLED", "1");
    cmd.env.emplace_back("OVELO_WEB_PARENT_PID", std::to_string(os::current_process_id()));
    cmd.env.emplace_back("OVELO_DESKTOP_API_TOKEN", api_token);
    cmd.env.emplace_back(kServerTreeMarkerVar, instance_id);
    cmd.tree_marker_var = kServerTreeMarkerVar;
    cmd.stdin_ = os::Stdio::null();
    cmd.stdout_ = os::Stdio::from(std::move(child_out.value()));
    cmd.stderr_ = os::Stdio::from(std::move(child_err));
    if (auto path = server_path_env(runtime, os::env_var("PATH"), kWindowsRules)) cmd.env.emplace_back("PATH", *path);
    cmd.creation_flags = os::CREATE_NO_WINDOW;
    // Its own process group, so that stopping it reaches everything it started.
    cmd.new_process_group = true;
    // Started by the process supervisor, so that its tree ends with the shell, however the shell ends.
    cmd.supervised = true;

    auto child = os::spawn_process(std::move(cmd));  // the shell's copies of the write end go with `cmd`
    choice->save(app);  // also when the spawn failed
    if (!child) return std::move(child).take_error();
    LaunchedServer launched{
        std::move(child.value()), port,   os::SocketAddr{kServerHost, port}, std::move(*url), server_log,
        std::move(choice->prefs), nullptr};
    auto pump = ServerLogPump::start(server_log, std::move(log_file.value()), std::move(pipe->first));
    if (!pump) {
        abandon_server(launched);
        return std::move(pump).take_error();
    }
    launched.log_pump = std::move(pump.value());
    return launched;
}

void abandon_server(LaunchedServer& server) {
    ServerProcessGuard guard(std::move(server.child));
    stop_server_process(guard);
}

}  // namespace ovelo
