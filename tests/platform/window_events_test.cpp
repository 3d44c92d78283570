// What a page hears of its window: the window events with the payloads the JavaScript
// window API reads, only when something changed, only for an admitted document.
#include "support.h"

namespace platform_test {
namespace {

using platform::HeadlessWindowChange;
using platform::Json;
using platform::Theme;
using platform::WindowEvent;

using Heard = std::vector<std::pair<std::string, Json>>;

// The window events the page of `label` got after the first `from` events.
Heard window_events(platform::TestApp& app, const std::string& label, std::size_t from = 0) {
    // The events emitted to the page, in order. Those before index `from` are skipped, and
    // rfind(prefix, 0) == 0 keeps only names that start with the window-event prefix.
    Heard out;
    auto all = app.backend().emitted(label);
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].event.rfind("tauri://", 0) == 0) out.emplace_back(all[i].event, all[i].payload);
    return out;
}

// Admits only documents whose URL starts with the default url from options, so pages built with
// that url count as admitted.
platform::ShellContext admitting_the_server() {
    auto c = test_context();
    c.admit_document = [](const std::string& url) { return url.rfind("http://127.0.0.1:9/", 0) == 0; };
    return c;
}

TEST(WindowEvents, ThePageHearsEachChangeWithItsPayloadOnce) {
    auto app = start({}, admitting_the_server());
    auto o = options("main");
    // The window starts at 800×600, at (10, 20) and focused; the first rows repeat those values
    // and expect nothing.
    o.inner_size = {800, 600};
    o.position = platform::LogicalPosition{10, 20};
    build(app, o);
    ASSERT_TRUE(app.backend().window("main")->focused);

    auto size = [](int w, int h) {
        HeadlessWindowChange c;
        c.size = std::pair{w, h};
        return c;
    };
    auto position = [](int x, int y) {
        HeadlessWindowChange c;
        c.position = std::pair{x, y};
        return c;
    };
    auto theme = [](Theme t) {
        HeadlessWindowChange c;
        c.theme = t;
        return c;
    };
    // A change of scale that also brings a new size must produce a resize followed by a
    // scale-change that carries both the factor and the size.
    HeadlessWindowChange rescaled;
    rescaled.scale_factor = 2.0;
    rescaled.size = std::pair{2048, 1400};

    struct Case {
        const char* what;
        std::function<void()> act;
        Heard heard;
    };
    // Each helper returns a closure that holds app by reference and the change by value, so the
    // injection runs only when its case is acted out in the loop below.
    auto change = [&](HeadlessWindowChange c) { return [&app, c] { app.backend().inject_window_change("main", c); }; };
    auto event = [&](WindowEvent::Kind k) { return [&app, k] { app.backend().inject_window_event("main", k); }; };
    const Case cases[] = {
        {"the size as it was built", change(size(800, 600)), {}},
        {"a resize", change(size(1024, 700)), {{"tauri://resize", {{"width", 1024}, {"height", 700}}}}},
        {"the same size again", change(size(1024, 700)), {}},
        {"the position as it was built", change(position(10, 20)), {}},
        {"a move, off the screen's left", change(position(-30, 45)), {{"tauri://move", {{"x", -30}, {"y", 45}}}}},
        {"the same position again", change(position(-30, 45)), {}},
        {"focus while focused", event(WindowEvent::Kind::Focused), {}},
        {"blur", event(WindowEvent::Kind::Unfocused), {{"tauri://blur", nullptr}}},
        {"blur again", event(WindowEvent::Kind::Unfocused), {}},
        {"focus", event(WindowEvent::Kind::Focused), {{"tauri://focus", nullptr}}},
        {"the theme as it was built", change(theme(Theme::Light)), {}},
        {"a dark theme", change(theme(Theme::Dark)), {{"tauri://theme-changed", "dark"}}},
        {"dark again", change(theme(Theme::Dark)), {}},
        {"back to light", change(theme(Theme::Light)), {{"tauri://theme-changed", "light"}}},
        {"a screen of another scale",
         change(rescaled),
         {{"tauri://resize", {{"width", 2048}, {"height", 1400}}},
          {"tauri://scale-change", {{"scaleFactor", 2.0}, {"size", {{"width", 2048}, {"height", 1400}}}}}}},
        {"the same scale again", change(rescaled), {}},
    };
    // Counting the emitted events before each act isolates what that act produced. Rows depend on
    // the state the previous row left: "the same size again" expects nothing only because the
    // resize to 1024×700 came first.
    for (const auto& c : cases) {
        const std::size_t before = app.backend().emitted("main").size();
        c.act();
        EXPECT_EQ(c.heard, window_events(app, "main", before)) << c.what;
    }

    // A document without the bridge hears nothing; the next admitted one hears changes again.
    ASSERT_TRUE(app.backend().inject_document_committed("main", "https://elsewhere.example/"));
    std::size_t before = app.backend().emitted("main").size();
    app.backend().inject_window_change("main", size(640, 480));
    app.backend().inject_window_event("main", WindowEvent::Kind::Unfocused);
    EXPECT_EQ(Heard{}, window_events(app, "main", before));
    ASSERT_TRUE(app.backend().inject_document_committed("main", "http://127.0.0.1:9/next"));
    before = app.backend().emitted("main").size();
    app.backend().inject_window_change("main", size(700, 500));
    EXPECT_EQ((Heard{{"tauri://resize", {{"width", 700}, {"height", 500}}}}), window_events(app, "main", before));
}

TEST(WindowEvents, ACloseRequestIsANoticeAndTheOthersHearOfTheDestroyedWindow) {
    platform::AppBuilder builder;
    // Only the window labelled "kept" vetoes its close request; "closes" has no handler that
    // prevents it.
    builder.on_window_event([](platform::Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "kept") e.prevent_close();
    });
    auto app = start(std::move(builder));
    build(app, options("kept"));
    build(app, options("closes"));

    // The page hears the close request as a notice even when a handler prevents the close.
    ASSERT_TRUE(app.backend().inject_close_requested("kept"));
    EXPECT_EQ((Heard{{"tauri://close-requested", nullptr}}), window_events(app, "kept"));
    EXPECT_FALSE(app.backend().window("kept")->destroyed);

    // The handlers alone decide: a window nobody keeps closes after the notice.
    ASSERT_TRUE(app.backend().inject_close_requested("closes"));
    EXPECT_EQ((Heard{{"tauri://close-requested", nullptr}}), window_events(app, "closes"));
    EXPECT_TRUE(app.backend().window("closes")->destroyed);
    // The destroyed event for "closes" also reaches "kept", after that window's own earlier close
    // notice.
    EXPECT_EQ((Heard{{"tauri://close-requested", nullptr}, {"tauri://destroyed", nullptr}}),
              window_events(app, "kept"));
}

}  // namespace
}  // namespace platform_test
