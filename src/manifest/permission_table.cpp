// What the shell's capabilities grant of each area's commands: its default group and the
// extra names that stand for a command. The commands themselves are those of the area's
// command table. For each command c the area holds "allow-c" and "deny-c" (underscores
// as hyphens); the application's own area holds only the "allow-" half.
#include "manifest/permission_table.h"

namespace ovelo::manifest::table {

namespace {

const Area area_table[] = {
    {"__app-acl__", nullptr, ""},
    {"autostart", "enable disable is_enabled", ""},
    {"clipboard-manager", "", ""},
    {"core", "path event window webview app image resources menu tray", ""},
    {"core:app",
     "version name shell_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows",
     ""},
    {"core:event", "listen unlisten emit emit_to", ""},
    {"core:image", "new from_bytes from_path rgba size", ""},
    {"core:menu",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator set_as_windows_menu_for_nsapp "
     "set_as_help_menu_for_nsapp is_checked set_checked set_icon",
     ""},
    {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute", ""},
    {"core:resources", "close", ""},
    {"core:tray",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
     "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click",
     ""},
    {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools", ""},
    {"core:window",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
     "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
     "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
     "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
     "internal_toggle_maximize",
     ""},
    {"dialog", "message save open", "ask:message confirm:message"},
    {"notification",
     "is_permission_granted request_permission notify register_action_types register_listener "
     "remove_listener cancel get_pending remove_active get_active check_permissions show batch "
     "list_channels delete_channel create_channel permission_state",
     ""},
    {"process", "exit restart", ""},
    {"updater", "check download install download_and_install", ""},
    {"window-state", "filename restore_state save_window_state", ""},
};

// The union of "desktop-updater", "window-controls" and "desktop-dialog".
const char* const stock_grant_table[] = {
    "core:default",
    "autostart:default",
    "notification:default",
    "updater:default",
    "clipboard-manager:allow-read-text",
    "clipboard-manager:allow-write-text",
    "clipboard-manager:allow-read-image",
    "dialog:allow-open",
    "dialog:allow-save",
    "process:allow-restart",
    "core:window:allow-close",
    "core:window:allow-minimize",
    "core:window:allow-toggle-maximize",
    "core:window:allow-start-dragging",
};

}  // namespace

std::span<const Area> areas() { return area_table; }
std::span<const char* const> stock_grants() { return stock_grant_table; }

}  // namespace ovelo::manifest::table
