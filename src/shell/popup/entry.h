// The popup-menu description the web UI sends as the `items` argument of
// show_popup_menu, and its decoder. Depends on nothing but the JSON reader, so it
// can be built on its own (the fuzz target does).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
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
    std::optional<bool> checked;   // none: a plain item; a value: a check item
};
struct PopupSeparator {};
struct PopupSubmenu {
    std::string text;
    bool enabled = true;
    std::vector<PopupMenuEntry> items;
};
struct PopupPredefined {
    std::string item;                  // "Cut", "Copy", ... (any text is accepted)
    std::optional<std::string> text;   // none: the standard label
};

struct PopupMenuEntry {
    std::variant<PopupItem, PopupSeparator, PopupSubmenu, PopupPredefined> value;
};

// Submenus nested deeper than this are refused, so hostile input cannot exhaust the stack.
inline constexpr std::size_t kMaxSubmenuDepth = 128;

// Decodes the `items` argument; the error is the decoder's text (without the
// invalid-arguments wrapper).
platform::Result<std::vector<PopupMenuEntry>> decode_popup_entries(const nlohmann::json& items);

// How a refusal names the value it met: "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"a\\\"b\"", "unit value", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// A text quoted and escaped the way the refusals and the desktop log show it:
// double quotes, backslashes and control characters escaped by a backslash.
std::string quote_text(std::string_view text);

// A finite double the way refusals print it: shortest round-trip digits, never an
// exponent, and always a decimal point ("1.0", "0.0000001", "-0.0").
std::string format_float(double value);

}  // namespace ovelo::shell::popup
