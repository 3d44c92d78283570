// Web-view process-failure recovery: reload or rebuild, at most three times a minute.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace ovelo {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// Tests replace the clock to walk through the 60-second window.
void set_recovery_clock(MonotonicClock clock);
// Forgets the accepted recoveries (tests start each case from an empty minute).
void clear_webview_failure_times();

enum class RecoveryAction { None, Reload, Rebuild };

// The action a failure kind calls for, and the failure's text in the desktop log:
// "webview {name} (kind {n}" [", reason {name}, exit code 0x{8 hex digits}"] ")".
RecoveryAction recovery_action_for_kind(std::int32_t kind);
std::string webview_failure_text(std::int32_t kind, const std::optional<platform::ProcessFailedDetails>& details);

void watch_webview_process_failures(const platform::AppHandle& app, platform::NativeWebview& webview);
platform::Status on_webview_process_failed(const platform::AppHandle& app, const platform::ProcessFailedArgs* args);
void prune_failure_times(std::vector<std::chrono::steady_clock::time_point>& times,
                         std::chrono::steady_clock::time_point now);
void apply_webview_recovery(const platform::AppHandle& app, RecoveryAction action);
void rebuild_main_window_thread(const platform::AppHandle& app);

}  // namespace ovelo
