// Watching the server process while the shell runs.
#include <fmt/format.h>

#include <thread>

#include "lib/log.h"
#include "lib/server.h"
#include "lib/server_trust.h"

namespace ovelo {
namespace {

// Seconds on the monotonic clock as a 32-bit float, as the log lines print them.
float seconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
    return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

}  // namespace

void server_watchdog_loop(const platform::AppHandle& app, const std::string& instance_id,
                          const platform::os::SocketAddr& addr, WatchdogTimings timings) {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> streak_start;

    for (;;) {
        std::this_thread::sleep_for(timings.period);
        auto guard = platform::lookup_state<ServerProcessGuard>(app);
        if (!guard) return;

        std::optional<platform::Result<std::optional<platform::os::ExitStatus>>> check;
        std::optional<std::uint32_t> server_pid;
        {
            std::lock_guard<std::mutex> hold(guard->lock);
            if (guard->child) {
                check = guard->child->try_wait();
                server_pid = guard->child->id();
            }
        }
        if (check) {
            if (!check->ok()) {
                append_log_line(app, fmt::format("server status check failed: {}", check->error()));
                return;
            }
            if (const auto& status = check->value()) {
                append_log_line(
                    app, fmt::format("server process exited unexpectedly ({}); see server.log", status->to_string()));
                mark_server_gone(app, "the server process exited");
                return;
            }
        }

        // Whoever answers on the port must be the server (or a process it started): after
        // the server's exit anyone may bind the port.
        if (timings.check_listener_owner && server_pid) {
            auto owned = platform::os::loopback_listener_in_tree(*server_pid, addr.port);
            if (owned && !*owned) {
                append_log_line(app, fmt::format("server port {} is not held by the server's processes", addr.port));
                mark_server_gone(app, fmt::format("port {} is held outside the server's process tree", addr.port));
                return;
            }
        }

        if (probe_server_identity(addr, instance_id, timings.connect, timings.io)) {
            if (streak_start && failures >= 2)
                append_log_line(app, fmt::format("server answering again after {:.1f}s", seconds_since(*streak_start)));
            failures = 0;
            streak_start.reset();
        } else {
            ++failures;
            if (!streak_start) streak_start = std::chrono::steady_clock::now();
            if (failures == 2)
                append_log_line(app, fmt::format("server process is alive but not answering ({} probes failed over {:.1f}s)",
                                                 failures, seconds_since(*streak_start)));
        }
    }
}

}  // namespace ovelo
