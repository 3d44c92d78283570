// The web view prepared ahead of the first window: the engine starts before any window
// exists, and the window built next adopts the view with the bridge and its own scripts.
#include "harness.h"
#include "platform/warmup.h"

namespace gtk_test {
namespace {

using namespace platform;

TEST_F(GtkTest, PreparedViewIsAdoptedWithTheBridgeAndTheWindowsOwnScripts) {
    // The window's scripts run after the bridge and in their order; the page reports
    // what it found through the bridge.
    page("/warm.html", R"js(
        window.__OVELO_DESKTOP__.invoke('report', { order: window.__order || [], history: history.length });
    )js");
    run([&](const AppHandle& app) {
        ASSERT_TRUE(run_on_ui_thread(app, [&] {
                        prepare_webview(app);
                        prepare_webview(app);  // once is enough; a second call keeps the first view
                        inbox.put("prepared");
                    }).ok());
        ASSERT_TRUE(inbox.take("prepared"));
        // The engine is up before any window exists; the web process waits for the first load.
        EXPECT_TRUE(eventually([] { return descendants_named("WebKitNetworkPr").size() == 1; }, 20s));
        EXPECT_EQ(descendants_named("WebKitWebProces").size(), 0u);

        for (const char* label : {"main", "second"}) {  // the second builds a fresh view
            WindowOptions options;
            options.label = label;
            options.url = url("/warm.html");
            options.title = label;
            options.inner_size = {400, 300};
            options.visible = false;
            options.init_scripts = {
                "window.__order = [typeof window.__OVELO_DESKTOP__];",
                "window.__order.push('second script');",
            };
            auto window = build_webview_window(app, std::move(options));
            ASSERT_TRUE(window.ok()) << window.error();
            auto report = inbox.take("report");
            ASSERT_TRUE(report) << label;
            EXPECT_EQ(*report, (Json{{"order", {"object", "second script"}}, {"history", 1}})) << label;
            if (std::string_view(label) == "main") {
                EXPECT_EQ(descendants_named("WebKitWebProces").size(), 1u);
            }
        }
        EXPECT_EQ(descendants_named("WebKitNetworkPr").size(), 1u);
    });
}

}  // namespace
}  // namespace gtk_test
