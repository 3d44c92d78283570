// The background server: port choice, launch, identity probe, start-up wait and
// watchdog (its process, trust and stop: lib/server_session.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/server_log.h"
#include "lib/server_session.h"
#include "platform/app.h"
#include "platform/os.h"
#include "platform/url.h"

namespace ovelo {

// The port chosen for this launch, and "ui-prefs.json" as read for the choice.
struct ServerPortChoice {
    std::uint16_t port = 0;
    platform::Json prefs;

    // Writes the port back under "serverPort", keeping the rest of what was read.
    void save(const platform::AppHandle& app) const;
};

// Saved "serverPort", then 38471..38503, then an OS-assigned port, on "ui-prefs.json" as
// read now; saves nothing yet (the launch saves the choice once the server is spawned).
platform::Result<ServerPortChoice> read_server_port_choice(const platform::AppHandle& app);
// The same choice, saved at once.
platform::Result<std::uint16_t> choose_server_port(const platform::AppHandle& app);
// The choice alone, on the content of "ui-prefs.json" as already read; saves nothing.
platform::Result<std::uint16_t> pick_server_port(const platform::Json& prefs);

// The child's PATH: the runtime's folder first, then the shell's PATH entries.
// `windows_rules`: ";" lists with double-quote rules; otherwise ":" lists.
// `current_path`: the shell's PATH (nothing when missing or not Unicode).
std::optional<std::string> server_path_env(const std::filesystem::path& runtime,
                                           const std::optional<std::string>& current_path, bool windows_rules);

// The folder without the Windows extended-length prefix ("\\?\") when the plain
// drive-letter form names the same place; otherwise unchanged.
std::filesystem::path strip_extended_length_prefix(const std::filesystem::path& path);

// The runtime and script below the resource folder.
std::filesystem::path server_runtime_path(const std::filesystem::path& resource_dir);
std::filesystem::path server_script_path(const std::filesystem::path& resource_dir);

// The server listens on the loopback address only.
inline constexpr const char* kServerHost = "127.0.0.1";

struct LaunchedServer {
    platform::os::Child child;
    std::uint16_t port = 0;
    platform::os::SocketAddr addr;  // where the shell probes it: kServerHost and the port
    platform::Url url;  // what the window loads: "http://127.0.0.1:<port>/"
    std::filesystem::path server_log;
    // "ui-prefs.json" as the launch read it, for the later steps of the start-up.
    platform::Json prefs;
    // Copies the server's standard output and error to server.log for the server's life.
    std::shared_ptr<ServerLogPump> log_pump;

    // Waits a moment for what the server has written to reach server.log.
    void flush_log() {
        if (log_pump) log_pump->flush(std::chrono::seconds(1));
    }
};

// A start that failed or was stopped: ends the server's tree.
void abandon_server(LaunchedServer& server);

// Resource checks, server.log, port, environment and spawn (steps 3 to 6 of the set-up).
platform::Result<LaunchedServer> launch_server(const platform::AppHandle& app, const std::string& api_token,
                                               const std::string& instance_id);

// Asked often while a probe or the start-up wait blocks; true ends them at once.
using StopCheck = std::function<bool()>;
inline constexpr std::chrono::milliseconds kStopCheckStep{50};
inline constexpr const char* kProbeStopped = "probe stopped";
inline constexpr const char* kWaitStopped = "start-up wait stopped";

// The exchange after the connect has one deadline in all (`io_timeout`), however the
// answer trickles in.
platform::Status probe_server_identity(const platform::os::SocketAddr& addr, const std::string& instance_id,
                                       std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout);
platform::Status probe_server_identity(const platform::os::SocketAddr& addr, const std::string& instance_id,
                                       std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout,
                                       const StopCheck& stop);

// Probes every 25 ms until success, the child's exit or the deadline (`seconds`), which
// no probe outlasts. `stop` returning true ends the wait with kWaitStopped.
platform::Status wait_for_server_start(platform::os::Child& child, const platform::os::SocketAddr& addr,
                                       const std::string& instance_id, const std::filesystem::path& server_log,
                                       std::uint32_t seconds, const StopCheck& stop = nullptr);

// A time limit as messages show it: "2s", "500ms", "1.5s".
std::string short_duration_text(std::chrono::milliseconds d);

// " (the disk holding {folder} is full: {n} bytes free)" when under 64 KiB are free
// there, else empty: an empty server.log after a failed start often means a full disk.
std::string disk_space_note(const std::filesystem::path& folder);

// The last 1,024 bytes of server.log, lossy UTF-8, trimmed; empty when unreadable.
std::string read_server_log_tail(const std::filesystem::path& server_log);

struct WatchdogTimings {
    std::chrono::milliseconds period{5000};
    std::chrono::milliseconds connect{200};
    std::chrono::milliseconds io{500};
    // Before each probe: the port's listener must be held by the server's process tree.
    bool check_listener_owner = true;
    // Asked before each cycle; true ends the loop (the shell's watchdog runs for good).
    StopCheck stop;
};

// Body of the "server-monitor" thread.
void server_watchdog_loop(const platform::AppHandle& app, const std::string& instance_id,
                          const platform::os::SocketAddr& addr, WatchdogTimings timings = {});

// Body of the "server-exit" thread: blocks until the server process ends or the process
// supervisor is lost, and withdraws the trust in the server's origin at that moment. A
// lost supervisor is logged, and what is left of the server's tree is stopped by the
// shell itself.
void server_exit_watch(const platform::AppHandle& app, platform::os::ExitWatch watch);

// The environment variable that only the server's tree carries (its value is this
// launch's instance id): how a stop finds processes of the tree that were orphaned.
inline constexpr const char* kServerTreeMarkerVar = "OVELO_DESKTOP_INSTANCE_ID";

}  // namespace ovelo
