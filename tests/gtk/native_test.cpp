// Native parts of the GTK backend driven like a user would: popup menus with xdotool,
// message dialogs, the tray menu over D-Bus, and window operations.
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "harness.h"
#include "platform/menu.h"

namespace gtk_test {
namespace {

using namespace platform;

// Builds a menu item with just an id and a text; every other field keeps MenuItem's default.
MenuItem item(const std::string& id, const std::string& text) {
    MenuItem m;
    m.id = id;
    m.text = text;
    return m;
}

TEST_F(GtkTest, PopupClosesWithEscapeAndReportsTheClickedItem) {
    page("/popup.html", "window.__OVELO_DESKTOP__.invoke('loaded');");
    // Every menu event reaches the inbox as "menu" with the item's id, so the final count shows
    // that only the click produced one.
    builder.on_menu_event([this](const AppHandle&, const std::string& id) { inbox.put("menu", id); });
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/popup.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        auto info = window_info(window);
        ASSERT_TRUE(info.ok());
        MenuItem check = item("check", "Check");
        check.kind = MenuItem::Kind::Check;
        MenuItem separator;
        separator.kind = MenuItem::Kind::Separator;
        const Menu menu{{item("first", "First"), check, separator, item("last", "Last")}};
        // A menu counts as shown when a visible window's corner lies within one pixel of the spot
        // and the window is taller than 20, which keeps small windows at that place from matching.
        auto menu_at = [](int x, int y) -> std::optional<Geometry> {
            for (const auto& g : visible_windows())
                if (std::abs(g.x - x) <= 1 && std::abs(g.y - y) <= 1 && g.height > 20) return g;
            return std::nullopt;
        };
        const int scale = static_cast<int>(info->scale_factor);
        // The spot is where logical (10, 20) of the window lands on screen: the window's origin
        // plus the offset times the scale. The scale is cut to an integer, so 1.5 counts as 1.
        const int spot_x = info->x + 10 * scale, spot_y = info->y + 20 * scale;

        // Escape closes it; nothing was picked.
        auto closed = std::async(std::launch::async, [&] { return popup_menu(window, menu, LogicalPosition{10, 20}); });
        // popup_menu blocks until its menu closes, so it runs on an async thread. This thread
        // waits for the menu to appear before sending Escape, since a key sent earlier would go
        // elsewhere.
        ASSERT_TRUE(eventually([&] { return menu_at(spot_x, spot_y).has_value(); }));
        sh("xdotool key Escape");
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        // A menu dismissed without a pick still returns ok.
        EXPECT_TRUE(closed.get().ok());

        // A click on the first item closes it, and the click arrives as a menu event.
        closed = std::async(std::launch::async, [&] { return popup_menu(window, menu, LogicalPosition{10, 20}); });
        std::optional<Geometry> shown;
        ASSERT_TRUE(eventually([&] { return (shown = menu_at(spot_x, spot_y)).has_value(); }));
        // The pointer goes 20 right of and 12 below the menu's corner, inside its first row, as
        // the expected "first" shows.
        sh("xdotool mousemove " + std::to_string(shown->x + 20) + " " + std::to_string(shown->y + 12) + " click 1");
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(closed.get().ok());
        EXPECT_EQ(inbox.take("menu"), "first");

        // Without a position it opens at the pointer.
        sh("xdotool mousemove 200 150");
        // With no position the menu opens at the pointer, placed beforehand at the absolute screen
        // point (200, 150).
        closed = std::async(std::launch::async, [&] { return popup_menu(window, menu, std::nullopt); });
        ASSERT_TRUE(eventually([&] { return menu_at(200, 150).has_value(); }));
        sh("xdotool key Escape");
        ASSERT_EQ(closed.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(closed.get().ok());
        // Still one: neither Escape added a menu event.
        EXPECT_EQ(inbox.count("menu"), 1u);
    });
}

// A window shows one popup at a time: a second one closes the first, which reports it
// closed, and one Escape then leaves no menu open.
TEST_F(GtkTest, ANewPopupClosesTheOneStillOpen) {
    page("/popups.html", "window.__OVELO_DESKTOP__.invoke('loaded');");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/popups.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        auto info = window_info(window);
        ASSERT_TRUE(info.ok());
        const int scale = static_cast<int>(info->scale_factor);
        // Counts menus at a logical point of the window, so that after the second popup the test
        // can check that nothing is left at the first spot.
        auto menus_at = [&](int x, int y) {
            std::size_t n = 0;
            for (const auto& g : visible_windows())
                if (std::abs(g.x - (info->x + x * scale)) <= 1 && std::abs(g.y - (info->y + y * scale)) <= 1 &&
                    g.height > 20)
                    ++n;
            return n;
        };
        auto first = std::async(std::launch::async, [&] {
            return popup_menu(window, Menu{{item("a", "First")}}, LogicalPosition{10, 20});
        });
        ASSERT_TRUE(eventually([&] { return menus_at(10, 20) == 1; }));
        auto second = std::async(std::launch::async, [&] {
            return popup_menu(window, Menu{{item("b", "Second")}}, LogicalPosition{60, 70});
        });
        // The first call returns, ok, with no key pressed: opening the second popup closed it.
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(first.get().ok());
        ASSERT_TRUE(eventually([&] { return menus_at(60, 70) == 1; }));
        EXPECT_EQ(menus_at(10, 20), 0u);
        sh("xdotool key Escape");
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(second.get().ok());
        // After one Escape neither spot shows a menu, so the first was not left hidden under the
        // second.
        EXPECT_TRUE(eventually([&] { return menus_at(10, 20) + menus_at(60, 70) == 0; }));
    });
}

