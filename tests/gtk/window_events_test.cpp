// What a page hears of its real window, and the labels of the predefined items it puts in
// a menu bar.
#include <gtk/gtk.h>

#include <algorithm>
#include <future>
#include <map>
#include <ostream>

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

// The handler vetoes close requests only for the window labelled "main", so a close request later
// reaches the page as a notice and the window stays; "other" has no veto. Both pages are
// registered before run starts the app, so either URL can be opened inside it.
TEST_F(GtkTest, ThePageHearsItsWindowResizedMovedFocusedThemedAndAskedToClose) {
    page("/events.html", kListeningPage);
    page("/other.html", "");
    builder.on_window_event([](Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested && w.label() == "main") e.prevent_close();
    });
    // Waits until the page has heard every one of `wanted` (in any order, among others).
    auto hears = [&](std::vector<Json> wanted) -> ::testing::AssertionResult {
        // Reports that match nothing wanted are consumed and kept here only for the failure
        // message, so extra events such as moves, scale changes or a second resize never block the
        // wait.
        std::string others;
        while (!wanted.empty()) {
            // Each take waits up to ten seconds for one report, and one timeout ends the whole
            // wait, so the bound applies per report and not to the total.
            auto report = inbox.take("heard", 10s);
            if (!report) {
                std::string missing;
                for (const auto& w : wanted) missing += w.dump() + " ";
                return ::testing::AssertionFailure() << "not heard: " << missing << "; heard: " << others;
            }
            // Matching is whole-JSON equality on event name and payload; erase removes one equal
            // entry, so a duplicated wanted entry needs two reports.
            auto found = std::find(wanted.begin(), wanted.end(), *report);
            if (found == wanted.end())
                others += report->dump() + " ";
            else
                wanted.erase(found);
        }
        return ::testing::AssertionSuccess();
    };
    // Builds the shape the listening page reports, {"event": name, "payload": payload}; passing
    // nullptr gives a JSON null for events that carry no data.
    auto event = [](const char* name, Json payload) { return Json{{"event", name}, {"payload", std::move(payload)}}; };

    run([&](const AppHandle& app) {
        Window window = open(app, "main", url("/events.html"));
        ASSERT_TRUE(inbox.take("listening"));
        // Placement is given in physical pixels, the logical values times the truncated scale
        // factor: at scale 2, position (60,70) becomes (120,140) and size (520,380) becomes
        // (1040,760), and the resize and move payloads are expected in those same numbers.
        const int scale = static_cast<int>(window_info(window).value().scale_factor);

        WindowPlacement placement;
        placement.position = std::pair{60 * scale, 70 * scale};
        placement.size = std::pair{520 * scale, 380 * scale};
        ASSERT_TRUE(set_window_placement(window, placement).ok());
        EXPECT_TRUE(hears({event("tauri://resize", {{"width", 520 * scale}, {"height", 380 * scale}}),
                           event("tauri://move", {{"x", 60 * scale}, {"y", 70 * scale}})}));

        // Another window takes the focus, then this one gets it back.
        Window other = open(app, "other", url("/other.html"));
        // Focusing the second window takes focus from the first, which its page hears as blur;
        // focusing the first again gives the focus report.
        ASSERT_TRUE(focus_window(other).ok());
        EXPECT_TRUE(hears({event("tauri://blur", nullptr)}));
        ASSERT_TRUE(focus_window(window).ok());
        EXPECT_TRUE(hears({event("tauri://focus", nullptr)}));

        // Each change is expected as its own theme-changed report whose payload is the lowercase
        // theme name, dark and then light.
        ASSERT_TRUE(set_window_theme(window, Theme::Dark).ok());
        EXPECT_TRUE(hears({event("tauri://theme-changed", "dark")}));
        ASSERT_TRUE(set_window_theme(window, Theme::Light).ok());
        EXPECT_TRUE(hears({event("tauri://theme-changed", "light")}));

        // The notice changes nothing: the window's handler keeps it open.
        ASSERT_TRUE(request_close_window(window).ok());
        EXPECT_TRUE(hears({event("tauri://close-requested", nullptr)}));
        // The window is still found by label after the close request because the handler installed
        // above prevented the close.
        EXPECT_TRUE(find_webview_window(app, "main").has_value());
    });
}

// The labels of the items of the submenus of every menu bar: as set (an underscore marks
// the access key) and as shown.
struct Label {
    // set is the item's label text including underscore marks, shown is the text of its child
    // GtkLabel with the marks removed, and underline says whether the item treats underscores as
    // access-key marks.
    std::string set, shown;
    bool underline = false;
    // Defaulted equality lets EXPECT_EQ compare whole vectors of labels.
    bool operator==(const Label&) const = default;
};
// gtest finds this overload by argument-dependent lookup and uses it to print Labels when a
// comparison fails.
void PrintTo(const Label& l, std::ostream* os) {
    *os << l.set << " / " << l.shown << (l.underline ? " (underline)" : "");
}
using MenuBarLabels = std::map<std::string, std::vector<Label>>;

