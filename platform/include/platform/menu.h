// Native menus, popup menus, the notification-area icon and message dialogs.
// Menus are plain descriptions; the backend makes native widgets from them when
// they are shown. Every click on a clickable item reaches every registered menu
// handler (the application's and the tray's) on the UI thread, as the item's id.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace platform {

enum class PredefinedItem { Cut, Copy, Paste, Undo, Redo, SelectAll };

struct MenuItem {
    enum class Kind { Normal, Check, Separator, Predefined, Submenu };
    Kind kind = Kind::Normal;
    std::string id;  // Normal and Check only
    // The item's own name in the menus pages build, one per item: a click on the item
    // reports it instead of the id, and update_menu_item finds the item by it.
    std::string key;
    std::string text;  // label
    // The text is the menu layer's own label (an item given no text), an underscore before
    // its access key.
    bool standard_label = false;
    bool enabled = true;
    bool checked = false;  // Check only
    std::optional<std::string> accelerator;
    PredefinedItem predefined = PredefinedItem::Copy;
    std::vector<MenuItem> children;  // Submenu only
    std::optional<Icon> icon;  // Normal only: shown before the text
};

struct Menu {
    std::vector<MenuItem> items;
};

// The menu layer's own label of an editing item ("_Copy", "Cu_t", ...): an underscore
// before its access key.
const char* standard_label(PredefinedItem item);

// Constructors; each reports an error text on failure (the application is gone).
Result<MenuItem> new_menu_item(const AppHandle& app, const std::string& id, const std::string& text, bool enabled,
                               std::optional<std::string> accelerator);
Result<MenuItem> new_check_menu_item(const AppHandle& app, const std::string& id, const std::string& text, bool enabled,
                                     bool checked, std::optional<std::string> accelerator);
Result<MenuItem> new_separator_item(const AppHandle& app);
Result<MenuItem> new_predefined_item(const AppHandle& app, PredefinedItem kind, std::optional<std::string> text);
Result<MenuItem> new_submenu(const AppHandle& app, const std::string& text, bool enabled, std::vector<MenuItem> items);
Result<Menu> new_menu(const AppHandle& app, std::vector<MenuItem> items);

// Shows `menu` as the context menu of `window`, at `position` (logical pixels from the
// top-left of the client area) or at the mouse cursor, and returns at once. `on_closed`
// runs once, on the UI thread, when the menu has closed (whatever was chosen) or could
// not be shown; the click arrives separately as a menu event. A window shows one popup
// at a time: a new one closes the one still open. An error when the menu cannot be handed
// to the UI thread; `on_closed` then never runs.
Status popup_menu_async(const Window& window, Menu menu, std::optional<LogicalPosition> position,
                        std::function<void(Status)> on_closed);

// The same, waiting until the menu closed. Must not be called on the UI thread.
Status popup_menu(const Window& window, const Menu& menu, std::optional<LogicalPosition> position);

// ---- Tray ----------------------------------------------------------------------

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class ButtonState { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    ButtonState state = ButtonState::Up;
    std::string id;
};

struct TrayBuilder {
    std::optional<Icon> icon;
    std::optional<Menu> menu;
    std::string tooltip;
    MenuEventHandler on_menu_event;  // hears the clicks of every menu of the application
    std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

inline TrayBuilder new_tray_builder() { return TrayBuilder{}; }
Status build_tray(const AppHandle& app, TrayBuilder builder);
// Whether the desktop shows tray icons now; on Linux, whether a status-notifier host is
// registered on the session bus (asked at each call). False when the application is gone.
bool tray_host_present(const AppHandle& app);

// ---- Message dialog ------------------------------------------------------------

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;
    std::string text;
    MessageKind kind = MessageKind::Info;
};

// Shows the dialog without waiting; `on_close` runs when it is closed, with true
// for OK and false when the dialog was dismissed otherwise.
void show_message_dialog(const AppHandle& app, MessageDialog dialog, std::function<void(bool)> on_close);

}  // namespace platform
