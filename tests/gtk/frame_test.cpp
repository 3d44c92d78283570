// The window's look beyond the page: native menus follow the window's theme.
#include <future>

#include "harness.h"
#include "platform/menu.h"

namespace gtk_test {
namespace {

using namespace platform;

// Mean brightness (0 black .. 1 white) of a screen region.
double brightness(const Geometry& g) {
    // Captures the given region of the root window with the `import` command and prints the mean
    // of its pixels. +repage drops the crop's offset, so the mean covers only the cropped area.
    const std::string text =
        sh("import -window root -crop " + std::to_string(g.width) + "x" + std::to_string(g.height) + "+" +
           std::to_string(g.x) + "+" + std::to_string(g.y) + " +repage -format '%[fx:mean]' info: 2>/dev/null");
    // An empty answer, for a missing or failing command whose stderr is discarded, gives -1, which
    // callers read as no reading.
    return text.empty() ? -1 : std::atof(text.c_str());
}

TEST_F(GtkTest, PopupMenusFollowTheWindowTheme) {
    page("/themed.html", "window.__OVELO_DESKTOP__.invoke('loaded');");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/themed.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        auto info = window_info(window).value();
        // Window info is in device pixels, so the logical point (40, 40) lands at the window's
        // origin plus 40 times the scale. With scale 2 and the window at (100, 50), the menu is
        // looked for at (180, 130).
        const int scale = static_cast<int>(info.scale_factor);
        const int spot_x = info.x + 40 * scale, spot_y = info.y + 40 * scale;
        MenuItem entry;
        entry.id = "entry";
        entry.text = "An entry of the menu";
        const Menu menu{{entry, entry, entry}};

        auto menu_brightness = [&](Theme theme) {
            EXPECT_TRUE(set_window_theme(window, theme).ok());
            auto closed = std::async(std::launch::async, [&] {
                return popup_menu(window, menu, LogicalPosition{40, 40});
            });
            std::optional<Geometry> shown;
            EXPECT_TRUE(eventually([&] {
                for (const auto& g : visible_windows())
                    if (std::abs(g.x - spot_x) <= 1 && std::abs(g.y - spot_y) <= 1 && g.height > 20) shown = g;
                return shown.has_value();
            }));
            double mean = -1;
            // The menu draws itself once mapped; wait until its inside settles on a shade.
            if (shown) {
                Geometry inside{shown->x + 4, shown->y + 4, shown->width - 8, shown->height - 8};
                eventually(
                    [&] {
                        double now = brightness(inside);
                        // Settled means two readings in a row differ by less than 0.01. The first
                        // reading is compared with -1 and can never settle.
                        bool settled = now >= 0 && std::abs(now - mean) < 0.01;
                        mean = now;
                        return settled;
                    },
                    5s);
            }
            // Escape closes the menu, so the popup call returns. Without it, the lambda's return
            // would block in the std::async future's destructor until the menu closed.
            sh("xdotool key Escape");
            EXPECT_EQ(closed.wait_for(20s), std::future_status::ready);
            return mean;
        };
        EXPECT_LT(menu_brightness(Theme::Dark), 0.35);
        EXPECT_GT(menu_brightness(Theme::Light), 0.65);
    });
}

}  // namespace
}  // namespace gtk_test
