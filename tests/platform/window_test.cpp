// Windows: building, the close and destroy flow, operations from any thread, web-view callbacks.
#include <thread>

#include "support.h"

namespace platform_test {
namespace {

using platform::WindowEvent;

// Short names for the event kinds, used in the trace lines.
std::string kind_name(WindowEvent::Kind k) {
    switch (k) {
        case WindowEvent::Kind::CloseRequested: return "close";
        case WindowEvent::Kind::Destroyed: return "destroyed";
        case WindowEvent::Kind::Focused: return "focused";
        case WindowEvent::Kind::Unfocused: return "unfocused";
        case WindowEvent::Kind::Resized: return "resized";
        case WindowEvent::Kind::Moved: return "moved";
        case WindowEvent::Kind::ThemeChanged: return "theme";
        case WindowEvent::Kind::ScaleFactorChanged: return "scale";
    }
    // Reached only for a value outside the listed kinds, since each case returns.
    return "?";
}

// Plugin and application window handlers that trace every event; the application's
// handler prevents the close of windows whose label starts with "keep".
platform::AppBuilder traced_builder(Trace& trace) {
    platform::Plugin plugin;
    plugin.name = "tracer";
    // Runs before the application's handler for the same event, which is why each "plugin" line
    // comes before its "app" line in the traces below.
    plugin.on_window_event = [&trace](const platform::AppHandle&, platform::Window& w, WindowEvent& ev) {
        trace.add("plugin " + kind_name(ev.kind) + " " + w.label());
    };
    plugin.on_window_created = [&trace](const platform::AppHandle&, platform::Window& w) {
        trace.add("created " + w.label());
    };
    platform::AppBuilder builder;
    builder.plugin(plugin).on_window_event([&trace](platform::Window& w, WindowEvent& ev) {
        trace.add("app " + kind_name(ev.kind) + " " + w.label());
        // rfind with position 0 tests only for a prefix, so "keep-me", "keep-a" and "keep-b"
        // qualify. Only a CloseRequested event is prevented here.
        if (ev.kind == WindowEvent::Kind::CloseRequested && w.label().rfind("keep", 0) == 0) ev.prevent_close();
    });
    return builder;
}

// Each event reaches the plugin and then the application. The prevented close of "keep-me" yields
// no destroyed lines, while "closes" goes on to Destroyed.
TEST(Windows, CloseRequestedThenDestroyedUnlessPrevented) {
    Trace trace;
    auto app = start(traced_builder(trace));
    platform::Window kept = build(app, options("keep-me"));
    platform::Window closed = build(app, options("closes"));
    // Both injections report success, so a true answer means the request was delivered, not that
    // the window closed.
    ASSERT_TRUE(app.backend().inject_close_requested("keep-me"));
    ASSERT_TRUE(app.backend().inject_close_requested("closes"));
    EXPECT_EQ((std::vector<std::string>{"created keep-me", "created closes", "plugin close keep-me",
                                        "app close keep-me", "plugin close closes", "app close closes",
                                        "plugin destroyed closes", "app destroyed closes"}),
              trace.lines());
    // The backend keeps its record with the destroyed flag set, while the application no longer
    // finds the window by its label.
    EXPECT_FALSE(app.backend().window("keep-me")->destroyed);
    EXPECT_TRUE(app.backend().window("closes")->destroyed);
    EXPECT_TRUE(platform::find_webview_window(app.handle(), "keep-me"));
    EXPECT_FALSE(platform::find_webview_window(app.handle(), "closes"));

    // The handle stays harmless: every operation on the gone window answers an error.
    EXPECT_EQ("window not found", platform::show_window(closed).error());
    EXPECT_FALSE(platform::is_window_visible(closed));
    EXPECT_FALSE(platform::destroy_window(closed));
    EXPECT_FALSE(platform::webview_url(closed));
    EXPECT_TRUE(platform::show_window(kept));
}

TEST(Windows, SystemDestroyRemovesTheRecordAndWindowEventsReachHandlers) {
    Trace trace;
    auto app = start(traced_builder(trace));
    build(app, options("keep-a"));
    build(app, options("keep-b"));
    ASSERT_TRUE(app.backend().inject_window_event("keep-a", WindowEvent::Kind::Moved));
    // A destroy coming from the system skips CloseRequested, so the "keep" prefix cannot stop it,
    // and the window drops out of all_windows.
    ASSERT_TRUE(app.backend().inject_destroyed("keep-b"));
    EXPECT_EQ((std::vector<std::string>{"created keep-a", "created keep-b", "plugin moved keep-a", "app moved keep-a",
                                        "plugin destroyed keep-b", "app destroyed keep-b"}),
              trace.lines());
    auto all = platform::all_windows(app.handle());
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("keep-a", all[0].label());
}

// destroy_window only queues the destroy, even when called on the UI thread, so the window is
// still live when the call returns.
TEST(Windows, DestroyIsQueuedEvenOnTheUiThread) {
    auto app = start();
    platform::Window w = build(app, options("main"));
    build(app, options("other"));
    bool live_after_call = false;
    ASSERT_TRUE(app.run_sync([&] {
        ASSERT_TRUE(platform::destroy_window(w));
        live_after_call = !app.backend().window("main")->destroyed;
    }));
    EXPECT_TRUE(live_after_call);
    // This empty task runs after the queued destroy, so once it is answered the destroy has
    // happened.
    ASSERT_TRUE(app.run_sync([] {}));
    EXPECT_TRUE(app.backend().window("main")->destroyed);
}

// Options set on the test thread must reach the backend record unchanged. Each action is posted to
// the UI thread, and a query is answered only after the actions posted before it have run.
TEST(Windows, OperationsFromAnotherThreadArePostedAndQueriesAnswered) {
    auto app = start();
    platform::WindowOptions o = options("main");
    o.visible = false;
    o.theme = platform::Theme::Dark;
    o.background_color = platform::Rgba{1, 2, 3, 255};
    o.init_scripts = {"a()", "b()"};
    platform::Window w = build(app, o);  // from the test thread: carried to the UI thread
    auto rec = app.backend().window("main");
    ASSERT_TRUE(rec);
    EXPECT_FALSE(rec->visible);
    EXPECT_EQ(platform::Theme::Dark, rec->theme);
    EXPECT_EQ((platform::Rgba{1, 2, 3, 255}), rec->background_color);
    EXPECT_EQ((std::vector<std::string>{"a()", "b()"}), rec->init_scripts);
    EXPECT_EQ("http://127.0.0.1:9/", rec->url);

    EXPECT_EQ(false, *platform::is_window_visible(w));
    ASSERT_TRUE(platform::show_window(w));
    ASSERT_TRUE(platform::set_window_title(w, "New"));
    ASSERT_TRUE(platform::minimize_window(w));
    ASSERT_TRUE(platform::unminimize_window(w));
    ASSERT_TRUE(platform::focus_window(w));
    // A null theme clears the explicit theme, which window_info then reports as empty.
    ASSERT_TRUE(platform::set_window_theme(w, std::nullopt));
    ASSERT_TRUE(platform::reload_webview(w));
    // Position 10,20, size 640x480 and maximized; the info below reports all three.
    ASSERT_TRUE(platform::set_window_placement(w, {std::pair{10, 20}, std::pair{640, 480}, true}));
    EXPECT_EQ(true, *platform::is_window_visible(w));  // answered after the posted ops ran
    auto info = platform::window_info(w);
    ASSERT_TRUE(info);
    EXPECT_EQ("New", info->title);
    EXPECT_FALSE(info->minimized);
    EXPECT_TRUE(info->focused);
    EXPECT_TRUE(info->maximized);
    EXPECT_EQ(10, info->x);
    EXPECT_EQ(480, info->height);
    EXPECT_FALSE(info->theme);
    // Each call to reload_webview counts one reload.
    EXPECT_EQ(1, app.backend().window("main")->reload_count);
    EXPECT_EQ("http://127.0.0.1:9/", *platform::webview_url(w));
}

// A duplicate label is refused with the label in the message, and a backend failure is passed on
// as the error text. Neither build calls on_window_created or leaves a window behind, and clearing
// the failure lets the same label build.
TEST(Windows, BuildingRefusesADuplicateLabelAndReportsABackendFailure) {
    Trace trace;
    auto app = start(traced_builder(trace));
    build(app, options("main"));
    auto dup = platform::build_webview_window(app.handle(), options("main"));
    ASSERT_FALSE(dup);
    EXPECT_EQ("a window with label `main` already exists", dup.error());

    app.backend().fail_operation("create_window", "no display");
    auto failed = platform::build_webview_window(app.handle(), options("second"));
    ASSERT_FALSE(failed);
    EXPECT_EQ("no display", failed.error());
    EXPECT_FALSE(platform::find_webview_window(app.handle(), "second"));
    EXPECT_EQ(std::vector<std::string>{"created main"}, trace.lines());

    app.backend().clear_failure("create_window");
    EXPECT_TRUE(platform::build_webview_window(app.handle(), options("second")));
}

// The failure set on the backend for hide_window comes back as hide_window's own error when it is
// called on the UI thread.
TEST(Windows, ActionFailuresOnTheUiThreadAreReported) {
    auto app = start();
    platform::Window w = build(app, options("main"));
    app.backend().fail_operation("hide_window", "hide refused");
    ASSERT_TRUE(app.run_sync([&] { EXPECT_EQ("hide refused", platform::hide_window(w).error()); }));
}

// Url::str() gives the scheme in lower case, while the backend record keeps the text as injected.
// on_navigation decides each navigation: false leaves the URL as it was. A string that does not
// parse is refused without calling the handler, so it leaves no trace line.
TEST(Webview, CallbacksReceiveParsedUrlsOnTheUiThread) {
    auto app = start();
    Trace trace;
    const auto& h = app.handle();
    platform::WindowOptions o = options("main");
    o.on_navigation = [&](const platform::Url& u) {
        trace.add(fmt::format("nav {} {} ui={}", u.str(), u.host.value_or(""), platform::is_ui_thread(h)));
        return u.host == "127.0.0.1";
    };
    o.on_new_window = [&](const platform::NewWindowRequest& r) { trace.add("new " + r.url.str()); };
    o.on_page_load = [&](const platform::Webview& w, const platform::Url& u, platform::PageLoadEvent ev) {
        trace.add(fmt::format("load {} {} {}", w.label(), u.str(), ev == platform::PageLoadEvent::Finished));
    };
    o.on_title_changed = [&](const platform::Webview& w, const std::string& t) {
        trace.add("title " + w.label() + " " + t);
    };
    build(app, o);
    auto& b = app.backend();
    EXPECT_TRUE(b.inject_navigation("main", "HTTP://127.0.0.1:9/next"));
    EXPECT_EQ("HTTP://127.0.0.1:9/next", b.window("main")->url);
    EXPECT_FALSE(b.inject_navigation("main", "https://example.com/"));
    EXPECT_FALSE(b.inject_navigation("main", "not a url"));
    EXPECT_EQ("HTTP://127.0.0.1:9/next", b.window("main")->url);
    EXPECT_TRUE(b.inject_new_window("main", "https://example.com/x"));
    EXPECT_TRUE(b.inject_page_load("main", "http://127.0.0.1:9/", platform::PageLoadEvent::Finished));
    EXPECT_TRUE(b.inject_title_changed("main", "Hello"));
    // The page title reaches on_title_changed but does not change the window's own title.
    EXPECT_EQ("title of main", b.window("main")->title);
    // An unknown label answers false, and no callback runs.
    EXPECT_FALSE(b.inject_page_load("nobody", "http://127.0.0.1:9/", platform::PageLoadEvent::Started));
    EXPECT_EQ((std::vector<std::string>{"nav http://127.0.0.1:9/next 127.0.0.1 ui=true",
                                        "nav https://example.com/ example.com ui=true", "new https://example.com/x",
                                        "load main http://127.0.0.1:9/ true", "title main Hello"}),
              trace.lines());
}

// A handler added through the native webview receives each injected process failure. Its returned
// status is what inject_process_failed gives back, one result per handler.
TEST(Webview, ProcessFailureHandlersRegisteredThroughTheNativeWebview) {
    auto app = start();
    platform::Window w = build(app, options("main"));
    Trace trace;
    ASSERT_TRUE(platform::with_native_webview(w, [&](platform::NativeWebview& native) {
        ASSERT_TRUE(native.add_process_failed_handler([&](const platform::ProcessFailedArgs* args) -> platform::Status {
            // kind holds either a number or an error. An unreadable kind becomes this handler's
            // error and adds no trace line.
            if (!args->kind) return platform::make_error("kind unreadable: " + args->kind.error());
            trace.add(fmt::format("kind {} details {}", *args->kind, args->details.has_value()));
            return platform::ok_status();
        }));
    }));
    // An empty round trip on the UI thread, so the registration has happened before the first
    // failure is injected.
    ASSERT_TRUE(app.run_sync([] {}));
    platform::ProcessFailedArgs crashed;
    crashed.kind = 1;
    auto results = app.backend().inject_process_failed("main", crashed);
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(results[0]);
    platform::ProcessFailedArgs unreadable;
    unreadable.kind = platform::make_error("E_FAIL");
    results = app.backend().inject_process_failed("main", unreadable);
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ("kind unreadable: E_FAIL", results[0].error());
    EXPECT_EQ(std::vector<std::string>{"kind 1 details false"}, trace.lines());
}

}  // namespace
}  // namespace platform_test
