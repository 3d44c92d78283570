// Recovery from web-view process failures: a failed renderer or GPU process reloads the
// page, a lost browser process rebuilds the whole main window; at most three recoveries
// in any rolling minute.
#include "lib/recovery.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/main_window.h"
#include "lib/reveal.h"

namespace ovelo {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// Length of the rolling window that accept_recovery counts over; prune_failure_times drops an
// entry once it is at least this old, so a recovery accepted at 0s stops counting at exactly 60s.
constexpr std::chrono::seconds kFailureWindow{60};
// Cap on accepted recoveries inside the window: with recoveries accepted at 0s, 10s and 20s, a
// fourth at 30s is refused, and one at 60s is accepted again because the 0s entry is pruned first.
constexpr std::size_t kMaxRecoveriesPerWindow = 3;

// Pairs a raw failure kind with its name in the log and the recovery it calls for.
struct KindInfo {
    std::int32_t kind;
    const char* name;
    RecoveryAction action;
};

using Kind = platform::ProcessFailedKind;
// Searched linearly by kind_info. Only a lost browser process rebuilds the window; an exited or
// unresponsive renderer and an exited GPU process reload the page; every other listed kind is only
// logged.
constexpr KindInfo kKinds[] = {
    {Kind::BrowserProcessExited, "browser process exited", RecoveryAction::Rebuild},
    {Kind::RenderProcessExited, "render process exited", RecoveryAction::Reload},
    {Kind::RenderProcessUnresponsive, "render process unresponsive", RecoveryAction::Reload},
    {Kind::FrameRenderProcessExited, "frame render process exited", RecoveryAction::None},
    {Kind::UtilityProcessExited, "utility process exited", RecoveryAction::None},
    {Kind::SandboxHelperProcessExited, "sandbox helper process exited", RecoveryAction::None},
    {Kind::GpuProcessExited, "GPU process exited", RecoveryAction::Reload},
    {Kind::PpapiPluginProcessExited, "PPAPI plugin process exited", RecoveryAction::None},
    {Kind::PpapiBrokerProcessExited, "PPAPI broker process exited", RecoveryAction::None},
    {Kind::UnknownProcessExited, "unknown process exited", RecoveryAction::None},
};
// Returned for any kind missing from the table, so every value still gets a name and
// RecoveryAction::None; its -1 is never compared against.
constexpr KindInfo kUnrecognisedKind{-1, "unrecognised process failure", RecoveryAction::None};

struct ReasonInfo {
    std::int32_t reason;
    const char* name;
};

using Reason = platform::ProcessFailedReason;
// Log names for the failure reasons; a reason missing here is logged as "unknown" by reason_name.
constexpr ReasonInfo kReasons[] = {
    {Reason::Unexpected, "unexpected"},          {Reason::Unresponsive, "unresponsive"},
    {Reason::Terminated, "terminated"},          {Reason::Crashed, "crashed"},
    {Reason::LaunchFailed, "launch failed"},     {Reason::OutOfMemory, "out of memory"},
    {Reason::ProfileDeleted, "profile deleted"},
};

// Returns the first matching entry, otherwise the fallback; the reference points into static
// tables, so callers may keep it.
const KindInfo& kind_info(std::int32_t kind) {
    for (const KindInfo& k : kKinds)
        if (k.kind == kind) return k;
    return kUnrecognisedKind;
}

const char* reason_name(std::int32_t reason) {
    for (const ReasonInfo& r : kReasons)
        if (r.reason == reason) return r.name;
    return "unknown";
}

// Guards recovery_clock, which tests can replace while other threads read it.
std::mutex clock_lock;
MonotonicClock recovery_clock;

// Copies the clock under the lock and calls it outside, so a slow clock never holds clock_lock; an
// empty clock means steady_clock::now().
TimePoint recovery_now() {
    MonotonicClock clock;
    {
        std::lock_guard<std::mutex> lock(clock_lock);
        clock = recovery_clock;
    }
    return clock ? clock() : std::chrono::steady_clock::now();
}

// Instants of accepted recoveries only: refused failures and kinds with no action are never added.
// Guarded by failure_times_lock.
std::mutex failure_times_lock;
std::vector<TimePoint> webview_failure_times;

// Records the recovery when fewer than three were accepted within the last minute.
bool accept_recovery() {
    // The instant is taken before the lock, so another thread may append a later instant first;
    // prune_failure_times keeps such entries.
    TimePoint now = recovery_now();
    std::lock_guard<std::mutex> lock(failure_times_lock);
    // Pruning, counting and appending happen under one lock, so two simultaneous failures cannot
    // both pass as the third.
    prune_failure_times(webview_failure_times, now);
    if (webview_failure_times.size() >= kMaxRecoveriesPerWindow) return false;
    webview_failure_times.push_back(now);
    return true;
}

}  // namespace

// An empty function makes recovery_now fall back to steady_clock.
void set_recovery_clock(MonotonicClock clock) {
    std::lock_guard<std::mutex> lock(clock_lock);
    recovery_clock = std::move(clock);
}

void clear_webview_failure_times() {
    std::lock_guard<std::mutex> lock(failure_times_lock);
    webview_failure_times.clear();
}

RecoveryAction recovery_action_for_kind(std::int32_t kind) { return kind_info(kind).action; }

