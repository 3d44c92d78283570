// Fitting windows to the work areas of the monitors that exist.
#include "platform/window_fit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/app_core.h"

namespace platform {

namespace {

// A monitor whose work area is zero or negative in either direction is skipped by every search
// below.
bool usable(const MonitorInfo& m) { return m.work_width > 0 && m.work_height > 0; }

// A scale of zero or less counts as 1, so the divisions below never divide by zero.
double scale_of(const MonitorInfo& m) { return m.scale_factor > 0 ? m.scale_factor : 1.0; }

ScreenRect work_area(const MonitorInfo& m) { return {m.work_x, m.work_y, m.work_width, m.work_height}; }

// This is the area the two rectangles share, as a 64-bit product. For example, {0,0,100,100} and
// {50,50,100,100} give 50 by 50, which is 2500. Rectangles that only touch or do not meet give 0.
std::int64_t overlap(const ScreenRect& a, const ScreenRect& b) {
    const std::int64_t w = std::int64_t{std::min(a.x + a.width, b.x + b.width)} - std::max(a.x, b.x);
    const std::int64_t h = std::int64_t{std::min(a.y + a.height, b.y + b.height)} - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
}

// `origin` moved so that `length` from it lies within [start, start + room).
int clamp_into(int origin, int length, int start, int room) {
    // For example, origin 900, length 300, start 0 and room 1000 give an upper bound of 700, so
    // 700. When the length exceeds the room, the bound is the start itself.
    return std::clamp(origin, start, start + std::max(0, room - length));
}

}  // namespace

// The first usable primary monitor wins, else the first usable one in order. With no usable
// monitor, this returns null.
const MonitorInfo* monitor_for_new_window(const std::vector<MonitorInfo>& monitors) {
    const MonitorInfo* first = nullptr;
    for (const auto& m : monitors) {
        if (!usable(m)) continue;
        if (m.primary) return &m;
        if (!first) first = &m;
    }
    return first;
}

std::optional<NewWindowFit> fit_new_window(LogicalSize size, std::optional<LogicalSize> min_size,
                                           const std::vector<MonitorInfo>& monitors) {
    const MonitorInfo* home = monitor_for_new_window(monitors);
    if (!home) return std::nullopt;
    const double scale = scale_of(*home);
    // Whole logical pixels, so the physical size never exceeds the work area.
    const double room_w = std::floor(home->work_width / scale), room_h = std::floor(home->work_height / scale);
    NewWindowFit fit;
    // Only the size is capped to the room. For example, a work width of 1366 at scale 1.5 gives
    // floor(910.67), which is 910.
    fit.inner_size = {std::min(size.width, room_w), std::min(size.height, room_h)};
    if (min_size) {
        LogicalSize min = *min_size;
        // The minimum shrinks to the smallest logical work area among all usable monitors, not
        // just the home one, so the window can still fit on any of them.
        for (const auto& m : monitors) {
            if (!usable(m)) continue;
            min.width = std::min(min.width, std::floor(m.work_width / scale_of(m)));
            min.height = std::min(min.height, std::floor(m.work_height / scale_of(m)));
        }
        fit.min_inner_size = min;
    }
    // The window is centred in the home work area in logical pixels and floored. For example,
    // work_x 0, room 910 and width 800 give x = 55.
    fit.position = {std::floor(home->work_x / scale + (room_w - fit.inner_size.width) / 2),
                    std::floor(home->work_y / scale + (room_h - fit.inner_size.height) / 2)};
    return fit;
}

std::optional<ScreenRect> fit_saved_window(const ScreenRect& saved, const std::vector<MonitorInfo>& monitors) {
    const MonitorInfo* home = nullptr;
    std::int64_t best = 0;
    // The home monitor is the one whose full bounds, not its work area, share the most area with
    // the saved rectangle. On a tie, the earlier monitor stays. With no overlap at all, the
    // new-window choice is used.
    for (const auto& m : monitors) {
        if (!usable(m)) continue;
        const std::int64_t shared = overlap(saved, {m.x, m.y, m.width, m.height});
        if (shared > best) best = shared, home = &m;
    }
    if (!home) home = monitor_for_new_window(monitors);
    if (!home) return std::nullopt;
    const ScreenRect work = work_area(*home);
    ScreenRect out;
    // The size is capped first, so the clamping below can keep the whole rectangle inside the work
    // area.
    out.width = std::min(saved.width, work.width);
    out.height = std::min(saved.height, work.height);
    out.x = clamp_into(saved.x, out.width, work.x, work.width);
    out.y = clamp_into(saved.y, out.height, work.y, work.height);
    return out;
}

Result<std::vector<MonitorInfo>> available_monitors(const AppHandle& app) {
    if (!app) return make_error("the application is gone");
    // The lambda holds only a weak pointer and checks it again when it runs. A core that ended in
    // between gives the same error as a gone application.
    std::weak_ptr<AppCore> weak = app.core_ptr();
    return detail::call_on_ui<Result<std::vector<MonitorInfo>>>(app.core_ptr(),
                                                                [weak]() -> Result<std::vector<MonitorInfo>> {
                                                                    auto c = weak.lock();
                                                                    if (!c)
                                                                        return make_error("the application is gone");
                                                                    return c->backend().monitors();
                                                                });
}

}  // namespace platform