TEST_F(GtkTest, PopupOnAHiddenWindowFails) {
    page("/hidden.html", "");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/hidden.html"), /*visible=*/false);
        // Called directly on the driver thread, with no async wrapper: on a hidden window the call
        // returns a failed status instead of showing a menu.
        Status shown = popup_menu(window, Menu{{item("a", "A")}}, std::nullopt);
        EXPECT_FALSE(shown.ok());
    });
}

TEST_F(GtkTest, MessageDialogTellsHowItWasClosed) {
    run([&](const AppHandle& app) {
        // Return closes the dialog as confirmed (true); Escape closes it as dismissed (false).
        for (auto [key, ok] : {std::pair{"Return", true}, std::pair{"Escape", false}}) {
            show_message_dialog(app, MessageDialog{"Title", "Something failed", MessageKind::Error},
                                [this](bool result) { inbox.put("closed", result); });
            std::optional<Json> closed;
            // Keys sent before the dialog is up go nowhere; keep pressing until it closes.
            ASSERT_TRUE(eventually([&] {
                // Each round sends the key and then waits up to 100 ms for the callback, so
                // presses go on until one lands on the dialog. Any extra presses must not report a
                // second closing.
                sh(std::string("xdotool key ") + key);
                return (closed = inbox.take("closed", 100ms)).has_value();
            }));
            EXPECT_EQ(*closed, ok) << key;
        }
        // Exactly two reports, one per dialog: the repeated keys closed nothing twice.
        EXPECT_EQ(inbox.count("closed"), 2u);
    });
}

