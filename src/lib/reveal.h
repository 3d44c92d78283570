// Reveal, close and hand-over of the main window, and the quit path.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace ovelo {

// Whether this launch came from the login item ("--autostart"). Reads launched_by_autostart
// unless tests put another check in place; an empty function restores it.
bool started_by_autostart();
void set_autostart_check(std::function<bool()> check);

void reveal_main_window(const platform::AppHandle& app, const std::string& reason);
void bring_main_window_forward(const platform::AppHandle& app);
// Posts reveal_main_window with the reason to the UI thread (runs at once there).
platform::Status reveal_main_window_job(const platform::AppHandle& app, std::string reason);
platform::Status bring_main_window_forward_job(const platform::AppHandle& app);
void spawn_reveal_timer(const platform::AppHandle& app, std::chrono::milliseconds delay, const char* reason);
void quit_and_stop_server(const platform::AppHandle& app);
void on_main_window_event(platform::Window& window, platform::WindowEvent& event);
void on_second_instance(const platform::AppHandle& app, std::vector<std::string> args, std::string cwd);
// In a later launch that has handed over to the running instance: logs it and says so on
// standard output before the launch ends.
void on_handed_over_to_running_instance(const platform::AppHandle& app);

}  // namespace ovelo
