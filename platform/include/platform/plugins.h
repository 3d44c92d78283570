// The stock facilities, as plugins added to the application builder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform {

using SecondInstanceCallback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

// Told, in the later launch, that it has handed over to the running instance; the launch
// then exits with 0.
using HandedOverCallback = std::function<void(const AppHandle&)>;

// A later launch hands its arguments and working folder to the running instance and exits with 0.
Plugin single_instance_plugin(SecondInstanceCallback callback, HandedOverCallback handed_over = {});
// Launch at login with these extra arguments ("--autostart").
Plugin autostart_plugin(std::vector<std::string> args);
Plugin clipboard_plugin();
Plugin dialog_plugin();
Plugin notification_plugin();
// Restart and exit. `on_restart_failure` hears why a restart the page asked for did not
// happen (the application then keeps running, unless the start failed after its exit).
Plugin process_plugin(std::function<void(const AppHandle&, const std::string&)> on_restart_failure = {});

// Saved-state flags of the window-state facility.
namespace window_state_flags {
inline constexpr std::uint32_t SIZE = 1, POSITION = 2, MAXIMIZED = 4, VISIBLE = 8, DECORATIONS = 16, FULLSCREEN = 32;
}
Plugin window_state_plugin(std::uint32_t flags);

// The updater, configured from the "updater" plugin settings; `pubkey` is the trimmed key text.
Plugin updater_plugin(const std::string& pubkey);

// Registered as shared state by the single-instance facility's setup.
struct SecondInstanceHook {
    SecondInstanceCallback callback;
};

// Delivers a second launch to the running application (the single-instance facility
// and the headless backend's tests call this); runs the callback on the UI thread.
void deliver_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace platform