// The unique names of this process's connections to the session bus.
std::vector<std::string> own_bus_names() {
    // Common prefix of the bus daemon's calls; the method name is appended.
    const std::string bus =
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.";
    std::vector<std::string> out;
    std::string names = sh(bus + "ListNames");
    // ListNames prints each name in single quotes, and unique names start with ':'. So every "':"
    // opens one, and the text from at + 1 up to the next quote is the name, such as :1.42.
    for (std::size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
        std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
        // The answer reads like "(uint32 1234,)". Searching for " <pid>," matches only this exact
        // id, so pid 12 does not match 123.
        if (sh(bus + "GetConnectionUnixProcessID " + name + " 2>/dev/null")
                .find(" " + std::to_string(getpid()) + ",") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

// The value inside a gdbus answer such as "(<'text'>,)".
std::string gdbus_text(const std::string& answer) {
    // Takes the text between the first and the last single quote, so "(<'Ovelo'>,)" gives Ovelo.
    // With no quote, or just one, the result is empty.
    auto open = answer.find("'"), close = answer.rfind("'");
    return open == std::string::npos || close <= open ? "" : answer.substr(open + 1, close - open - 1);
}

TEST_F(GtkTest, TrayMenuClicksReachTheMenuHandlers) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under dbus-run-session";
    std::string folder;
    run([&](const AppHandle& app) {
        TrayBuilder tray;
        // A 2×2 icon needs 2·2·4 = 16 RGBA bytes.
        tray.icon = Icon{2, 2, std::vector<std::uint8_t>(16, 0x80)};
        tray.tooltip = "Ovelo";
        tray.menu = Menu{{item("show", "Show"), item("quit", "Quit")}};
        tray.on_menu_event = [this](const AppHandle&, const std::string& id) { inbox.put("tray-menu", id); };
        ASSERT_TRUE(build_tray(app, std::move(tray)).ok());

        // The tray menu lives on one of our own connections to the session bus.
        const std::string item_path = "/org/ayatana/NotificationItem/com_test_ovelo_gtk";
        std::string call, layout;
        // The indicator may take time to register. Each pass tries every connection of this
        // process and stops at the one whose layout lists 'Quit', leaving `call` and `layout` set
        // to it.
        ASSERT_TRUE(eventually([&] {
            for (const std::string& name : own_bus_names()) {
                call = "gdbus call --session --timeout 2 --dest " + name + " --object-path " + item_path;
                // GetLayout from the root (0) to every depth (-1), with no property filter.
                layout = sh(call + "/Menu --method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '[]' 2>/dev/null");
                if (layout.find("'Quit'") != std::string::npos) return true;
            }
            return false;
        }));
        // An item's numeric id follows the "<(" that opens its entry. Searching back from 'Quit'
        // to the nearest "<(" and reading the digits after those two characters turns "<(2,
        // {'label': <'Quit'>" into 2.
        std::size_t entry = layout.rfind("<(", layout.find("'Quit'"));
        ASSERT_NE(entry, std::string::npos);
        std::string id = std::to_string(std::atoi(layout.c_str() + entry + 2));
        // Sends the "clicked" event a desktop tray would send for that item.
        sh(call + "/Menu --method com.canonical.dbusmenu.Event " + id + " clicked '<int32 0>' 0");
        EXPECT_EQ(inbox.take("tray-menu"), "quit");

        const std::string get = call + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ";
        // The icon is a file named <IconThemePath>/<IconName>.png.
        folder = gdbus_text(sh(get + "IconThemePath"));
        std::string icon = gdbus_text(sh(get + "IconName"));
        EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + icon + ".png")) << folder << " " << icon;
        EXPECT_EQ(gdbus_text(sh(get + "Title")), "Ovelo");
    });
    // The icon's private folder goes when the loop ends.
    EXPECT_FALSE(folder.empty());
    // The folder is checked only after run has returned.
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// Page tray ids that differ only in bytes an indicator id cannot hold get indicators of
// their own on the session bus.
TEST_F(GtkTest, PageTrayIdsThatDifferOnlyInPunctuationGetTheirOwnIndicators) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under dbus-run-session";
    // Makes three trays whose ids differ only in a space, a hyphen and an underscore, and reports
    // either every answer or the first error.
    page("/trays.html", R"(
        const call = (cmd, args) => window.__OVELO_DESKTOP__.invoke(cmd, args);
        (async () => {
            const made = [];
            for (const id of ['a b', 'a-b', 'a_b']) made.push(await call('plugin:tray|new', { options: { id } }));
            call('trays', { made });
        })().catch((e) => call('trays', { error: String(e) }));
    )");
    run([&](const AppHandle& app) {
        open(app, "main", url("/trays.html"));
        auto made = inbox.take("trays");
        ASSERT_TRUE(made);
        ASSERT_FALSE(made->contains("error")) << made->dump();
        ASSERT_EQ((*made)["made"].size(), 3u);

        // Our connections' indicator objects.
        std::set<std::string> paths;
        ASSERT_TRUE(eventually(
            [&] {
                // Cleared on each pass, so the count reflects only the latest introspection.
                paths.clear();
                for (const std::string& name : own_bus_names()) {
                    std::string nodes = sh("gdbus introspect --session --dest " + name +
                                           " --object-path /org/ayatana/NotificationItem 2>/dev/null");
                    for (std::size_t n = nodes.find("node "); n != std::string::npos; n = nodes.find("node ", n + 1)) {
                        // A node's name runs from after "node " to the next space, brace or
                        // newline. Only names containing "page" belong to page trays.
                        std::string node = nodes.substr(n + 5, nodes.find_first_of(" {\n", n + 5) - n - 5);
                        if (node.find("page") != std::string::npos) paths.insert(node);
                    }
                }
                return paths.size() >= 3;
            },
            10s))
            << paths.size() << " page indicators on the bus";
        // Exactly three: ids that mapped to the same object path would show fewer.
        EXPECT_EQ(paths.size(), 3u);
    });
}