std::string webview_failure_text(std::int32_t kind, const std::optional<platform::ProcessFailedDetails>& details) {
    // With details the text reads, for example, "webview render process exited (kind n, reason
    // crashed, exit code 0x00000005)"; without them it closes right after the kind.
    std::string text = fmt::format("webview {} (kind {}", kind_info(kind).name, kind);
    if (details)
        text += fmt::format(", reason {}, exit code 0x{:08x}", reason_name(details->reason), details->exit_code);
    text += ")";
    return text;
}

void watch_webview_process_failures(const platform::AppHandle& app, platform::NativeWebview& webview) {
    // The handler lives inside the web view, so it holds the application weakly.
    auto added = webview.add_process_failed_handler(
        [weak = platform::WeakAppHandle(app)](const platform::ProcessFailedArgs* args) {
            // The web view can outlive the application; once the app is gone, a failure is ignored
            // and reported as success.
            auto app = weak.lock();
            if (!app) return platform::ok_status();
            return on_webview_process_failed(*app, args);
        });
    if (!added)
        append_log_line(app, fmt::format("webview recovery: could not watch process failures: {}", added.error()));
}

platform::Status on_webview_process_failed(const platform::AppHandle& app, const platform::ProcessFailedArgs* args) {
    // A null args is treated as nothing to do; an unreadable kind is returned as an error, with no
    // log line and no recovery.
    if (!args) return platform::ok_status();
    if (!args->kind) return platform::make_error(args->kind.error());
    std::int32_t kind = *args->kind;
    RecoveryAction action = recovery_action_for_kind(kind);

    const char* decision = "no action";
    bool accepted = false;
    // Only kinds that call for an action use up the budget; a None kind never counts toward the
    // three.
    if (action != RecoveryAction::None) {
        accepted = accept_recovery();
        if (!accepted)
            decision = "not recovering: too many failures in the last minute";
        else
            decision = action == RecoveryAction::Reload ? "reloading the page" : "rebuilding the window";
    }
    // Every readable failure is logged, refused ones included, before anything is posted.
    append_log_line(app, fmt::format("{}; {}", webview_failure_text(kind, args->details), decision));

    // The recovery touches windows, so it is posted to the UI thread. The post's status is
    // dropped, and the slot taken in webview_failure_times stays even if the post fails.
    if (accepted) (void)platform::run_on_ui_thread(app, [app, action] { apply_webview_recovery(app, action); });
    return platform::ok_status();
}

// Example: at now=100s, entries at 30s and 40s go (70s and 60s old) and one at 41s stays; an entry
// at 101s stays as well, because t <= now fails.
void prune_failure_times(std::vector<TimePoint>& times, TimePoint now) {
    // Entries that lie after `now` stay: the clock is monotonic, but the caller's instant
    // may have been taken before another thread's.
    std::erase_if(times, [now](TimePoint t) { return t <= now && now - t >= kFailureWindow; });
}

void apply_webview_recovery(const platform::AppHandle& app, RecoveryAction action) {
    auto window = platform::find_webview_window(app, kMainWindowLabel);
    // Without a main window nothing happens, although the recovery was already counted.
    if (!window) return;
    if (action == RecoveryAction::Reload) {
        if (auto reloaded = platform::reload_webview(*window); !reloaded)
            append_log_line(app, fmt::format("webview recovery: reload failed: {}", reloaded.error()));
        return;
    }
    // Nothing is built here: destroying the window raises its Destroyed event, and
    // on_main_window_event then starts rebuild_main_window_thread because rebuild_pending is set.
    if (action != RecoveryAction::Rebuild) return;

    auto visible = platform::is_window_visible(*window);
    // A failed visibility query counts as hidden, so the rebuilt window then stays hidden.
    main_window_state.show_after_rebuild.exchange(visible.ok() && *visible);
    // Set before the destroy is queued, so the Destroyed handler and the run events see it.
    main_window_state.rebuild_pending.exchange(true);
    if (auto destroyed = platform::destroy_window(*window); !destroyed) {
        // No Destroyed event will follow, so the flag is cleared here; while it stays set, exit
        // requests without a code are refused.
        main_window_state.rebuild_pending.exchange(false);
        append_log_line(app, fmt::format("webview recovery: destroy failed: {}", destroyed.error()));
    }
}

void rebuild_main_window_thread(const platform::AppHandle& app) {
    // Rebuilds from the URL of the last build; with no URL only the flag is cleared.
    if (std::optional<platform::Url> url = main_window_url()) {
        auto window = build_main_window(app, std::move(*url));
        if (window) {
            append_log_line(app, "webview recovery: main window rebuilt");
            // Shown again only if it was visible when the rebuild began; the bring-forward is
            // posted to the UI thread.
            if (main_window_state.show_after_rebuild.load()) (void)bring_main_window_forward_job(app);
        } else {
            append_log_line(app, fmt::format("webview recovery: rebuild failed: {}", window.error()));
        }
    } else {
        append_log_line(app, "webview recovery: rebuild skipped, no window URL");
    }
    // Cleared on every path, so exit requests are honoured again once this thread ends.
    main_window_state.rebuild_pending.exchange(false);
}

}  // namespace ovelo
