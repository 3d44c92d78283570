// The tray icon with its Show and Quit items, and the start-failure path.
#include <gtest/gtest.h>

#include "lib/server.h"
#include "lib/tray.h"
#include "platform/os.h"
#include "window_fixture.h"

namespace window_test {
namespace {

using Event = platform::TrayIconEvent;

// Runs create_tray_icon on the UI thread through run_sync and keeps its status in an optional. If
// the closure never ran, the optional stays empty and a "did not run" error is returned, so the
// caller's ok() check fails instead of reading an unset value.
platform::Status create_tray(platform::TestApp& app) {
    std::optional<platform::Status> result;
    EXPECT_TRUE(app.run_sync([&] { result = ovelo::create_tray_icon(app.handle()); }).ok());
    return result ? *result : platform::make_error("did not run");
}

// Checks the tray as the headless backend records it: an icon, the product name as tooltip, and
// exactly two normal, enabled items with no accelerator.
TEST_F(WindowTest, TrayHasShowAndQuitTheIconAndTheTooltip) {
    start();
    auto created = create_tray(app());
    ASSERT_TRUE(created.ok()) << created.error();
    auto tray = backend().tray();
    ASSERT_TRUE(tray);
    EXPECT_TRUE(tray->icon_present);
    EXPECT_EQ("Ovelo Durer", tray->tooltip);
    ASSERT_TRUE(tray->menu);
    ASSERT_EQ(2u, tray->menu->items.size());
    // Row i holds the id and text expected for menu item i, so the menu order itself is part of
    // the check.
    const char* expected[2][2] = {{"show", "Show Ovelo Durer"}, {"quit", "Quit Ovelo Durer"}};
    for (int i = 0; i < 2; ++i) {
        const platform::MenuItem& item = tray->menu->items[i];
        EXPECT_EQ(platform::MenuItem::Kind::Normal, item.kind);
        EXPECT_EQ(expected[i][0], item.id);
        EXPECT_EQ(expected[i][1], item.text);
        EXPECT_TRUE(item.enabled);
        EXPECT_FALSE(item.accelerator);
    }
}

// Two separate failure sources must both come back as the returned status: a context with no
// default window icon, and a backend step forced to fail.
TEST_F(WindowTest, TrayFailuresAreReturned) {
    start(platform::AppBuilder{}, test_context(/*with_icon=*/false));
    auto created = create_tray(app());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ("missing default window icon", created.error());

    // Ends the first application, started without an icon, before a fresh start() with the default
    // context.
    app_.reset();
    start();
    // Makes the backend's "build_tray" step fail; its text is expected back unchanged as the
    // status error.
    backend().fail_operation("build_tray", "no notification area");
    created = create_tray(app());
    ASSERT_FALSE(created.ok());
    EXPECT_EQ("no notification area", created.error());
}

// The main window is built before the tray so a tray event has a window to reveal.
TEST_F(WindowTest, OnlyALeftButtonReleaseOnTheIconBringsTheWindowForward) {
    start();
    ASSERT_TRUE(build_main().ok());
    ASSERT_TRUE(create_tray(app()).ok());
    struct Case {
        Event::Kind kind;
        Event::Button button;
        Event::ButtonState state;
        bool shows;
    };
    // The showing case comes last, so the seven earlier cases all start from a hidden window and
    // none of them is masked by an earlier reveal.
    const Case cases[] = {
        {Event::Kind::Click, Event::Button::Left, Event::ButtonState::Down, false},
        {Event::Kind::Click, Event::Button::Right, Event::ButtonState::Up, false},
        {Event::Kind::Click, Event::Button::Middle, Event::ButtonState::Up, false},
        {Event::Kind::DoubleClick, Event::Button::Left, Event::ButtonState::Up, false},
        {Event::Kind::Enter, Event::Button::Left, Event::ButtonState::Up, false},
        {Event::Kind::Move, Event::Button::Left, Event::ButtonState::Up, false},
        {Event::Kind::Leave, Event::Button::Left, Event::ButtonState::Up, false},
        {Event::Kind::Click, Event::Button::Left, Event::ButtonState::Up, true},
    };
    for (const Case& c : cases) {
        // Failures name the case by the integer values of its enums.
        SCOPED_TRACE(::testing::Message()
                     << "kind " << int(c.kind) << " button " << int(c.button) << " state " << int(c.state));
        Event event;
        event.kind = c.kind;
        event.button = c.button;
        event.state = c.state;
        backend().inject_tray_event(event);
        EXPECT_EQ(c.shows, main_visible());
        // The revealed flag is process-wide; reset_shell_flags clears it in SetUp and TearDown, so
        // every test starts with it false.
        EXPECT_EQ(c.shows, ovelo::main_window_state.main_window_revealed.load());
    }
}

TEST_F(WindowTest, MenuIdsShowAndQuitMatchExactly) {
    platform::AppBuilder builder;
    // The guard holds a real child in its own process group and is managed as app state, so the
    // test can see whether quitting stops the server.
    auto guard = std::make_shared<ovelo::ServerProcessGuard>();
    {
        platform::os::Command command = platform::os::new_process("sleep");
        platform::os::process_arg(command, "30");
        command.new_process_group = true;
        auto child = platform::os::spawn_process(std::move(command));
        ASSERT_TRUE(child.ok()) << child.error();
        guard->child.emplace(std::move(*child));
    }
    ASSERT_TRUE(builder.manage(guard).ok());
    start(std::move(builder));
    auto window = build_main();
    ASSERT_TRUE(window.ok());
    ASSERT_TRUE(create_tray(app()).ok());

    // Ids that differ only in case, have a trailing blank or carry a prefix must do nothing: the
    // window stays hidden and the app keeps running.
    for (const char* id : {"Show", "show ", "SHOW", "Quit", "quit ", "popup:1:show"}) {
        backend().inject_menu_click(id);
        EXPECT_FALSE(main_visible()) << id;
        EXPECT_TRUE(app().running()) << id;
    }

    // Minimizing first shows that "show" also restores and focuses the window, not only makes it
    // visible.
    on_ui([&] { (void)platform::minimize_window(*window); });
    backend().inject_menu_click("show");
    auto w = main_record();
    EXPECT_TRUE(w->visible && !w->minimized && w->focused);

    backend().inject_menu_click("quit");
    // Quitting through the menu is expected to end the app with exit code 0.
    EXPECT_EQ(0, app().wait_exit(5s));
    // Reads child under the guard's lock; an empty child means the quit path stopped and released
    // the server process.
    std::lock_guard<std::mutex> lock(guard->lock);
    EXPECT_FALSE(guard->child.has_value()) << "the server was not stopped";
}

// The parameter picks how the dialog is closed: true by its OK button, false by dismissing it.
class StartFailureDialog : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StartFailureDialog, ExplainsTheErrorAndExitsWithOneWhenClosed) {
    start();
    on_ui([&] { ovelo::report_start_failure(handle(), "no free port for the server"); });
    EXPECT_TRUE(log_has("startup failed: no free port for the server"));

