// Watching the server process while the shell runs.
#include <fmt/format.h>

#include <thread>

#include "lib/log.h"
#include "lib/server.h"
#include "lib/server_session.h"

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
    // A failed exit check is logged once per run of failed checks; the loop goes on.
    bool check_failing = false;

    for (;;) {
        std::this_thread::sleep_for(timings.period);
        if (timings.stop && timings.stop()) return;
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
                if (!check_failing) append_log_line(app, fmt::format("server status check failed: {}", check->error()));
                check_failing = true;
            } else if (const auto& status = check->value()) {
                append_log_line(
                    app, fmt::format("server process exited unexpectedly ({}); see server.log", status->to_string()));
                mark_server_gone(app, "the server process exited");
                return;
            } else {
                check_failing = false;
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
                append_log_line(app,
                                fmt::format("server process is alive but not answering ({} probes failed over {:.1f}s)",
                                            failures, seconds_since(*streak_start)));
        }
    }
}

void server_exit_watch(const platform::AppHandle& app, platform::os::ExitWatch watch) {
    auto event = watch.wait();
    if (!event) {
        append_log_line(app, fmt::format("server exit watch failed: {}", event.error()));
        mark_server_gone(app, "the server's end can no longer be watched");
        return;
    }
    if (*event == platform::os::ExitWatch::Event::Exited) {
        // Its status and the log line follow from the watchdog's next check; the port is
        // free for anyone from this moment. (A stop by the shell has withdrawn the trust
        // already.)
        mark_server_gone(app, "the server process exited");
        return;
    }
    // The supervisor ended without the shell (killed from outside, as by the server's own
    // tree): no one answers for the server's tree any more.
    append_log_line(app, "process supervisor lost; stopping what is left of the server");
    mark_server_gone(app, "the process supervisor was lost");
    stop_server(app);
}

}  // namespace ovelo
