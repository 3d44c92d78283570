// The events a page hears of its window: names and payloads as the JavaScript window API
// reads them (sizes and positions in physical pixels).
#include "core/window_events.h"

namespace platform::detail {

namespace {

// The width and height object serves as both the payload and the state of a resize, and it is
// nested in the scale-change payload.
Json size_json(const WindowInfo& info) { return Json{{"width", info.width}, {"height", info.height}}; }

// Any theme other than Dark is reported as "light".
const char* theme_name(const WindowInfo& info) { return info.theme == Theme::Dark ? "dark" : "light"; }

}  // namespace

PageWindowEvent page_window_event(WindowEvent::Kind kind, const WindowInfo& info) {
    using K = WindowEvent::Kind;
    // Each case returns name, payload, topic and state. Focus and blur share the "focus" topic,
    // with true or false as the state. Close-requested and destroyed carry no payload and no
    // topic, so they are sent every time.
    switch (kind) {
        case K::Resized: return {"tauri://resize", size_json(info), "size", size_json(info)};
        case K::Moved: {
            Json position{{"x", info.x}, {"y", info.y}};
            return {"tauri://move", position, "position", position};
        }
        case K::Focused: return {"tauri://focus", nullptr, "focus", true};
        case K::Unfocused: return {"tauri://blur", nullptr, "focus", false};
        case K::ThemeChanged: return {"tauri://theme-changed", theme_name(info), "theme", theme_name(info)};
        case K::ScaleFactorChanged:
            return {"tauri://scale-change", Json{{"scaleFactor", info.scale_factor}, {"size", size_json(info)}},
                    "scale", info.scale_factor};
        case K::CloseRequested: return {"tauri://close-requested", nullptr, nullptr, nullptr};
        // Destroyed leaves the switch, so it and any kind the switch does not list end at the
        // destroyed event below.
        case K::Destroyed: break;
    }
    return {"tauri://destroyed", nullptr, nullptr, nullptr};
}

std::vector<PageWindowEvent> page_window_state(const WindowInfo& info) {
    using K = WindowEvent::Kind;
    std::vector<PageWindowEvent> out;
    // There is one event per topic: focus is Focused or Unfocused as info.focused says, so the
    // list always holds five events. Close-requested and destroyed have no topic and are left out.
    for (K kind :
         {K::Resized, K::Moved, info.focused ? K::Focused : K::Unfocused, K::ThemeChanged, K::ScaleFactorChanged})
        out.push_back(page_window_event(kind, info));
    return out;
}

}  // namespace platform::detail
