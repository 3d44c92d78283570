// What a page hears of its real window.
#include <algorithm>

#include "harness.h"

namespace gtk_test {
namespace {

using namespace platform;

// Listens to the window's events and reports each one as a "heard" command.
constexpr const char* kListeningPage = R"js(
    const D = window.__OVELO_DESKTOP__;
    (async () => {
      for (const name of ['tauri://resize', 'tauri://move', 'tauri://focus', 'tauri://blur',
                          'tauri://theme-changed', 'tauri://scale-change', 'tauri://close-requested']) {
        await D.listen(name, e => D.invoke('heard', { event: e.event, payload: e.payload }));
      }
      await D.invoke('listening');
    })();
)js";

TEST_F(GtkTest, ThePageHearsItsWindowResizedMovedFocusedThemedAndAskedToClose) {
    page("/events.html", kListeningPage);
    page("/other.html", "");
    builder.on_window_event([](Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "main") e.prevent_close();
    });
    // Waits until the page has heard every one of `wanted` (in any order, among others).
    auto hears = [&](std::vector<Json> wanted) -> ::testing::AssertionResult {
        std::string others;
        while (!wanted.empty()) {
            auto report = inbox.take("heard", 10s);
            if (!report) {
                std::string missing;
                for (const auto& w : wanted) missing += w.dump() + " ";
                return ::testing::AssertionFailure() << "not heard: " << missing << "; heard: " << others;
            }
            auto found = std::find(wanted.begin(), wanted.end(), *report);
            if (found == wanted.end())
                others += report->dump() + " ";
            else
                wanted.erase(found);
        }
        return ::testing::AssertionSuccess();
    };
    auto event = [](const char* name, Json payload) { return Json{{"event", name}, {"payload", std::move(payload)}}; };

    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/events.html"));
        ASSERT_TRUE(inbox.take("listening"));
        const int scale = static_cast<int>(window_info(window).value().scale_factor);

        WindowPlacement placement;
        placement.position = std::pair{60 * scale, 70 * scale};
        placement.size = std::pair{520 * scale, 380 * scale};
        ASSERT_TRUE(set_window_placement(window, placement).ok());
        EXPECT_TRUE(hears({event("tauri://resize", {{"width", 520 * scale}, {"height", 380 * scale}}),
                           event("tauri://move", {{"x", 60 * scale}, {"y", 70 * scale}})}));

        // Another window takes the focus, then this one gets it back.
        Window other = open(app, "other", url("/other.html"));
        ASSERT_TRUE(focus_window(other).ok());
        EXPECT_TRUE(hears({event("tauri://blur", nullptr)}));
        ASSERT_TRUE(focus_window(window).ok());
        EXPECT_TRUE(hears({event("tauri://focus", nullptr)}));

        ASSERT_TRUE(set_window_theme(window, Theme::Dark).ok());
        EXPECT_TRUE(hears({event("tauri://theme-changed", "dark")}));
        ASSERT_TRUE(set_window_theme(window, Theme::Light).ok());
        EXPECT_TRUE(hears({event("tauri://theme-changed", "light")}));

        // The notice changes nothing: the window's handler keeps it open.
        ASSERT_TRUE(request_close_window(window).ok());
        EXPECT_TRUE(hears({event("tauri://close-requested", nullptr)}));
        EXPECT_TRUE(find_webview_window(app, "main").has_value());
    });
}

}  // namespace
}  // namespace gtk_test