// A page that runs the commands the test sends it (event "do") and reports each answer
// as "done"; menu items made with `handler: "clicks"` report their clicks as "clicked".
class PageTrayTest : public GtkTest {
protected:
    void SetUp() override {
        GtkTest::SetUp();
        // GTEST_SKIP in the base SetUp returns only from that function, so this one must stop on
        // its own.
        if (IsSkipped()) return;
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus; run under dbus-run-session";
        // The page reports 'ready' only once its listener is in place, so tests wait for 'ready'
        // before emitting 'do'; an event sent earlier would find no listener. Every 'clicks'
        // string anywhere in the arguments is swapped for the clicks callback.
        page("/tray.html", R"js(
            const D = window.__OVELO_DESKTOP__;
            const clicks = D.callback((id) => D.invoke('clicked', { id }));
            const withHandlers = (v) => v === 'clicks' ? clicks
                : Array.isArray(v) ? v.map(withHandlers)
                : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, withHandlers(x)]))
                : v;
            D.listen('do', async (e) => {
              const answer = await D.invoke(e.payload.cmd, withHandlers(e.payload.args))
                .then((ok) => ({ ok }), (error) => ({ error: String(error) }));
              D.invoke('done', answer);
            }).then(() => D.invoke('ready'));
        )js");
    }

    // Runs `cmd` in the page; gives its answer.
    Json invoke(const AppHandle& app, const std::string& cmd, const Json& args) {
        // One command at a time: each answer is taken as the oldest 'done'. On an error or no
        // answer the failure is recorded and a null Json is returned.
        EXPECT_TRUE(emit_event(app, "do", Json{{"cmd", cmd}, {"args", args}}).ok());
        auto done = inbox.take("done");
        EXPECT_TRUE(done && done->contains("ok")) << cmd << ": " << (done ? done->dump() : "no answer");
        return done && done->contains("ok") ? (*done)["ok"] : Json();
    }

    // An image resource of the page: `size`² pixels of one colour.
    Json image(const AppHandle& app, int size, std::uint8_t shade) {
        // size·size·4 bytes, all set to `shade`, so every channel including alpha takes it; size
        // 32 gives 4096 bytes.
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, shade);
        return invoke(app, "plugin:image|new", Json{{"rgba", rgba}, {"width", size}, {"height", size}});
    }

    // "gdbus call" at the page tray `id`'s indicator, once it is on the bus.
    std::string indicator(const std::string& id) {
        // The Id property must mention "page", which confirms the object is the page tray's
        // indicator.
        const std::string path = "/org/ayatana/NotificationItem/com_test_ovelo_gtk_page_" + id;
        std::string found;
        EXPECT_TRUE(eventually([&] {
            for (const std::string& name : own_bus_names()) {
                std::string call = "gdbus call --session --timeout 2 --dest " + name + " --object-path " + path;
                if (sh(call + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id 2>/dev/null")
                        .find("page") != std::string::npos) {
                    found = call;
                    return true;
                }
            }
            return false;
        }));
        return found;
    }

    // Reads the property once, without waiting for a change.
    static std::string property(const std::string& call, const std::string& name) {
        return gdbus_text(
            sh(call + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem " + name));
    }
};

TEST_F(PageTrayTest, TheTitleIsTheLabelBesideTheIcon) {
    run([&](const AppHandle& app) {
        open(app, "main", url("/tray.html"));
        ASSERT_TRUE(inbox.take("ready"));
        Json tray = invoke(app, "plugin:tray|new", Json{{"options", {{"id", "t"}, {"title", "Hello"}}}});
        const std::string call = indicator("t");
        ASSERT_FALSE(call.empty());
        // The title shows as both the label and its label guide.
        EXPECT_EQ(property(call, "XAyatanaLabel"), "Hello");
        EXPECT_EQ(property(call, "XAyatanaLabelGuide"), "Hello");
        invoke(app, "plugin:tray|set_title", Json{{"rid", tray[0]}, {"title", "Bye now"}});
        // The change reaches the bus after the answer, so it is polled for up to 5 s.
        EXPECT_TRUE(eventually([&] { return property(call, "XAyatanaLabel") == "Bye now"; }, 5s))
            << property(call, "XAyatanaLabel");
        // A null title clears the label.
        invoke(app, "plugin:tray|set_title", Json{{"rid", tray[0]}, {"title", nullptr}});
        EXPECT_TRUE(eventually([&] { return property(call, "XAyatanaLabel").empty(); }, 5s))
            << property(call, "XAyatanaLabel");
    });
}

// The icon file a tray shows stays the same file while the icon does, is replaced when
// the icon changes, and goes with the icon; with none, the tray shows none (not the
// window's icon).
TEST_F(PageTrayTest, AnIconIsWrittenOnceAndRemovedWithNull) {
    // A window icon exists, so a tray made without an icon could show it; the last check shows it
    // does not.
    context.default_window_icon = Icon{4, 4, std::vector<std::uint8_t>(64, 0x40)};
    run([&](const AppHandle& app) {
        open(app, "main", url("/tray.html"));
        ASSERT_TRUE(inbox.take("ready"));
        // red and same hold equal pixels in separate resources; other holds different pixels.
        Json red = image(app, 32, 0xc0), same = image(app, 32, 0xc0), other = image(app, 32, 0x30);
        Json tray = invoke(app, "plugin:tray|new", Json{{"options", {{"id", "i"}, {"icon", red}}}});
        const std::string call = indicator("i");
        ASSERT_FALSE(call.empty());
        const std::string folder = property(call, "IconThemePath");
        const std::string first = property(call, "IconName");
        // The icon file's inode, or 0 when the file is missing; an inode that stays equal is taken
        // as the same file.
        auto inode = [&](const std::string& name) {
            struct stat st {};
            return ::stat((folder + "/" + name + ".png").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
        };
        const ino_t first_inode = inode(first);
        ASSERT_NE(first_inode, ino_t(0)) << folder << " " << first;

        // Setters that leave the icon as it is, and the same pixels again.
        invoke(app, "plugin:tray|set_tooltip", Json{{"rid", tray[0]}, {"tooltip", "tip"}});
        invoke(app, "plugin:tray|set_visible", Json{{"rid", tray[0]}, {"visible", true}});
        // The same pixels from another resource keep both the icon's name and its file.
        invoke(app, "plugin:tray|set_icon", Json{{"rid", tray[0]}, {"icon", same}});
        EXPECT_EQ(property(call, "IconName"), first);
        EXPECT_EQ(inode(first), first_inode);

        // Different pixels give a new name and file, and the old file is removed.
        invoke(app, "plugin:tray|set_icon", Json{{"rid", tray[0]}, {"icon", other}});
        const std::string second = property(call, "IconName");
        EXPECT_NE(second, first);
        EXPECT_NE(inode(second), ino_t(0));
        EXPECT_EQ(inode(first), ino_t(0)) << "the replaced icon's file stays";

        invoke(app, "plugin:tray|set_icon", Json{{"rid", tray[0]}, {"icon", nullptr}});
        EXPECT_EQ(property(call, "IconName"), "");
        EXPECT_EQ(inode(second), ino_t(0)) << "the removed icon's file stays";
        // After the null icon the folder holds no files.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 0);

        // A tray made without an icon has none either.
        invoke(app, "plugin:tray|new", Json{{"options", {{"id", "n"}}}});
        const std::string bare = indicator("n");
        ASSERT_FALSE(bare.empty());
        // Empty although a window icon exists.
        EXPECT_EQ(property(bare, "IconName"), "");
    });
}

// dbusmenu delivers a click to an item whatever its state; a disabled item, or one in a
// disabled submenu, does nothing, and a disabled check item keeps its state.
TEST_F(PageTrayTest, ADisabledItemIgnoresAClickOverDBus) {
    run([&](const AppHandle& app) {
        open(app, "main", url("/tray.html"));
        ASSERT_TRUE(inbox.take("ready"));
        // A disabled item, a disabled check item, an enabled item inside a disabled submenu, and
        // one enabled item: only "on" may report a click.
        Json items = Json::array(
            {{{"id", "off"}, {"text", "Off"}, {"enabled", false}, {"handler", "clicks"}},
             {{"id", "box"}, {"text", "Box"}, {"checked", false}, {"enabled", false}, {"handler", "clicks"}},
             {{"id", "sub"},
              {"text", "Sub"},
              {"enabled", false},
              {"items", {{{"id", "inner"}, {"text", "Inner"}, {"handler", "clicks"}}}}},
             {{"id", "on"}, {"text", "On"}, {"handler", "clicks"}}});
        Json menu = invoke(app, "plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", items}}}});
        // A tray menu is given as [rid, "Menu"].
        invoke(app, "plugin:tray|new", Json{{"options", {{"id", "d"}, {"menu", Json::array({menu[0], "Menu"})}}}});
        const std::string call = indicator("d") + "/Menu --method com.canonical.dbusmenu.";
        std::string layout;
        // Waits until the layout shows both the submenu's inner item and the last item, so every
        // id can be read.
        ASSERT_TRUE(eventually([&] {
            layout = sh(call + "GetLayout 0 'int32 -1' '[]' 2>/dev/null");
            return layout.find("'Inner'") != std::string::npos && layout.find("'On'") != std::string::npos;
        }));
        // A label that is missing gives "0", the root's id, so a click on it reports nothing.
        auto item_id = [&](const std::string& label) {
            std::size_t entry = layout.rfind("<(", layout.find("'" + label + "'"));
            return entry == std::string::npos ? std::string("0")
                                              : std::to_string(std::atoi(layout.c_str() + entry + 2));
        };
        // The clicks go in order with "on" last, so taking its report and then counting one shows
        // that the three before it gave none.
        for (const char* label : {"Off", "Box", "Inner", "On"})
            sh(call + "Event " + item_id(label) + " clicked '<int32 0>' 0");
        EXPECT_EQ(inbox.take("clicked"), (Json{{"id", "on"}}));
        EXPECT_EQ(inbox.count("clicked"), 1u);
        // toggle-state 0 means unchecked; the disabled check item did not toggle.
        EXPECT_EQ(sh(call + "GetProperty " + item_id("Box") + " toggle-state"), "(<0>,)\n");
    });
}

