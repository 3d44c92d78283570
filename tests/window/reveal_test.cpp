// Reveal of the hidden main window, closing it, the hand-over from a second launch and quitting.
#include <gtest/gtest.h>

#include <thread>

#include "lib/server.h"
#include "platform/os.h"
#include "shell/server/state.h"
#include "window_fixture.h"

namespace window_test {
namespace {

using ovelo::shell::server::CloseQuits;

// Starts a long-lived child in its own process group and wraps it in the guard the shell manages,
// so close tests can see whether the server was stopped; if spawning fails the test is marked
// failed and gets an empty guard.
std::shared_ptr<ovelo::ServerProcessGuard> sleeping_server() {
    platform::os::Command command = platform::os::new_process("sleep");
    platform::os::process_arg(command, "30");
    command.new_process_group = true;
    auto child = platform::os::spawn_process(std::move(command));
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    if (!child.ok()) return std::make_shared<ovelo::ServerProcessGuard>();
    return std::make_shared<ovelo::ServerProcessGuard>(std::move(*child));
}

TEST_F(WindowTest, CompetingRevealsShowTheWindowOnceAndWriteOneLine) {
    start();
    ASSERT_TRUE(build_main().ok());
    // Five timers and a direct reveal from another thread race; the shell must show the window
    // once and write exactly one reveal line, whichever wins.
    for (int i = 0; i < 4; ++i) ovelo::spawn_reveal_timer(handle(), 5ms, "deadline");
    ovelo::spawn_reveal_timer(handle(), 5ms, "page-load fallback");
    std::thread ui_ready([&] { (void)ovelo::reveal_main_window_job(handle(), "ui ready (boot)"); });
    ui_ready.join();

    ASSERT_TRUE(platform::wait_until([&] { return main_visible(); }, 2s));
    std::this_thread::sleep_for(100ms);  // every timer has fired by now
    auto lines = log_lines_starting("main window revealed by ");
    ASSERT_EQ(1u, lines.size());
    // The reveal line ends with the elapsed time in milliseconds.
    EXPECT_TRUE(lines[0].ends_with("ms)")) << lines[0];
    EXPECT_TRUE(ovelo::main_window_state.main_window_revealed);
    EXPECT_TRUE(main_record()->focused);
}

TEST_F(WindowTest, DeadlineRevealsAWindowNothingElseShowed) {
    start();
    ASSERT_TRUE(build_main().ok());
    ovelo::spawn_reveal_timer(handle(), 20ms, "deadline");
    ASSERT_TRUE(platform::wait_until([&] { return main_visible(); }, 2s));
    auto lines = log_lines_starting("main window revealed by ");
    ASSERT_EQ(1u, lines.size());
    // Only the deadline timer runs here, so the line names it and carries the elapsed time after
    // "(+".
    EXPECT_TRUE(lines[0].starts_with("main window revealed by deadline (+")) << lines[0];
}

TEST_F(WindowTest, UserActionFirstMeansNoRevealLineAndClosedWindowsStayHidden) {
    start_with_close_quits(false);
    ASSERT_TRUE(build_main().ok());
    // A user-driven show sets the revealed flag, so later automatic reveals treat the window as
    // already handled.
    on_ui([&] { ovelo::bring_main_window_forward(handle()); });
    EXPECT_TRUE(main_visible());
    EXPECT_TRUE(ovelo::main_window_state.main_window_revealed);

    // With close_quits false and a tray host, closing hides the window instead of destroying it.
    ASSERT_TRUE(backend().inject_close_requested("main"));
    EXPECT_FALSE(main_visible());
    ASSERT_TRUE(ovelo::reveal_main_window_job(handle(), "ui ready ()").ok());
    ovelo::spawn_reveal_timer(handle(), 5ms, "page-load fallback");
    std::this_thread::sleep_for(100ms);
    // Neither a direct reveal job nor a timer may reopen a window the user closed, and since the
    // user showed it first no reveal line is written at all.
    EXPECT_FALSE(main_visible()) << "an automatic reveal showed a closed window";
    EXPECT_TRUE(log_lines_starting("main window revealed by ").empty());

    on_ui([&] { ovelo::bring_main_window_forward(handle()); });
    EXPECT_TRUE(main_visible());
}

TEST_F(WindowTest, AutostartLaunchIgnoresAutomaticRevealsButNotTheUser) {
    // The autostart check reports true, so this launch takes the path of one started at login.
    ovelo::set_autostart_check([] { return true; });
    start();
    ASSERT_TRUE(build_main().ok());
    ASSERT_TRUE(ovelo::reveal_main_window_job(handle(), "ui ready (boot)").ok());
    ovelo::spawn_reveal_timer(handle(), 5ms, "deadline");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(main_visible());
    // Under autostart, automatic reveals neither show the window nor set the flag, so a later user
    // action is the one that first shows it.
    EXPECT_FALSE(ovelo::main_window_state.main_window_revealed) << "the flag is left alone under autostart";

    // The user path still shows the window and sets the flag, yet writes no reveal line, as it is
    // not an automatic reveal.
    ASSERT_TRUE(ovelo::bring_main_window_forward_job(handle()).ok());
    ASSERT_TRUE(platform::wait_until([&] { return main_visible(); }, 2s));
    EXPECT_TRUE(ovelo::main_window_state.main_window_revealed);
    EXPECT_TRUE(log_lines_starting("main window revealed by ").empty());
}

TEST_F(WindowTest, BringingForwardWithoutAWindowStillMarksTheReveal) {
    start();
    // No window was built; bringing forward must still set the flag and leave the shell running.
    on_ui([&] { ovelo::bring_main_window_forward(handle()); });
    EXPECT_TRUE(ovelo::main_window_state.main_window_revealed);
    EXPECT_TRUE(app().running());
}

TEST_F(WindowTest, SecondLaunchRestoresAndFocusesTheWindow) {
    start();
    auto window = build_main();
    ASSERT_TRUE(window.ok());
    // Shown and then minimized, so the second launch has to restore, show and focus it.
    on_ui([&] {
        (void)platform::show_window(*window);
        (void)platform::minimize_window(*window);
    });
    ASSERT_TRUE(main_record()->minimized);
    // The second instance's call comes from another thread, and even with --autostart among its
    // arguments it brings the window forward.
    std::thread second([&] { ovelo::on_second_instance(handle(), {"ovelo-agent-desktop", "--autostart"}, "/"); });
    second.join();
    ASSERT_TRUE(platform::wait_until(
        [&] {
            auto w = main_record();
            return w && w->visible && !w->minimized && w->focused;
        },
        2s));
}

// One close scenario: the CloseQuits value, whether the desktop shows tray icons, and whether
// closing quits and logs why.
struct CloseCase {
    const char* name;
    std::optional<bool> close_quits;  // none: the state is not registered
    bool tray_host;  // the desktop shows tray icons
    bool quits;
    bool logs_why;  // the "no tray icon" line is written
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class CloseMainWindow : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(CloseMainWindow, HidesUnlessCloseQuits) {
    const CloseCase& c = GetParam();
    platform::AppBuilder builder;
    // When close_quits is empty no CloseQuits state is managed at all, which the table treats like
    // false.
    if (c.close_quits) {
        auto state = std::make_shared<CloseQuits>();
        state->value = *c.close_quits;
        ASSERT_TRUE(builder.manage(state).ok());
    }
    auto guard = sleeping_server();
    ASSERT_TRUE(builder.manage(guard).ok());
    start(std::move(builder));
    ASSERT_TRUE(build_main().ok());
    on_ui([&] { ovelo::bring_main_window_forward(handle()); });
    // Set after the window is shown and before the close, so the close handler reads this value.
    backend().set_tray_host_present(c.tray_host);

    ASSERT_TRUE(backend().inject_close_requested("main"));
    if (c.quits) {
        // Quitting must end with code 0 and the guarded server child stopped.
        EXPECT_EQ(0, app().wait_exit(5s));
        EXPECT_EQ(c.logs_why ? 1u : 0u,
                  log_lines_starting("main window closed and no tray icon can bring it back").size());
        std::lock_guard<std::mutex> lock(guard->lock);
        EXPECT_FALSE(guard->child.has_value()) << "the server was not stopped";
    } else {
        auto w = main_record();
        ASSERT_TRUE(w);
        EXPECT_FALSE(w->destroyed);
        EXPECT_FALSE(w->visible);
        EXPECT_TRUE(app().running());
        std::lock_guard<std::mutex> lock(guard->lock);
        EXPECT_TRUE(guard->child.has_value());
    }
}

// A true CloseQuits always quits; false or unregistered quit only without a tray host, and only
// those two cases write the no-tray-icon line.
INSTANTIATE_TEST_SUITE_P(Table, CloseMainWindow,
                         ::testing::Values(CloseCase{"CloseQuitsFalse", false, true, false, false},
                                           CloseCase{"CloseQuitsTrue", true, true, true, false},
                                           CloseCase{"CloseQuitsNotRegistered", std::nullopt, true, false, false},
                                           CloseCase{"CloseQuitsFalseNoTrayHost", false, false, true, true},
                                           CloseCase{"CloseQuitsNotRegisteredNoTrayHost", std::nullopt, false, true,
                                                     true},
                                           CloseCase{"CloseQuitsTrueNoTrayHost", true, false, true, false}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

TEST_F(WindowTest, EventsOfOtherWindowsAreIgnored) {
    start_with_close_quits(true);
    ASSERT_TRUE(build_main().ok());
    std::uint64_t main_id = main_record()->id;
    platform::WindowOptions options;
    options.label = "other";
    options.url = "http://127.0.0.1:38471/";
    ASSERT_TRUE(platform::build_webview_window(handle(), options).ok());

    // rebuild_pending is set so that a destroyed event wrongly taken for the main window's would
    // start a rebuild the build-line count below would catch.
    ovelo::main_window_state.rebuild_pending = true;
    ASSERT_TRUE(backend().inject_close_requested("other"));
    // close_quits is true, yet closing "other" must not quit the shell.
    EXPECT_FALSE(app().wait_exit(200ms).has_value()) << "closing another window quit the shell";
    backend().inject_destroyed("other");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(main_id, main_record()->id);
    EXPECT_EQ(1u, log_lines_starting("window built").size()) << "a rebuild was started";
}

TEST_F(WindowTest, DestroyedMainWindowWithoutPendingRebuildStartsNothing) {
    start();
    ASSERT_TRUE(build_main().ok());
    ASSERT_TRUE(backend().inject_destroyed("main"));
    // Without a pending rebuild the destroyed main window is the last one, so the shell exits and
    // no recovery line appears.
    EXPECT_TRUE(app().wait_exit(5s).has_value()) << "the last window is gone and nothing keeps the shell";
    EXPECT_EQ(1u, log_lines_starting("window built").size());
    EXPECT_TRUE(log_lines_starting("webview recovery").empty());
}

}  // namespace
}  // namespace window_test
