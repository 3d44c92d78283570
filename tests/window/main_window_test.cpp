// The main window's builder, its start-up scripts and its web-view callbacks.
#include <gtest/gtest.h>

#include <atomic>

#include "lib/recovery.h"
#include "lib/server_session.h"
#include "window_fixture.h"

namespace window_test {
namespace {

TEST(StartupScripts, TextsAreExact) {
    EXPECT_STREQ("(function(){try{document.documentElement.classList.add(\"native-desktop\");}catch(e){}})();",
                 ovelo::kDesktopMarkerScript);
    EXPECT_EQ(89u, std::string(ovelo::kDesktopMarkerScript).size());

    // The theme script reads the saved theme from local storage, stores the window's theme when
    // none is saved, and sets the dark class and colour scheme; the quoted "{}" marks where the
    // theme name goes.
    const std::string theme_template =
        "(function(){try{var t=localStorage.getItem(\"ovelo-theme\");if(!t){t=\"{}\";"
        "localStorage.setItem(\"ovelo-theme\",t);}var d=t===\"dark\";"
        "document.documentElement.classList.toggle(\"dark\",d);"
        "document.documentElement.style.colorScheme=d?\"dark\":\"light\";}catch(e){}})();";
    for (auto [theme, name] : {std::pair{platform::Theme::Dark, "dark"}, std::pair{platform::Theme::Light, "light"}}) {
        std::string expected = theme_template;
        // Replaces the four-character quoted placeholder, so for Dark the script reads t="dark"
        // before storing it.
        expected.replace(expected.find("\"{}\""), 4, std::string("\"") + name + "\"");
        EXPECT_EQ(expected, ovelo::theme_init_script(theme));
    }
}

TEST(ThemeBackground, ColoursPerTheme) {
    EXPECT_EQ((platform::Rgba{28, 28, 30, 255}), ovelo::theme_background(platform::Theme::Dark));
    EXPECT_EQ((platform::Rgba{247, 247, 245, 255}), ovelo::theme_background(platform::Theme::Light));
}

// One navigation from the window's server origin (main) to target: whether it may proceed, and
// which URL, if any, is handed to the system.
struct NavigationCase {
    const char* main;
    const char* target;
    bool allowed;
    const char* opened;  // what reaches the system's handler, or nullptr
};

void PrintTo(const NavigationCase& c, std::ostream* os) { *os << c.target << " from " << c.main; }

class NavigationGuard : public WindowTest, public ::testing::WithParamInterface<NavigationCase> {};

TEST_P(NavigationGuard, KeepsTheServersOriginAndHandsTheRestOut) {
    const NavigationCase& c = GetParam();
    // guard_main_navigation both decides and hands refused web or mail targets out; opened_
    // collects what was handed out, and take() empties it for the next case.
    EXPECT_EQ(c.allowed, ovelo::guard_main_navigation(parse(c.main), parse(c.target))) << c.target;
    std::vector<std::string> expected;
    if (c.opened) expected.push_back(c.opened);
    EXPECT_EQ(expected, opened_.take()) << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NavigationGuard,
    ::testing::Values(
        NavigationCase{"http://127.0.0.1:38471", "http://127.0.0.1:38471/settings?tab=models#top", true, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "HTTP://127.0.0.1:38471/", true, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "http://127.0.0.1:38472/", false, "http://127.0.0.1:38472/"},
        NavigationCase{"http://127.0.0.1:38471", "http://localhost:38471/", false, "http://localhost:38471/"},
        NavigationCase{"http://127.0.0.1:38471", "https://127.0.0.1:38471/", false, "https://127.0.0.1:38471/"},
        NavigationCase{"http://127.0.0.1", "http://127.0.0.1:80/chat", true, nullptr},
        NavigationCase{"http://127.0.0.1:80", "http://127.0.0.1/", true, nullptr},
        NavigationCase{"http://127.0.0.1", "http://127.0.0.1:8080/", false, "http://127.0.0.1:8080/"},
        NavigationCase{"http://127.0.0.1:38471", "about:blank", true, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "about:srcdoc", true, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "about:config", false, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "mailto:help@example.com", false, "mailto:help@example.com"},
        NavigationCase{"http://127.0.0.1:38471", "file:///etc/passwd", false, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "javascript:alert(1)", false, nullptr},
        NavigationCase{"http://127.0.0.1:38471", "ftp://127.0.0.1:38471/", false, nullptr}));

TEST_F(WindowTest, OnlyWebAndMailAddressesReachTheSystemHandler) {
    // The file, ftp, data and about addresses in the second loop are dropped, so the expected list
    // holds only the first three, in order.
    for (const char* url : {"https://example.com/docs", "http://example.com:8080/x?y#z", "mailto:a@b.c"})
        ovelo::open_in_system_browser(parse(url));
    for (const char* url : {"file:///tmp/x", "ftp://example.com/", "data:text/html,hi", "about:blank"})
        ovelo::open_in_system_browser(parse(url));
    EXPECT_EQ((std::vector<std::string>{"https://example.com/docs", "http://example.com:8080/x?y#z", "mailto:a@b.c"}),
              opened_.take());

    // A new-window request hands out its web URL whatever its features string, and about:blank
    // hands out nothing.
    ovelo::open_new_window_externally(platform::NewWindowRequest{parse("https://docs.example.com/"), "width=200"});
    ovelo::open_new_window_externally(platform::NewWindowRequest{parse("about:blank"), ""});
    EXPECT_EQ(std::vector<std::string>{"https://docs.example.com/"}, opened_.take());
}

// One saved-preferences case, with the theme and background the main window must be built with.
struct ThemeCase {
    const char* name;
    std::optional<std::string> prefs;  // content of "ui-prefs.json"; none: no file
    bool wayland;
    std::optional<platform::Theme> theme;
    std::optional<platform::Rgba> background;
};

void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }

class MainWindowOptions : public WindowTest, public ::testing::WithParamInterface<ThemeCase> {};

TEST_P(MainWindowOptions, BuiltHiddenWithTheSavedTheme) {
    const ThemeCase& c = GetParam();
    if (c.prefs) write_prefs(*c.prefs);
    if (c.wayland) ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    start();

    // The URL is given without a trailing slash; the built window and main_window_url carry it
    // with one.
    auto built = build_main("http://127.0.0.1:38471");
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ("main", built->label());

    auto w = main_record();
    ASSERT_TRUE(w);
    const platform::WindowOptions& o = w->options;
    EXPECT_EQ("main", o.label);
    EXPECT_EQ("http://127.0.0.1:38471/", o.url);
    EXPECT_EQ("Ovelo Durer", o.title);
    EXPECT_EQ(1440, o.inner_size.width);
    EXPECT_EQ(900, o.inner_size.height);
    ASSERT_TRUE(o.min_inner_size);
    EXPECT_EQ(900, o.min_inner_size->width);
    EXPECT_EQ(600, o.min_inner_size->height);
    EXPECT_TRUE(o.resizable);
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.decorations);
    EXPECT_FALSE(o.drag_drop_handler);
    EXPECT_TRUE(o.on_navigation && o.on_new_window && o.on_page_load && o.on_title_changed);
    EXPECT_FALSE(w->visible);

