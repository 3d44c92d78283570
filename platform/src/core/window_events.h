// What a page hears of its window: the events the JavaScript window API listens to, with
// the payloads it reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/window.h"

namespace platform::detail {

struct PageWindowEvent {
    const char* name = "";
    Json payload;
    // What the event reports about the window, under a name shared by the events that
    // report the same thing (focus and blur): the page is told only what it does not have.
    // No topic: sent every time.
    const char* topic = nullptr;
    Json state;
};

// The page's event for `kind`, read from the window as it is now.
PageWindowEvent page_window_event(WindowEvent::Kind kind, const WindowInfo& info);

// The window's state as the page learns it from each event that has a topic.
std::vector<PageWindowEvent> page_window_state(const WindowInfo& info);

}  // namespace platform::detail