    auto dialog = backend().wait_dialog(2s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ("Ovelo Durer", dialog->dialog.title);
    EXPECT_EQ(
        "Ovelo Durer could not start its background service.\n\nno free port for the server\n\n"
        "Opening the app again retries.",
        dialog->dialog.text);
    EXPECT_EQ(platform::MessageKind::Error, dialog->dialog.kind);
    // The 100ms wait must time out: the app may only exit after the dialog is closed.
    EXPECT_FALSE(app().wait_exit(100ms).has_value()) << "exited before the dialog was closed";

    ASSERT_TRUE(backend().close_dialog(/*ok=*/GetParam()));
    // Either way of closing leads to exit code 1.
    EXPECT_EQ(1, app().wait_exit(5s));
}

// Gives the instances readable names instead of the default index suffixes.
INSTANTIATE_TEST_SUITE_P(ClosedBy, StartFailureDialog, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OkButton" : "Dismissed");
                         });

// With the autostart check reporting true, the same failure exits with 1 at once and shows no
// dialog, but still logs. reset_shell_flags clears the check again.
TEST_F(WindowTest, StartFailureUnderAutostartExitsWithoutADialog) {
    ovelo::set_autostart_check([] { return true; });
    start();
    on_ui([&] { ovelo::report_start_failure(handle(), "server exited early"); });
    EXPECT_EQ(1, app().wait_exit(5s));
    EXPECT_TRUE(backend().dialogs().empty());
    EXPECT_TRUE(log_has("startup failed: server exited early"));
}

}  // namespace
}  // namespace window_test