    EXPECT_EQ(c.theme, o.theme);
    EXPECT_EQ(c.background, o.background_color);
    // When a theme is known its script comes before the marker script; with no theme only the
    // marker script is injected.
    std::vector<std::string> scripts;
    if (c.theme) scripts.push_back(ovelo::theme_init_script(*c.theme));
    scripts.emplace_back(ovelo::kDesktopMarkerScript);
    EXPECT_EQ(scripts, o.init_scripts);

    // Exactly one "window built, hidden" line, with elapsed milliseconds, is logged for the build.
    auto built_lines = log_lines_starting("window built, hidden (+");
    ASSERT_EQ(1u, built_lines.size());
    EXPECT_TRUE(built_lines[0].ends_with("ms)")) << built_lines[0];
    ASSERT_TRUE(ovelo::main_window_url());
    EXPECT_EQ("http://127.0.0.1:38471/", ovelo::main_window_url()->str());
}

constexpr platform::Rgba kDark{28, 28, 30, 255};
constexpr platform::Rgba kLight{247, 247, 245, 255};

// The theme must match exactly: a capitalised name, a trailing blank, a non-string, a non-object
// or unparsable JSON give no theme and no background, as a missing file does, while other keys
// such as serverPort are ignored; the last lambda names each case.
INSTANTIATE_TEST_SUITE_P(
    Themes, MainWindowOptions,
    ::testing::Values(ThemeCase{"NoPrefsFile", std::nullopt, false, std::nullopt, std::nullopt},
                      ThemeCase{"Dark", R"({"theme":"dark"})", false, platform::Theme::Dark, kDark},
                      ThemeCase{"Light", R"({"serverPort":38471,"theme":"light"})", false, platform::Theme::Light,
                                kLight},
                      ThemeCase{"DarkUnderWayland", R"({"theme":"dark"})", true, platform::Theme::Dark, std::nullopt},
                      ThemeCase{"CapitalisedName", R"({"theme":"Dark"})", false, std::nullopt, std::nullopt},
                      ThemeCase{"NameWithBlank", R"({"theme":"dark "})", false, std::nullopt, std::nullopt},
                      ThemeCase{"NotAString", R"({"theme":1})", false, std::nullopt, std::nullopt},
                      ThemeCase{"NotAnObject", R"(["dark"])", false, std::nullopt, std::nullopt},
                      ThemeCase{"Unparsable", R"({"theme":)", false, std::nullopt, std::nullopt}),
    [](const ::testing::TestParamInfo<ThemeCase>& info) { return std::string(info.param.name); });