// A setter changes the item over D-Bus too, and the changed item still hears its clicks.
TEST_F(PageTrayTest, ATrayMenuItemChangesInPlace) {
    run([&](const AppHandle& app) {
        open(app, "main", url("/tray.html"));
        ASSERT_TRUE(inbox.take("ready"));
        Json items = Json::array({{{"id", "first"}, {"text", "Before"}, {"handler", "clicks"}},
                                  {{"id", "second"}, {"text", "Second"}, {"handler", "clicks"}}});
        Json menu = invoke(app, "plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", items}}}});
        invoke(app, "plugin:tray|new", Json{{"options", {{"id", "c"}, {"menu", Json::array({menu[0], "Menu"})}}}});
        const std::string call = indicator("c") + "/Menu --method com.canonical.dbusmenu.";
        std::string layout;
        ASSERT_TRUE(eventually([&] {
            layout = sh(call + "GetLayout 0 'int32 -1' '[]' 2>/dev/null");
            return layout.find("'Before'") != std::string::npos;
        }));
        // The other items stay the ones shown: the menu was not made again.
        auto item_id = [&](const std::string& label) {
            std::size_t entry = layout.rfind("<(", layout.find("'" + label + "'"));
            return entry == std::string::npos ? -1 : std::atoi(layout.c_str() + entry + 2);
        };
        // Read before the change so it can be compared with the id after it.
        const int second_id = item_id("Second");
        // Looks up the item by its id in the menu; the answer's first element is the item's own
        // rid.
        Json first = invoke(app, "plugin:menu|get", Json{{"rid", menu[0]}, {"kind", "Menu"}, {"id", "first"}});
        invoke(app, "plugin:menu|set_text", Json{{"rid", first[0]}, {"kind", "MenuItem"}, {"text", "After"}});
        ASSERT_TRUE(eventually([&] {
            layout = sh(call + "GetLayout 0 'int32 -1' '[]' 2>/dev/null");
            return layout.find("'After'") != std::string::npos;
        })) << layout;
        EXPECT_EQ(std::string::npos, layout.find("'Before'"));
        // "After" still comes before "Second": the item kept its place.
        EXPECT_LT(layout.find("'After'"), layout.find("'Second'"));
        EXPECT_EQ(second_id, item_id("Second"));
        // A click on the changed item reaches the handler it was made with, reporting "first".
        sh(call + "Event " + std::to_string(item_id("After")) + " clicked '<int32 0>' 0");
        EXPECT_EQ(inbox.take("clicked"), (Json{{"id", "first"}}));
    });
}

