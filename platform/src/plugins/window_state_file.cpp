// The saved window placements: ".window-state.json", one object per window label.
#include <limits>

#include <fmt/format.h>

#include "platform/os.h"
#include "plugins/internal.h"

namespace platform::plugins {

namespace {

// Gives the member only when it is a JSON integer that fits an int; a missing key, a float, a
// string or a value such as 3000000000 gives nothing, so the caller drops that window's entry
// rather than truncating the number.
std::optional<int> int_member(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    auto v = it->get<std::int64_t>();
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(v);
}

// A missing member, or one of another type such as the string "true", gives the fallback instead
// of costing the whole entry.
bool bool_member(const Json& o, const char* key, bool fallback) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

}  // namespace

WindowStateMap read_window_state(const std::filesystem::path& file) {
    WindowStateMap out;
    // Read only when it is a regular file: a FIFO or a device in its place would block the start.
    auto text = os::read_regular_file(file);
    if (!text) return out;
    // Parsed without exceptions: broken text gives a discarded value, which is not an object, so
    // an unreadable file yields an empty map just as a missing one does.
    Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return out;
    for (auto& [label, v] : doc.items()) {
        if (!v.is_object()) continue;
        auto w = int_member(v, "width"), h = int_member(v, "height");
        auto x = int_member(v, "x"), y = int_member(v, "y");
        // An entry needs all four geometry numbers and a positive size, so one with "width": 0 or
        // without "y" is skipped while the other labels are still read; x and y may be zero or
        // negative.
        if (!w || !h || !x || !y || *w <= 0 || *h <= 0) continue;
        SavedWindow s;
        s.width = *w;
        s.height = *h;
        s.x = *x;
        s.y = *y;
        s.maximized = bool_member(v, "maximized", false);
        // When absent, visible and decorated default to true, and maximized and fullscreen to
        // false.
        s.visible = bool_member(v, "visible", true);
        s.decorated = bool_member(v, "decorated", true);
        s.fullscreen = bool_member(v, "fullscreen", false);
        out.emplace(label, s);
    }
    return out;
}

Status write_window_state(const std::filesystem::path& file, const WindowStateMap& state) {
    Json doc = Json::object();
    for (const auto& [label, s] : state) {
        // The same rule as reading, so nothing is written that read_window_state would drop.
        if (s.width <= 0 || s.height <= 0) continue;  // never measured
        doc[label] = {{"width", s.width},
                      {"height", s.height},
                      {"x", s.x},
                      {"y", s.y},
                      {"maximized", s.maximized},
                      {"visible", s.visible},
                      {"decorated", s.decorated},
                      {"fullscreen", s.fullscreen}};
    }
    // The whole map replaces the file, indented by two spaces, so a label missing from the state
    // disappears from the file.
    return os::write_file_atomically(file, doc.dump(2));
}

}  // namespace platform::plugins