// main_window_url is set even when window creation fails, and no "window built" line is logged.
TEST_F(WindowTest, FailedCreationStillRemembersTheUrl) {
    start();
    backend().fail_operation("create_window", "no room for another window");
    auto built = build_main("http://127.0.0.1:40001");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ("no room for another window", built.error());
    ASSERT_TRUE(ovelo::main_window_url());
    EXPECT_EQ("http://127.0.0.1:40001/", ovelo::main_window_url()->str());
    EXPECT_TRUE(log_lines_starting("window built").empty());
}

TEST_F(WindowTest, UnreachableWebviewIsLoggedAndTheWindowKept) {
    start();
    // Failing to reach the native web view is logged but does not fail the build; no
    // process-failure watch is then registered, so an injected failure finds no handler.
    backend().fail_operation("with_native_webview", "native view unavailable");
    auto built = build_main();
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_TRUE(log_has("webview recovery: could not reach the webview: native view unavailable"));
    EXPECT_TRUE(backend().inject_process_failed("main", platform::ProcessFailedArgs{}).empty())
        << "no process-failure watch was registered";
}

TEST_F(WindowTest, CallbacksGuardNavigationsNewWindowsAndTitles) {
    start();
    ASSERT_TRUE(build_main("http://127.0.0.1:38471").ok());

    // A same-origin navigation proceeds and updates the record's URL; the other origin and the
    // file URL are cancelled, leaving the last allowed URL.
    EXPECT_TRUE(backend().inject_navigation("main", "http://127.0.0.1:38471/chat?id=3#end"));
    EXPECT_FALSE(backend().inject_navigation("main", "http://localhost:38471/"));
    EXPECT_FALSE(backend().inject_navigation("main", "file:///etc/hosts"));
    EXPECT_EQ("http://127.0.0.1:38471/chat?id=3#end", main_record()->url);

    EXPECT_TRUE(backend().inject_new_window("main", "https://docs.example.com/guide"));
    // The refused localhost navigation was handed out too, ahead of the new-window URL, and the
    // new-window request opened no second window.
    EXPECT_EQ((std::vector<std::string>{"http://localhost:38471/", "https://docs.example.com/guide"}), opened_.take());
    EXPECT_EQ(std::vector<std::string>{"main"}, backend().window_labels()) << "a new window was opened";

    // Frames inside the page load any origin and hand nothing to the browser.
    EXPECT_TRUE(backend().inject_frame_navigation("main", "https://player.example.com/embed/1"));
    // A frame may load even the server's port under another host name, and nothing is handed out.
    EXPECT_TRUE(backend().inject_frame_navigation("main", "http://localhost:38471/"));
    EXPECT_TRUE(opened_.take().empty());

    // A download the page starts is refused and logged.
    EXPECT_EQ(backend().inject_download("main", "http://127.0.0.1:38471/export.csv", "export.csv"), std::nullopt);
    EXPECT_EQ(log_lines_starting("download refused: "),
              std::vector<std::string>{
                  "download refused: http://127.0.0.1:38471/export.csv (suggested name \"export.csv\")"});

    EXPECT_TRUE(backend().inject_title_changed("main", "Inbox - Ovelo Durer"));
    EXPECT_EQ("Inbox - Ovelo Durer", main_record()->title);
    // A failing title update leaves the app running, and the callback still returns true.
    backend().fail_operation("set_window_title", "title refused");
    EXPECT_TRUE(backend().inject_title_changed("main", "Other"));
    EXPECT_TRUE(app().running());
}

TEST_F(WindowTest, PageLoadsAreLoggedAndAFinishedLoadRevealsAfterItsFallback) {
    start();
    ASSERT_TRUE(build_main().ok());
    ASSERT_TRUE(backend().inject_page_load("main", "http://127.0.0.1:38471/", platform::PageLoadEvent::Started));
    ASSERT_EQ(1u, log_lines_starting("page load started (+").size());

    ASSERT_TRUE(backend().inject_page_load("main", "http://127.0.0.1:38471/", platform::PageLoadEvent::Finished));
    ASSERT_EQ(1u, log_lines_starting("page load finished (+").size());
    // A finished load does not reveal the window at once; the reveal comes from the fallback,
    // within 3 seconds.
    EXPECT_FALSE(main_visible()) << "revealed before the fallback delay";

    ASSERT_TRUE(platform::wait_until([&] { return main_visible(); }, 3s));
    auto revealed = log_lines_starting("main window revealed by ");
    ASSERT_EQ(1u, revealed.size());
    // The reveal is logged once, naming the page-load fallback as its cause, with elapsed
    // milliseconds.
    EXPECT_TRUE(revealed[0].starts_with("main window revealed by page-load fallback (+")) << revealed[0];
}

}  // namespace
}  // namespace window_test