// The menu bar of a page, as the UI thread sees it.
struct ShownBar {
    GtkWidget* bar = nullptr;
    GtkWidget* first = nullptr;  // the first item of the first submenu
    std::string first_label;
    bool first_sensitive = false;
};

// Depth-first through the widget tree; the first menu bar found wins.
GtkWidget* find_menu_bar(GtkWidget* widget) {
    if (GTK_IS_MENU_BAR(widget)) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next) found = find_menu_bar(GTK_WIDGET(c->data));
    g_list_free(children);
    return found;
}

// GTK widgets may only be touched on the UI thread, so the lookup is posted there and the driver
// waits on the promise until it is filled.
ShownBar shown_bar(const AppHandle& app) {
    std::promise<ShownBar> done;
    EXPECT_TRUE(run_on_ui_thread(app, [&] {
                    ShownBar out;
                    GList* windows = gtk_window_list_toplevels();
                    for (GList* w = windows; w && !out.bar; w = w->next) out.bar = find_menu_bar(GTK_WIDGET(w->data));
                    g_list_free(windows);
                    if (out.bar) {
                        GList* top = gtk_container_get_children(GTK_CONTAINER(out.bar));
                        // The first top-level entry's submenu, then that submenu's first child.
                        GtkWidget* submenu = top ? gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data)) : nullptr;
                        GList* items = submenu ? gtk_container_get_children(GTK_CONTAINER(submenu)) : nullptr;
                        if (items) {
                            out.first = GTK_WIDGET(items->data);
                            out.first_label = gtk_menu_item_get_label(GTK_MENU_ITEM(out.first));
                            out.first_sensitive = gtk_widget_get_sensitive(out.first);
                        }
                        g_list_free(items);
                        g_list_free(top);
                    }
                    done.set_value(out);
                }).ok());
    return done.get_future().get();
}

