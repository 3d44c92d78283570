// Keeping windows on the screens that exist: a new window's size and place fitted to the
// work area of the monitor it opens on, and a saved placement moved and shrunk onto a
// monitor that is still there. Pure functions of the monitors given (physical pixels).
#pragma once

#include <optional>
#include <vector>

#include "platform/backend.h"
#include "platform/window.h"

namespace platform {

// A rectangle on the desktop, physical pixels.
struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// The monitor new windows open on: the primary one, else the first. Monitors whose work
// area is empty do not count. nullptr when there is none.
const MonitorInfo* monitor_for_new_window(const std::vector<MonitorInfo>& monitors);

struct NewWindowFit {
    LogicalSize inner_size;
    std::optional<LogicalSize> min_inner_size;
    LogicalPosition position;  // the window's top-left corner, logical pixels of its monitor
};

// The requested size where it fits the work area of the monitor the window opens on,
// else shrunk to it, centred in that work area. The minimum shrinks to the smallest work
// area of all monitors, so the window fits on whichever monitor it is moved to. None
// without a usable monitor.
std::optional<NewWindowFit> fit_new_window(LogicalSize size, std::optional<LogicalSize> min_size,
                                           const std::vector<MonitorInfo>& monitors);

// A saved placement (position and inner size, physical pixels) on the monitor it overlaps
// most (the one new windows open on when it overlaps none), shrunk to that monitor's work
// area and moved so all of it lies inside. None without a usable monitor.
std::optional<ScreenRect> fit_saved_window(const ScreenRect& saved, const std::vector<MonitorInfo>& monitors);

// The desktop's monitors, as the backend sees them now. Any thread.
Result<std::vector<MonitorInfo>> available_monitors(const AppHandle& app);

}  // namespace platform