namespace window_test {
namespace {

// Once the server is known to be gone, its origin is a stranger's: the window shows the
// shell's own page, navigations back to the port are cancelled, and calls from pages of
// that origin are refused before any command.
TEST_F(WindowTest, AGoneServerIsTrustedNoMore) {
    auto trust = std::make_shared<ovelo::ServerTrust>();
    std::atomic<int> commands{0};
    // start_with_trust registers this ServerTrust and counts the commands that reach their
    // handler, so a refused call shows as an unchanged count.
    start_with_trust(trust, commands);
    ASSERT_TRUE(build_main("http://127.0.0.1:38471").ok());

    // While the server is trusted, its pages call commands and navigate within the origin.
    EXPECT_TRUE(backend().inject_navigation("main", "http://127.0.0.1:38471/chat"));
    auto before = backend().inject_ipc("main", "app_ready", platform::Json::object());
    ASSERT_EQ(before.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(before.get().ok);
    EXPECT_EQ(commands.load(), 1);

    // Only the first call takes effect: the second reason is never logged.
    ovelo::mark_server_gone(handle(), "the server process exited");
    ovelo::mark_server_gone(handle(), "again");  // once only
    EXPECT_EQ(log_lines_starting("server origin no longer trusted: "),
              std::vector<std::string>{"server origin no longer trusted: the server process exited"});
    // The window is sent to kServiceStoppedUrl asynchronously, hence the wait.
    ASSERT_TRUE(platform::wait_until([&] { return main_record()->url == ovelo::kServiceStoppedUrl; }, 5s));

    // A page of the old origin (still loaded, or loaded by a stranger) reaches no command.
    auto after = backend().inject_ipc("main", "app_ready", platform::Json::object(), "http://127.0.0.1:38471/chat");
    ASSERT_EQ(after.wait_for(5s), std::future_status::ready);
    const platform::IpcAnswer refused = after.get();
    EXPECT_FALSE(refused.ok);
    // The refusal carries the ACL error text, and the command count stays at 1.
    EXPECT_EQ(refused.value, "Command app_ready not allowed by ACL");
    EXPECT_EQ(commands.load(), 1);

    // Navigations back to the port are cancelled (and nothing goes to the browser); the
    // window is sent to the shell's page again.
    EXPECT_TRUE(backend().inject_navigation("main", "about:blank"));
    ASSERT_EQ(main_record()->url, "about:blank");
    EXPECT_FALSE(backend().inject_navigation("main", "http://127.0.0.1:38471/"));
    // No frame loads from the port either, while frames of other origins still do.
    EXPECT_FALSE(backend().inject_frame_navigation("main", "http://127.0.0.1:38471/embed"));
    EXPECT_TRUE(backend().inject_frame_navigation("main", "https://player.example.com/embed/1"));
    EXPECT_TRUE(opened_.take().empty());
    // The shell's own stopped page is allowed as a navigation target.
    EXPECT_TRUE(backend().inject_navigation("main", ovelo::kServiceStoppedUrl));

    // The shell's own page may still call (to restart the app).
    auto own = backend().inject_ipc("main", "app_ready", platform::Json::object(), ovelo::kServiceStoppedUrl, true);
    ASSERT_EQ(own.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(own.get().ok);

    // A window rebuilt after that (web-view recovery, which builds it for the server's
    // address again) starts on the shell's page.
    const std::uint64_t old_id = main_record()->id;
    // The recovery is run through on_ui and rebuilds asynchronously, so the test waits for its log
    // line and for rebuild_pending to clear.
    on_ui([&] { ovelo::apply_webview_recovery(handle(), ovelo::RecoveryAction::Rebuild); });
    ASSERT_TRUE(wait_for_log("webview recovery: main window rebuilt"));
    ASSERT_TRUE(platform::wait_until([] { return !ovelo::main_window_state.rebuild_pending.load(); }, 2s));
    auto rebuilt = main_record();
    ASSERT_TRUE(rebuilt);
    // A new record id shows a fresh window rather than a reload, and its first URL is the stopped
    // page, not the server address it was built for.
    EXPECT_NE(rebuilt->id, old_id);
    EXPECT_EQ(rebuilt->options.url, ovelo::kServiceStoppedUrl);
}

}  // namespace
}  // namespace window_test
