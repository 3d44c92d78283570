// The popup-menu description the web UI sends as the `items` argument of
// show_popup_menu, and its decoder. Needs only the JSON reader and the value
// descriptions of the IPC layer, so it can be built on its own (the fuzz target does).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace ovelo::shell::popup {

struct PopupMenuEntry;

struct PopupItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<bool> checked;  // none: a plain item; a value: a check item
};
struct PopupSeparator {};
struct PopupSubmenu {
    std::string text;
    bool enabled = true;
    std::vector<PopupMenuEntry> items;
};
struct PopupPredefined {
    std::string item;  // "Cut", "Copy", ... (any text is accepted)
    std::optional<std::string> text;  // none: the standard label
};

struct PopupMenuEntry {
    std::variant<PopupItem, PopupSeparator, PopupSubmenu, PopupPredefined> value;
};

// Submenus nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxSubmenuDepth = 128;

// Decodes the `items` argument; the error is the decoder's text (without the
// invalid-arguments wrapper).
platform::Result<std::vector<PopupMenuEntry>> decode_popup_entries(const nlohmann::json& items);

}  // namespace ovelo::shell::popup
