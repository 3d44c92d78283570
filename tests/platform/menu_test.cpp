// Menus, popups, tray and message dialogs.
#include <future>
#include <thread>

#include "platform/menu.h"
#include "support.h"

namespace platform_test {
namespace {

platform::Menu sample_menu(const platform::AppHandle& h) {
    std::vector<platform::MenuItem> sub = {
        *platform::new_predefined_item(h, platform::PredefinedItem::Copy, std::nullopt)};
    return *platform::new_menu(h, {*platform::new_menu_item(h, "a", "Alpha", true, std::string("Ctrl+A")),
                                   *platform::new_check_menu_item(h, "b", "Beta", false, true, std::nullopt),
                                   *platform::new_separator_item(h), *platform::new_submenu(h, "More", true, sub)});
}

// A default-constructed AppHandle refers to no running application, so both the item constructor
// and the menu constructor must return an error rather than a value.
TEST(MenuItems, ConstructorsFailWithoutAnApplication) {
    platform::AppHandle none;
    EXPECT_FALSE(platform::new_menu_item(none, "a", "A", true, std::nullopt));
    EXPECT_FALSE(platform::new_menu(none, {}));
}

TEST(Popup, BlocksUntilClosedAndTheClickArrivesAsAMenuEvent) {
    Trace trace;
    platform::AppBuilder builder;
    // The app-level handler records the clicked id and whether it ran on the UI thread; the final
    // trace then shows where the click was delivered and that it came after popup_menu returned.
    builder.on_menu_event([&](const platform::AppHandle& h, const std::string& id) {
        trace.add(fmt::format("app {} ui={}", id, platform::is_ui_thread(h)));
    });
    auto app = start(std::move(builder));
    const auto& h = app.handle();
    platform::Window w = build(app, options("main"));
    platform::Menu menu = sample_menu(h);

    // Refused on the UI thread, where it would block the loop.
    ASSERT_TRUE(app.run_sync([&] { EXPECT_FALSE(platform::popup_menu(w, menu, std::nullopt)); }));

    // popup_menu is called from a separate thread because it blocks until the popup closes; the
    // "returned" line marks the moment it came back.
    auto done = std::async(std::launch::async, [&] {
        platform::Status s = platform::popup_menu(w, menu, platform::LogicalPosition{12, 34});
        trace.add("returned");
        return s;
    });
    // wait_popup hands over the popup as the headless backend received it, waiting up to 2 s; the
    // checks below confirm the whole tree from sample_menu arrived intact, including the
    // accelerator, the disabled-but-checked item and the submenu's predefined child.
    auto shown = app.backend().wait_popup(2s);
    ASSERT_TRUE(shown);
    EXPECT_EQ("main", shown->window_label);
    ASSERT_EQ(4u, shown->menu.items.size());
    EXPECT_EQ("a", shown->menu.items[0].id);
    EXPECT_EQ(std::optional<std::string>("Ctrl+A"), shown->menu.items[0].accelerator);
    EXPECT_EQ(platform::MenuItem::Kind::Check, shown->menu.items[1].kind);
    EXPECT_FALSE(shown->menu.items[1].enabled);
    EXPECT_TRUE(shown->menu.items[1].checked);
    EXPECT_EQ(platform::MenuItem::Kind::Separator, shown->menu.items[2].kind);
    ASSERT_EQ(1u, shown->menu.items[3].children.size());
    EXPECT_EQ(platform::PredefinedItem::Copy, shown->menu.items[3].children[0].predefined);
    // The logical position {12, 34} given above must reach the backend; only its y value is
    // compared.
    ASSERT_TRUE(shown->position);
    EXPECT_EQ(34, shown->position->y);

    // Getting no result within 50 ms shows popup_menu is still blocking while the popup stays
    // open.
    EXPECT_EQ(std::future_status::timeout, done.wait_for(50ms)) << "still open";
    // Closing the popup by choosing "a" must both unblock the caller and produce a menu event with
    // the id "a".
    ASSERT_TRUE(app.backend().close_popup(std::string("a"), 100ms));
    ASSERT_EQ(std::future_status::ready, done.wait_for(2s));
    EXPECT_TRUE(done.get());
    // The two lines come from different threads, so the test waits until both are present; the
    // expected order requires popup_menu to return before the app handler records the click.
    ASSERT_TRUE(wait_until([&] { return trace.size() == 2; }, 2s));
    EXPECT_EQ((std::vector<std::string>{"returned", "app a ui=true"}), trace.lines());
    // With no popup left open, close_popup called without arguments reports failure.
    EXPECT_FALSE(app.backend().close_popup());
}

// A second window "other" is built, so "main" is not the only window when it is destroyed below;
// the injected show_popup failure text must come back unchanged as popup_menu's error.
TEST(Popup, FailureAndGoneWindowAreReported) {
    auto app = start();
    platform::Window w = build(app, options("main"));
    build(app, options("other"));
    app.backend().fail_operation("show_popup", "no pointer");
    platform::Menu menu = sample_menu(app.handle());
    EXPECT_EQ("no pointer", platform::popup_menu(w, menu, std::nullopt).error());
    ASSERT_TRUE(app.backend().inject_destroyed("main"));
    // Once "main" is destroyed, popup_menu reports "window not found" instead of the injected
    // failure text.
    EXPECT_EQ("window not found", platform::popup_menu(w, menu, std::nullopt).error());
}

// Ending the loop with exit_app while a popup is still pending must release the blocked caller
// with an error within 2 s, rather than leave it waiting forever.
TEST(Popup, APendingPopupEndsWhenTheLoopEnds) {
    auto app = start();
    platform::Window w = build(app, options("main"));
    auto done = std::async(std::launch::async,
                           [&] { return platform::popup_menu(w, sample_menu(app.handle()), std::nullopt); });
    ASSERT_TRUE(app.backend().wait_popup(2s));
    platform::exit_app(app.handle(), 0);
    ASSERT_EQ(std::future_status::ready, done.wait_for(2s));
    EXPECT_FALSE(done.get());
}

// The trace is read right after the injections with no waiting, so the expected lines rely on each
// injection returning only after its handlers have run.
TEST(MenuEvents, EveryClickReachesTheAppAndEveryTrayHandler) {
    Trace trace;
    platform::AppBuilder builder;
    builder.on_menu_event([&](const platform::AppHandle&, const std::string& id) { trace.add("app " + id); });
    auto app = start(std::move(builder));
    const auto& h = app.handle();

    platform::TrayBuilder tray = platform::new_tray_builder();
    // A 1×1 icon made of one RGBA pixel is enough for the backend to report icon_present.
    tray.icon = platform::Icon{1, 1, {0, 0, 0, 255}};
    tray.tooltip = "Shell";
    tray.menu = *platform::new_menu(h, {*platform::new_menu_item(h, "show", "Show", true, std::nullopt)});
    tray.on_menu_event = [&](const platform::AppHandle& a, const std::string& id) {
        trace.add(fmt::format("tray {} ui={}", id, platform::is_ui_thread(a)));
    };
    tray.on_icon_event = [&](const platform::AppHandle&, const platform::TrayIconEvent& ev) {
        trace.add(fmt::format("icon {} {}", static_cast<int>(ev.kind), static_cast<int>(ev.button)));
    };
    ASSERT_TRUE(platform::build_tray(h, tray));
    auto built = app.backend().tray();
    ASSERT_TRUE(built);
    EXPECT_TRUE(built->icon_present);
    EXPECT_EQ("Shell", built->tooltip);
    ASSERT_TRUE(built->menu);
    EXPECT_EQ("show", built->menu->items.at(0).id);

    app.backend().inject_menu_click("show");
    // An id that is not in the tray menu still reaches both handlers, app first and tray second,
    // just as "show" does.
    app.backend().inject_menu_click("popup:1:x");
    platform::TrayIconEvent click;
    click.kind = platform::TrayIconEvent::Kind::Click;
    click.button = platform::TrayIconEvent::Button::Left;
    app.backend().inject_tray_event(click);
    // The "icon 0 0" line relies on Kind::Click and Button::Left both converting to the integer 0.
    EXPECT_EQ((std::vector<std::string>{"app show", "tray show ui=true", "app popup:1:x", "tray popup:1:x ui=true",
                                        "icon 0 0"}),
              trace.lines());
}

// When build_tray fails, its handler must not be registered: the backend reports no tray, and a
// later click with any id leaves the trace empty.
TEST(Tray, AFailedBuildRegistersNoHandler) {
    auto app = start();
    app.backend().fail_operation("build_tray", "no tray host");
    Trace trace;
    platform::TrayBuilder tray;
    tray.on_menu_event = [&](const platform::AppHandle&, const std::string& id) { trace.add(id); };
    EXPECT_EQ("no tray host", platform::build_tray(app.handle(), tray).error());
    EXPECT_FALSE(app.backend().tray());
    app.backend().inject_menu_click("quit");
    EXPECT_TRUE(trace.lines().empty());
}

// Both dialogs are shown without blocking the caller and are answered in the order they were
// opened: the first close (true) gives "ok" and the second (false) gives "dismissed". A third
// close fails because no dialog is left, and the record of the second dialog keeps its false
// result.
TEST(MessageDialog, ShownWithoutWaitingAndClosedWithTheAnswer) {
    auto app = start();
    Trace trace;
    for (bool ok : {true, false}) {
        platform::show_message_dialog(app.handle(), {"Title", ok ? "first" : "second", platform::MessageKind::Error},
                                      [&](bool answer) { trace.add(answer ? "ok" : "dismissed"); });
    }
    auto open = app.backend().wait_dialog(2s);
    ASSERT_TRUE(open);
    EXPECT_EQ("first", open->dialog.text);
    EXPECT_EQ(platform::MessageKind::Error, open->dialog.kind);
    ASSERT_TRUE(app.backend().close_dialog(true));
    ASSERT_TRUE(app.backend().close_dialog(false));
    EXPECT_FALSE(app.backend().close_dialog(true));
    EXPECT_EQ((std::vector<std::string>{"ok", "dismissed"}), trace.lines());
    auto all = app.backend().dialogs();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(std::optional<bool>(false), all[1].result);
}

}  // namespace
}  // namespace platform_test
