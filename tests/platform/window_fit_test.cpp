// Fitting new and restored windows to the work areas of the monitors there are.
#include <gtest/gtest.h>

#include "platform/window_fit.h"

using namespace platform;

namespace {

// Builds a monitor whose work area is the full rectangle minus a panel of `panel` pixels along the
// top. For example, monitor(0, 0, 1280, 800, 1, true, 32) has its work area at y 32 with height
// 768. The scale defaults to 1, and the monitor is not primary unless asked.
MonitorInfo monitor(int x, int y, int w, int h, double scale = 1, bool primary = false, int panel = 0) {
    MonitorInfo m;
    m.x = x, m.y = y, m.width = w, m.height = h;
    m.work_x = x, m.work_y = y + panel, m.work_width = w, m.work_height = h - panel;
    m.scale_factor = scale;
    m.primary = primary;
    return m;
}

}  // namespace

// Every case asks for 1440x900 with a minimum of 900x600 (see the call below); only the monitors
// change. Traced for "fits as asked": the work area is 1920x1040 from y 40, so x = (1920 - 1440) /
// 2 = 240 and y = 40 + (1040 - 900) / 2 = 110. At scale 2 a 1280x800 monitor is 640x400 logical
// pixels, so both the size and the minimum shrink to that.
TEST(FitNewWindow, SizeAndMinimumShrinkToTheWorkAreaAndTheWindowIsCentred) {
    struct Case {
        const char* what;
        std::vector<MonitorInfo> monitors;
        LogicalSize inner, min;
        LogicalPosition position;
    };
    // In "opens on the primary monitor" the second monitor is primary, giving x = 1024 + 240. In
    // "minimum fits the smallest monitor" only the minimum shrinks, to the 800x500 monitor, while
    // the size stays on the primary. In the last case the zero-sized monitor is passed over.
    const std::vector<Case> cases = {
        {"fits as asked", {monitor(0, 0, 1920, 1080, 1, true, 40)}, {1440, 900}, {900, 600}, {240, 110}},
        {"1280x800: shrunk, minimum kept", {monitor(0, 0, 1280, 800, 1, true)}, {1280, 800}, {900, 600}, {0, 0}},
        {"top panel of 32", {monitor(0, 0, 1280, 800, 1, true, 32)}, {1280, 768}, {900, 600}, {0, 32}},
        {"scale 2: logical pixels", {monitor(0, 0, 2560, 1600, 2, true)}, {1280, 800}, {900, 600}, {0, 0}},
        {"scale 2 on 1280x800", {monitor(0, 0, 1280, 800, 2, true)}, {640, 400}, {640, 400}, {0, 0}},
        {"800x600: minimum shrinks too", {monitor(0, 0, 800, 600, 1, true)}, {800, 600}, {800, 600}, {0, 0}},
        {"opens on the primary monitor",
         {monitor(0, 0, 1024, 768), monitor(1024, 0, 1920, 1080, 1, true)},
         {1440, 900},
         {900, 600},
         {1024 + 240, 90}},
        {"minimum fits the smallest monitor",
         {monitor(0, 0, 1920, 1080, 1, true), monitor(1920, 0, 800, 500)},
         {1440, 900},
         {800, 500},
         {240, 90}},
        {"no primary: the first usable",
         {monitor(0, 0, 0, 0), monitor(-1280, 0, 1280, 800)},
         {1280, 800},
         {900, 600},
         {-1280, 0}},
    };
    for (const auto& c : cases) {
        auto fit = fit_new_window({1440, 900}, LogicalSize{900, 600}, c.monitors);
        // ASSERT ends the whole test at the first case without a fit, because the checks below
        // dereference it.
        ASSERT_TRUE(fit) << c.what;
        EXPECT_EQ(fit->inner_size.width, c.inner.width) << c.what;
        EXPECT_EQ(fit->inner_size.height, c.inner.height) << c.what;
        ASSERT_TRUE(fit->min_inner_size) << c.what;
        EXPECT_EQ(fit->min_inner_size->width, c.min.width) << c.what;
        EXPECT_EQ(fit->min_inner_size->height, c.min.height) << c.what;
        EXPECT_EQ(fit->position.x, c.position.x) << c.what;
        EXPECT_EQ(fit->position.y, c.position.y) << c.what;
    }
}

// With no monitors, or only a zero-sized one, there is nothing to fit to and the result is empty.
// A usable monitor gives a fit, but a minimum is made only when one is asked for.
TEST(FitNewWindow, NoUsableMonitorLeavesTheWindowAsAsked) {
    EXPECT_FALSE(fit_new_window({1440, 900}, std::nullopt, {}));
    EXPECT_FALSE(fit_new_window({1440, 900}, std::nullopt, {monitor(0, 0, 0, 0, 1, true)}));
    auto fit = fit_new_window({400, 300}, std::nullopt, {monitor(0, 0, 1280, 800, 1, true)});
    ASSERT_TRUE(fit);
    EXPECT_FALSE(fit->min_inner_size) << "no minimum asked, none made";
}

// Traced for "partly off the right": 600 + 1000 passes 1280, so x moves to 1280 - 1000 = 280, and
// 300 + 700 passes 800, so y moves to 100. A window on a gone monitor is pulled to the far edge,
// 1280 - 500 = 780 and 800 - 330 = 470, rather than centred.
TEST(FitSavedWindow, MovedAndShrunkOntoAMonitorThatExists) {
    const auto single = std::vector<MonitorInfo>{monitor(0, 0, 1280, 800, 1, true)};
    const auto paneled = std::vector<MonitorInfo>{monitor(0, 0, 1280, 800, 1, true, 32)};
    const auto pair = std::vector<MonitorInfo>{monitor(0, 0, 1920, 1080, 1, true), monitor(1920, 0, 1280, 800)};
    struct Case {
        const char* what;
        std::vector<MonitorInfo> monitors;
        ScreenRect saved, expected;
    };
    // In "mostly on the second", 1280 of the 1440 columns lie on the second monitor and 120 on the
    // first. The window therefore goes to the second monitor and shrinks to 1280x800 at its
    // origin.
    const std::vector<Case> cases = {
        {"inside: unchanged", single, {100, 50, 1000, 700}, {100, 50, 1000, 700}},
        {"left of the screen", single, {-160, 40, 1440, 900}, {0, 0, 1280, 800}},
        {"partly off the right", single, {600, 300, 1000, 700}, {280, 100, 1000, 700}},
        {"under a top panel", paneled, {10, 0, 900, 600}, {10, 32, 900, 600}},
        {"taller than the work area", paneled, {10, 10, 900, 900}, {10, 32, 900, 768}},
        {"on a monitor that is gone", single, {9000, 7000, 500, 330}, {780, 470, 500, 330}},
        {"on the second monitor", pair, {2000, 100, 1000, 700}, {2000, 100, 1000, 700}},
        {"mostly on the second, too big for it", pair, {1800, -50, 1440, 900}, {1920, 0, 1280, 800}},
        {"second monitor unplugged", single, {2000, 100, 1000, 700}, {280, 100, 1000, 700}},
    };
    for (const auto& c : cases) {
        auto fit = fit_saved_window(c.saved, c.monitors);
        ASSERT_TRUE(fit) << c.what;
        EXPECT_EQ(*fit, c.expected) << c.what << ": " << fit->x << "," << fit->y << " " << fit->width << "x"
                                    << fit->height;
    }
    // With no monitors at all there is no result.
    EXPECT_FALSE(fit_saved_window({0, 0, 100, 100}, {}));
}