// A setter changes its item in the menu bar and leaves the bar itself alone; a popup of a
// page opens where the page says in the window, below the menu bar as well, and its
// click reaches the item.
TEST_F(PageTrayTest, APageMenuBarChangesInPlaceAndPopupsTakeWindowPlaces) {
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/tray.html"));
        ASSERT_TRUE(inbox.take("ready"));
        Json items = Json::array({{{"text", "File"},
                                   {"items",
                                    {{{"id", "alpha"}, {"text", "Alpha"}, {"handler", "clicks"}},
                                     {{"id", "beta"}, {"text", "Beta"}, {"handler", "clicks"}}}}}});
        Json bar = invoke(app, "plugin:menu|new", Json{{"kind", "Menu"}, {"options", {{"items", items}}}});
        invoke(app, "plugin:menu|set_as_window_menu", Json{{"rid", bar[0]}});
        ShownBar before = shown_bar(app);
        ASSERT_TRUE(before.bar);
        EXPECT_EQ("Alpha", before.first_label);
        // The flag is shared with the destroy handler. The handler's heap copy of the shared_ptr
        // belongs to the signal connection and is deleted by the destroy-notify, so the flag stays
        // valid whichever side outlives the other.
        auto bar_gone = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(
            run_on_ui_thread(app, [&] {
                // Signals must be connected on the UI thread.
                g_signal_connect_data(
                    before.bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer gone) {
                        **static_cast<std::shared_ptr<std::atomic<bool>>*>(gone) = true;
                    }),
                    new std::shared_ptr<std::atomic<bool>>(bar_gone),
                    +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); },
                    GConnectFlags(0));
            }).ok());
        Json alpha = invoke(app, "plugin:menu|get", Json{{"rid", bar[0]}, {"kind", "Menu"}, {"id", "alpha"}});
        invoke(app, "plugin:menu|set_text", Json{{"rid", alpha[0]}, {"kind", "MenuItem"}, {"text", "Alpha 2"}});
        invoke(app, "plugin:menu|set_enabled", Json{{"rid", alpha[0]}, {"kind", "MenuItem"}, {"enabled", false}});
        ShownBar after = shown_bar(app);
        // The bar was not destroyed: the setters changed the item and did not build a new bar.
        EXPECT_FALSE(*bar_gone);
        EXPECT_EQ("Alpha 2", after.first_label);
        EXPECT_FALSE(after.first_sensitive);

        // The popup at (10, 40) of the window: below the bar it opens there all the same.
        auto info = window_info(window);
        ASSERT_TRUE(info.ok());
        const int scale = static_cast<int>(info->scale_factor);
        // (10, 40) is counted from the window's own origin, so the popup opens there even though
        // the menu bar takes space at the top.
        const int spot_x = info->x + 10 * scale, spot_y = info->y + 40 * scale;
        Json popup =
            invoke(app, "plugin:menu|new",
                   Json{{"kind", "Menu"},
                        {"options", {{"items", {{{"id", "pick"}, {"text", "Pick"}, {"handler", "clicks"}}}}}}});
        // Emitted directly instead of through invoke, which would wait for 'done' before the menu
        // could be clicked; the answer is taken after the click.
        ASSERT_TRUE(
            emit_event(
                app, "do",
                Json{{"cmd", "plugin:menu|popup"},
                     {"args", {{"rid", popup[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 40}}}}}}}})
                .ok());
        std::optional<Geometry> shown;
        EXPECT_TRUE(eventually([&] {
            for (const auto& g : visible_windows())
                if (std::abs(g.x - spot_x) <= 1 && std::abs(g.y - spot_y) <= 1 && g.height > 20) shown = g;
            return shown.has_value();
        })) << "no popup at "
            << spot_x << "," << spot_y;
        // With no menu found, Escape still closes any popup, so the page's 'done' can arrive.
        if (shown)
            sh("xdotool mousemove " + std::to_string(shown->x + 20) + " " + std::to_string(shown->y + 12) + " click 1");
        else
            sh("xdotool key Escape");
        auto done = inbox.take("done");
        ASSERT_TRUE(done);
        EXPECT_TRUE(done->contains("ok")) << done->dump();
        if (shown) {
            EXPECT_EQ(inbox.take("clicked"), (Json{{"id", "pick"}}));
        }
    });
}

