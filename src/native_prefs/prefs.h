// "ui-prefs.json", the version marker "last-version.json", and the small environment helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace ovelo {

inline constexpr const char* kAppVersion = "0.8.9";

platform::Result<std::filesystem::path> ui_prefs_path(const platform::AppHandle& app);
platform::Result<std::filesystem::path> last_version_path(const platform::AppHandle& app);

// Missing, unreadable, non-UTF-8 or unparsable files read as an empty object;
// valid JSON of another kind is returned unchanged (readers find no members in it).
platform::Json load_ui_prefs(const platform::AppHandle& app);
// Writes the value in the two-space indented form with sorted keys and no final line feed.
platform::Status save_ui_prefs(const platform::AppHandle& app, const platform::Json& value);
// Sets "serverPort" and saves; errors are ignored.
void remember_server_port(const platform::AppHandle& app, std::uint16_t port);
// The same on the file's content as `prefs` already holds it (not read again).
void remember_server_port(const platform::AppHandle& app, platform::Json prefs, std::uint16_t port);

// The two-space indented form used by both files.
std::string to_pretty_json(const platform::Json& value);

// Exactly "light" or "dark".
std::optional<platform::Theme> parse_theme_name(std::string_view text);
const char* theme_name(platform::Theme theme);
bool is_wayland_session();
bool launched_by_autostart();
// The pure part of launched_by_autostart: `args` holds the program path first, which is
// compared like every other argument.
bool args_request_autostart(const std::vector<std::string>& args);

// Version marker: the "version" string, or nothing for any missing piece.
std::optional<std::string> read_version_marker(const platform::AppHandle& app);
// Writes {"version": "0.8.9"}; errors are ignored.
void write_version_marker(const platform::AppHandle& app);
// Removes the "Cache" folder inside every entry of "EBWebView" in local data; errors ignored.
void purge_webview_caches(const platform::AppHandle& app);

}  // namespace ovelo