// Walks the widget tree depth first; at a menu bar it records each top-level item that has a
// submenu, keyed by that item's label, and does not descend further.
void collect_bars(GtkWidget* widget, MenuBarLabels& out) {
    if (GTK_IS_MENU_BAR(widget)) {
        GList* tops = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* t = tops; t; t = t->next) {
            GtkMenuItem* top = GTK_MENU_ITEM(t->data);
            GtkWidget* submenu = gtk_menu_item_get_submenu(top);
            // Top-level items without a submenu get no entry in the map.
            if (!submenu) continue;
            auto& labels = out[gtk_menu_item_get_label(top)];
            GList* items = gtk_container_get_children(GTK_CONTAINER(submenu));
            for (GList* i = items; i; i = i->next) {
                // Separators have no label and are left out, so expected lists hold only real
                // items.
                if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
                GtkMenuItem* item = GTK_MENU_ITEM(i->data);
                GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
                // When the item's child is not a GtkLabel, shown is recorded as an empty string.
                labels.push_back(Label{gtk_menu_item_get_label(item),
                                       GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "",
                                       gtk_menu_item_get_use_underline(item) != FALSE});
            }
            // gtk_container_get_children returns a newly allocated list that the caller frees; the
            // widgets in it are not owned by the list.
            g_list_free(items);
        }
        g_list_free(tops);
        return;
    }
    // gtk_container_forall also visits internal children, so a menu bar packed inside a window's
    // internal containers is still reached; the captureless lambda converts to a plain callback
    // and gets the map through the data pointer.
    if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* w, gpointer data) { collect_bars(w, *static_cast<MenuBarLabels*>(data)); }, &out);
}

// The page builds the default menu, takes the second top-level entry, reads the label of the first
// item of its submenu, installs the menu on the window and only then reports that label, so the
// test checks both the plugin's stored text and the labels GTK shows.
TEST_F(GtkTest, TheUsualMenuBarShowsItsEditItemsLabelled) {
    page("/menu.html", R"js(
        const D = window.__OVELO_DESKTOP__;
        (async () => {
          const [rid] = await D.invoke('plugin:menu|create_default');
          const edit = (await D.invoke('plugin:menu|items', { rid, kind: 'Menu' }))[1];
          const [undo] = await D.invoke('plugin:menu|items', { rid: edit[0], kind: 'Submenu' });
          const text = await D.invoke('plugin:menu|text', { rid: undo[0], kind: 'Predefined' });
          await D.invoke('plugin:menu|set_as_window_menu', { rid });
          await D.invoke('menu-set', { text });
        })();
    )js");
    run([&](const AppHandle& app) {
        open(app, "main", url("/menu.html"));
        // The report is sent after set_as_window_menu resolved, so the menu bar exists before the
        // widgets are read.
        auto set = inbox.take("menu-set");
        ASSERT_TRUE(set);
        EXPECT_EQ((Json{{"text", "_Undo"}}), *set);
        // GTK widgets are touched only on the UI thread; the closure runs there and hands its
        // result back through a promise held by shared_ptr, so the promise lives until both
        // threads are done with it.
        auto read = std::make_shared<std::promise<MenuBarLabels>>();
        ASSERT_TRUE(run_on_ui_thread(app, [read] {
                        MenuBarLabels labels;
                        GList* windows = gtk_window_list_toplevels();
                        for (GList* w = windows; w; w = w->next) collect_bars(GTK_WIDGET(w->data), labels);
                        g_list_free(windows);
                        read->set_value(std::move(labels));
                    }).ok());
        // get blocks the test thread until the UI-thread closure has set the value.
        auto labels = read->get_future().get();
        EXPECT_EQ((std::vector<Label>{{"_Undo", "Undo", true},
                                      {"_Redo", "Redo", true},
                                      {"Cu_t", "Cut", true},
                                      {"_Copy", "Copy", true},
                                      {"_Paste", "Paste", true},
                                      {"Select _All", "Select All", true}}),
                  labels["Edit"]);
        // operator[] creates a missing entry as an empty vector, so an absent menu fails this
        // comparison instead of throwing.
        EXPECT_EQ((std::vector<Label>{{"Toggle _Full Screen", "Toggle Full Screen", true}}), labels["View"]);
    });
}

}  // namespace
}  // namespace gtk_test
