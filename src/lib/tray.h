// The start-failure path and the tray icon.
#pragma once

#include <string>

#include "platform/app.h"
#include "platform/menu.h"

namespace ovelo {

// Under autostart this exits with code 1 at once. Otherwise exit_after_start_failure_dialog runs
// when the dialog closes, whatever the answer.
void report_start_failure(const platform::AppHandle& app, const std::string& error);
void exit_after_start_failure_dialog(const platform::AppHandle& app, bool answer);
platform::Status create_tray_icon(const platform::AppHandle& app);
void on_tray_icon_click(const platform::AppHandle& app, const platform::TrayIconEvent& event);
void on_tray_menu_event(const platform::AppHandle& app, const std::string& id);

}  // namespace ovelo