TEST_F(GtkTest, WindowOperationsShowInTheWindowInfo) {
    page("/w.html", "");
    // Destroyed windows are reported by label.
    builder.on_window_event([this](Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::Destroyed) inbox.put("destroyed", w.label());
    });
    run([&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        options.url = url("/w.html");
        options.title = "One";
        options.inner_size = {400, 300};
        options.min_inner_size = LogicalSize{200, 100};
        options.visible = false;
        options.decorations = false;
        auto built = build_webview_window(app, std::move(options));
        ASSERT_TRUE(built.ok());
        Window window = *built;

        auto info = window_info(window).value();
        const int scale = static_cast<int>(info.scale_factor);
        EXPECT_FALSE(info.visible);
        // Sizes are in device pixels: logical 400×300 times the scale.
        EXPECT_EQ(info.width, 400 * scale);
        EXPECT_EQ(info.height, 300 * scale);
        EXPECT_FALSE(info.decorated);
        EXPECT_TRUE(info.resizable);
        EXPECT_EQ(info.title, "One");

        ASSERT_TRUE(show_window(window).ok());
        EXPECT_TRUE(is_window_visible(window).value());
        ASSERT_TRUE(set_window_title(window, "Two").ok());
        EXPECT_EQ(window_info(window).value().title, "Two");
        ASSERT_TRUE(set_window_theme(window, Theme::Dark).ok());
        EXPECT_EQ(window_info(window).value().theme, Theme::Dark);
        ASSERT_TRUE(set_window_theme(window, std::nullopt).ok());
        // Clearing the theme makes the window report Light under this display.
        EXPECT_EQ(window_info(window).value().theme, Theme::Light);

        WindowPlacement placement;
        // Placement is in device pixels, hence the scaling.
        placement.position = std::pair{30 * scale, 40 * scale};
        placement.size = std::pair{500 * scale, 350 * scale};
        ASSERT_TRUE(set_window_placement(window, placement).ok());
        // The window manager applies the placement later, so it is polled.
        EXPECT_TRUE(eventually([&] {
            auto now = window_info(window).value();
            return now.x == 30 * scale && now.y == 40 * scale && now.width == 500 * scale && now.height == 350 * scale;
        }));

        ASSERT_TRUE(hide_window(window).ok());
        EXPECT_FALSE(is_window_visible(window).value());
        ASSERT_TRUE(destroy_window(window).ok());
        EXPECT_EQ(inbox.take("destroyed"), "main");
        EXPECT_FALSE(find_webview_window(app, "main").has_value());
        // The handle outlives its window; asking for its info now fails.
        EXPECT_FALSE(window_info(window).ok());
    });
}

TEST_F(GtkTest, DraggingMovesTheWindowWithThePointer) {
    page("/drag.html", "window.__OVELO_DESKTOP__.invoke('loaded');");
    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/drag.html"));
        ASSERT_TRUE(inbox.take("loaded"));
        // The window manager's answer to the opening placement may still be on its way:
        // start from a position that has held for a moment.
        auto before = window_info(window).value();
        // Each pass sleeps 200 ms and compares with the reading before, so the position counts as
        // held once two readings in a row are equal.
        ASSERT_TRUE(eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto now = window_info(window).value();
            const bool held = now.x == before.x && now.y == before.y;
            before = now;
            return held;
        }));
        // As a page-drawn title bar does: the button goes down on the page, the page asks to drag.
        // The pointer comes in over the page first, and rests there a moment before the
        // button goes down, as a hand would; a press in the same instant as the pointer's
        // entry finds no drag to start.
        sh("xdotool mousemove " + std::to_string(before.x + 100) + " " + std::to_string(before.y + 100) +
           " sleep 0.3 mousedown 1");
        // Asked while the button is down on the page, as a page-drawn title bar would ask.
        ASSERT_TRUE(start_dragging_window(window).ok());
        // The drag is posted to the UI thread; a query is answered after it, so the drag has
        // taken the pointer where the button went down before the pointer moves on.
        ASSERT_TRUE(window_info(window).ok());
        sh("xdotool mousemove " + std::to_string(before.x + 150) + " " + std::to_string(before.y + 130) +
           " sleep 0.2 mouseup 1");
        EXPECT_TRUE(eventually([&] {
            auto now = window_info(window).value();
            // The window moves by the pointer's shift: from +100,+100 to +150,+130 relative to the
            // window's earlier corner moves it by 50 right and 30 down.
            return now.x == before.x + 50 && now.y == before.y + 30;
        })) << "before "
            << before.x << "," << before.y << " now " << window_info(window).value().x << ","
            << window_info(window).value().y;
    });
}

}  // namespace
}  // namespace gtk_test
