// The facilities inside a running application on the headless backend, called the way
// the web UI calls them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/ipc.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "platform/window.h"
#include "plugins/support.h"
#include "support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using plugins_test::TempDir;

namespace {

// The identifier names the autostart entry, the window-state folder and the notification's
// desktop-entry hint in the tests below. The product name becomes the entry's Name and the
// notification's app name.
ShellContext test_context() {
    ShellContext ctx;
    ctx.product_name = "Ovelo Test";
    ctx.version = "0.8.9";
    ctx.identifier = "com.tovrin.plugins-test";
    return ctx;
}

// Points the XDG folders at a fresh temporary folder for one test.
class XdgHome {
public:
    // Each variable points at its own subfolder, named after the variable, inside one temporary
    // root, overwriting any value already set. The root goes away with the object.
    XdgHome() {
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            auto dir = root_.path() / v;
            std::filesystem::create_directories(dir);
            setenv(v, dir.c_str(), 1);
        }
    }
    // The folder the autostart entry and the window-state folder are written under.
    std::filesystem::path config() const { return root_.path() / "XDG_CONFIG_HOME"; }

private:
    TempDir root_;
};

// An application with these plugins and one window "main", running on the headless backend.
TestApp start_app(std::vector<Plugin> plugins, WindowOptions main = {}) {
    AppBuilder b;
    for (auto& p : plugins) b.plugin(std::move(p));
    // The label and URL are always overwritten, so call() can always send IPC from "main".
    main.label = "main";
    main.url = "http://127.0.0.1:9/";
    b.setup([main](const AppHandle& app) -> Status {
        auto w = build_webview_window(app, main);
        // A build failure becomes the setup's error, so TestApp::start fails and start_app throws
        // with that text.
        if (!w) return std::move(w).take_error();
        return ok_status();
    });
    auto app = TestApp::start(std::move(b), test_context());
    if (!app) throw std::runtime_error(app.error());
    return std::move(*app);
}

// Sends the command as IPC from window "main" and waits at most five seconds. A timeout becomes a
// failed answer reading "no answer" instead of a hang.
IpcAnswer call(TestApp& app, const std::string& command, Json args = Json::object()) {
    auto f = app.backend().inject_ipc("main", command, std::move(args));
    if (f.wait_for(5s) != std::future_status::ready) return {false, "no answer"};
    return f.get();
}

}  // namespace

// The entry file is named after the identifier and lives under autostart in the config folder. Its
// Exec line is the running executable followed by the plugin's arguments. enable answers null, and
// disabling an absent entry still succeeds.
TEST(AutostartPlugin, EnableWritesTheEntryAndDisableRemovesIt) {
    XdgHome xdg;
    auto app = start_app({autostart_plugin({"--autostart"})});
    auto entry = xdg.config() / "autostart" / "com.tovrin.plugins-test.desktop";

    EXPECT_EQ(call(app, "plugin:autostart|is_enabled").value, false);
    auto on = call(app, "plugin:autostart|enable");
    ASSERT_TRUE(on.ok) << on.value;
    EXPECT_EQ(on.value, nullptr);
    std::string text = test_support::read_file(entry);
    EXPECT_NE(text.find("\nName=Ovelo Test\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=" + os::current_exe().string() + " --autostart\n"), std::string::npos) << text;
    EXPECT_EQ(call(app, "plugin:autostart|is_enabled").value, true);

    EXPECT_TRUE(call(app, "plugin:autostart|disable").ok);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_EQ(call(app, "plugin:autostart|is_enabled").value, false);
    EXPECT_TRUE(call(app, "plugin:autostart|disable").ok) << "disabling twice is fine";
}

// Three runs share one config folder, so each run restores what the run before it saved. The first
// saves on a close request, the second saves on exit while maximized, and the third comes back
// maximized.
TEST(WindowStatePlugin, SavesOnCloseAndExitAndRestoresOnTheNextStart) {
    XdgHome xdg;
    const auto file = xdg.config() / "com.tovrin.plugins-test" / ".window-state.json";
    const std::uint32_t flags = window_state_flags::SIZE | window_state_flags::POSITION | window_state_flags::MAXIMIZED;
    {
        auto app = start_app({window_state_plugin(flags)});
        auto w = app.backend().window("main");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->width, 800) << "nothing saved yet: the builder's size applies";
        ASSERT_TRUE(app.run_sync([&] {
            // The window is shown first, because a window that is never shown is not saved (see
            // NeverShownWindowIsNotSaved).
            auto main = *find_webview_window(app.handle(), "main");
            (void)show_window(main);
            (void)set_window_placement(main, {std::pair{120, 45}, std::pair{1000, 700}, std::nullopt});
        }));
        // The close request is what writes the file that is read next.
        ASSERT_TRUE(app.backend().inject_close_requested("main"));
        Json saved = Json::parse(test_support::read_file(file));
        EXPECT_EQ(saved["main"]["width"], 1000);
        EXPECT_EQ(saved["main"]["x"], 120);
        EXPECT_EQ(saved["main"]["maximized"], false);
    }
    {
        auto app = start_app({window_state_plugin(flags)});
        auto w = app.backend().window("main");
        ASSERT_TRUE(w);
        EXPECT_EQ(std::tie(w->width, w->height, w->x, w->y), std::make_tuple(1000, 700, 120, 45));
        EXPECT_FALSE(w->maximized);
        // Maximized at exit: the flag is kept, with the size it had before.
        ASSERT_TRUE(app.run_sync([&] {
            auto main = *find_webview_window(app.handle(), "main");
            (void)show_window(main);
            (void)set_window_placement(main, {std::pair{0, 0}, std::pair{1920, 1080}, true});
        }));
        // exit_app also saves. wait_exit returns the exit code once the app has finished.
        exit_app(app.handle(), 0);
        ASSERT_EQ(app.wait_exit(5s), 0);
        Json saved = Json::parse(test_support::read_file(file));
        EXPECT_EQ(saved["main"]["maximized"], true);
        // Width 1000 and y 45 are the placement from before maximizing, not the 1920x1080 at 0,0
        // set in this run.
        EXPECT_EQ(saved["main"]["width"], 1000);
        EXPECT_EQ(saved["main"]["y"], 45);
    }
    {
        auto app = start_app({window_state_plugin(flags)});
        auto w = app.backend().window("main");
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->maximized);
        EXPECT_EQ(std::tie(w->width, w->x), std::make_tuple(1000, 120));
    }
}

// The saved 2400x1300 is wider and taller than the screen, so restoring shrinks it to 1920x1040
// and places it at 0,0.
TEST(WindowStatePlugin, SavedPlacementComesBackOnTheMonitorsThereAreNow) {
    XdgHome xdg;
    const auto dir = xdg.config() / "com.tovrin.plugins-test";
    std::filesystem::create_directories(dir);
    // Saved on a wider desktop, partly left of today's only screen (1920x1080, panel 40).
    std::ofstream(dir / ".window-state.json")
        << R"({"main":{"width":2400,"height":1300,"x":-160,"y":30,"maximized":false}})";
    auto app = start_app({window_state_plugin(7)});
    auto w = app.backend().window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(std::tie(w->x, w->y, w->width, w->height), std::make_tuple(0, 0, 1920, 1040));

    // The screens change; restoring again puts it on the one that is left.
    MonitorInfo laptop;
    laptop.x = 1920, laptop.width = 1280, laptop.height = 800;
    laptop.work_x = 1920, laptop.work_y = 32, laptop.work_width = 1280, laptop.work_height = 768;
    // set_monitors replaces the whole monitor list with the laptop, whose work area starts at
    // 1920,32 and is 1280x768. restore_state, called the way the web UI calls it, fits the window
    // to exactly that area.
    app.backend().set_monitors({laptop});
    auto a = call(app, "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 7}});
    ASSERT_TRUE(a.ok) << a.value;
    w = app.backend().window("main");
    EXPECT_EQ(std::tie(w->x, w->y, w->width, w->height), std::make_tuple(1920, 32, 1280, 768));
}

// No state file exists, so the 2560x1440 asked for is fitted like a new window, to 1920x1040 at
// 0,0.
TEST(WindowStatePlugin, NewWindowWithoutSavedStateFitsTheScreen) {
    XdgHome xdg;
    WindowOptions big;
    big.inner_size = {2560, 1440};
    big.min_inner_size = LogicalSize{900, 600};
    auto app = start_app({window_state_plugin(7)}, big);
    auto w = app.backend().window("main");
    ASSERT_TRUE(w);
    EXPECT_EQ(std::tie(w->x, w->y, w->width, w->height), std::make_tuple(0, 0, 1920, 1040));
}

// The placement is changed, but the window is never shown before the app exits.
TEST(WindowStatePlugin, NeverShownWindowIsNotSaved) {
    XdgHome xdg;
    const auto file = xdg.config() / "com.tovrin.plugins-test" / ".window-state.json";
    WindowOptions hidden;
    hidden.visible = false;
    auto app = start_app({window_state_plugin(7)}, hidden);
    ASSERT_TRUE(app.run_sync([&] {
        auto main = *find_webview_window(app.handle(), "main");
        (void)set_window_placement(main, {std::pair{5, 5}, std::pair{300, 200}, std::nullopt});
    }));
    exit_app(app.handle(), 0);
    ASSERT_EQ(app.wait_exit(5s), 0);
    // Never shown, never measured: nothing is kept for it.
    Json saved = std::filesystem::exists(file) ? Json::parse(test_support::read_file(file)) : Json::object();
    EXPECT_FALSE(saved.contains("main")) << saved;
}

// The permission commands answer fixed granted values. Unsupported commands fail with the full
// command name in the error, and a numeric title is rejected.
TEST(NotificationPlugin, PermissionsAreGrantedAndUnsupportedCommandsSaySo) {
    XdgHome xdg;
    auto app = start_app({notification_plugin()});
    EXPECT_EQ(call(app, "plugin:notification|is_permission_granted").value, true);
    EXPECT_EQ(call(app, "plugin:notification|request_permission").value, "granted");
    EXPECT_EQ(call(app, "plugin:notification|permission_state").value, "granted");
    for (const char* cmd : {"cancel", "register_listener", "create_channel", "get_pending"}) {
        auto a = call(app, std::string("plugin:notification|") + cmd);
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_NE(a.value.get<std::string>().find(std::string("plugin:notification|") + cmd), std::string::npos)
            << a.value;
    }
    auto bad = call(app, "plugin:notification|notify", {{"options", {{"title", 5}}}});
    EXPECT_FALSE(bad.ok);
}

// A private session bus with a stand-in notification service that records each call.
TEST(NotificationPlugin, NotifyReachesTheNotificationService) {
    XdgHome xdg;
    TempDir bus;
    const auto socket = bus.path() / "bus";
    // dbus-daemon listens on a socket in the temporary folder; the socket appearing is the sign
    // that it is ready.
    plugins_test::Process daemon({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()},
                                 bus.path() / "daemon.log");
    ASSERT_TRUE(plugins_test::wait_until([&] { return std::filesystem::exists(socket); }, 5s)) << "no dbus-daemon";
    // Points this process's session bus at the private daemon, so the plugin reaches the recording
    // service started below.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

    const auto script = bus.path() / "service.py";
    // The script owns the notification name and prints "ready" once it has it. For each Notify it
    // prints one JSON line with the app name, summary, body and desktop-entry hint, then answers
    // with id 7.
    std::ofstream(script) << R"PY(
import json
from gi.repository import Gio, GLib
node = Gio.DBusNodeInfo.new_for_xml("""<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
<arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method></interface></node>""")
def call(conn, sender, path, iface, method, params, inv):
    app, rid, icon, summary, body, actions, hints, timeout = params.unpack()
    print(json.dumps({"app": app, "summary": summary, "body": body, "entry": hints.get("desktop-entry")}), flush=True)
    inv.return_value(GLib.Variant("(u)", (7,)))
def bus_acquired(conn, name):
    conn.register_object("/org/freedesktop/Notifications", node.interfaces[0], call, None, None)
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications", 0, bus_acquired,
                 lambda c, n: print("ready", flush=True), None)
GLib.MainLoop().run()
)PY";
    const auto service_log = bus.path() / "service.log";
    plugins_test::Process service(
        {access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3", script.string()}, service_log);
    ASSERT_TRUE(plugins_test::wait_until(
        [&] { return test_support::read_file(service_log).find("ready") != std::string::npos; }, 5s))
        << test_support::read_file(service_log);

    auto app = start_app({notification_plugin()});
    auto a = call(app, "plugin:notification|notify", {{"options", {{"title", "Build done"}, {"body", "All green"}}}});
    EXPECT_TRUE(a.ok) << a.value;
    std::string out = test_support::read_file(service_log);
    // Skips "ready" and its newline, five letters plus one, to reach the first JSON line.
    auto line = out.substr(out.find("ready") + 6);
    // With exceptions turned off, a line that does not parse gives a discarded value, so the
    // comparison fails and prints the log instead of throwing.
    Json got = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
    EXPECT_EQ(got, (Json{{"app", "Ovelo Test"},
                         {"summary", "Build done"},
                         {"body", "All green"},
                         {"entry", "com.tovrin.plugins-test"}}))
        << out;
    // Unset so that later tests do not try to reach the bus that goes away with this test.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Without a display the clipboard still keeps text, and a write followed by a read gives back the
// same UTF-8 string. There is no image, and write_text without text names the missing key.
TEST(ClipboardPlugin, TextRoundTripsWithoutADisplay) {
    XdgHome xdg;
    auto app = start_app({clipboard_plugin()});
    auto none = call(app, "plugin:clipboard-manager|read_image");
    EXPECT_FALSE(none.ok);
    auto missing = call(app, "plugin:clipboard-manager|write_text");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("missing required key text"), std::string::npos) << missing.value;
    EXPECT_TRUE(call(app, "plugin:clipboard-manager|write_text", {{"text", "héllo"}}).ok);
    EXPECT_EQ(call(app, "plugin:clipboard-manager|read_text").value, "héllo");
}

// Headless, the open dialog fails with a message mentioning a desktop session. Filters given as a
// single string are rejected with a message naming filters.
TEST(DialogPlugin, NeedsADesktopAndChecksItsOptions) {
    XdgHome xdg;
    auto app = start_app({dialog_plugin()});
    auto open = call(app, "plugin:dialog|open", {{"options", {{"multiple", true}}}});
    EXPECT_FALSE(open.ok);
    EXPECT_NE(open.value.get<std::string>().find("desktop session"), std::string::npos) << open.value;
    auto bad = call(app, "plugin:dialog|save", {{"options", {{"filters", "png"}}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("filters"), std::string::npos) << bad.value;
}

TEST(UpdaterPlugin, RefusesABrokenKeyOrPlainHttpEndpoints) {
    XdgHome xdg;
    auto build = [](std::string key, Json config) {
        ShellContext ctx = test_context();
        ctx.plugin_config = std::move(config);
        AppBuilder b;
        b.plugin(updater_plugin(key));
        // Only builds the app, which checks the updater configuration, without running it.
        return b.build(std::move(ctx), make_headless_backend());
    };
    TempDir keys;
    // minisign -G -W makes a key pair without a password in the temporary folder. The updater
    // takes the public key file's text in base64.
    ASSERT_EQ(std::system(("minisign -G -W -p " + keys.path().string() + "/k.pub -s " + keys.path().string() +
                           "/k.key >/dev/null 2>&1")
                              .c_str()),
              0);
    std::string key = plugins_test::base64(test_support::read_file(keys.path() / "k.pub"));
    Json https = {{"updater", {{"endpoints", {"https://example.invalid/latest.json"}}, {"pubkey", key}}}};
    Json http = {{"updater", {{"endpoints", {"http://example.invalid/latest.json"}}}}};

    EXPECT_TRUE(build(key, https).ok());
    // A key that is not a minisign public key fails the build, and the error names the updater.
    auto broken = build("bm90IGEga2V5", https);
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().find("updater"), std::string::npos) << broken.error();
    // The configuration with a plain http endpoint is refused.
    EXPECT_FALSE(build(key, http).ok());
}

// download, install and download_and_install all need a check first. The check itself then fails
// because no endpoint is configured.
TEST(UpdaterPlugin, DownloadBeforeACheckIsAnError) {
    XdgHome xdg;
    TempDir keys;
    ASSERT_EQ(std::system(("minisign -G -W -p " + keys.path().string() + "/k.pub -s " + keys.path().string() +
                           "/k.key >/dev/null 2>&1")
                              .c_str()),
              0);
    auto app = start_app({updater_plugin(plugins_test::base64(test_support::read_file(keys.path() / "k.pub")))});
    for (const char* cmd : {"download", "install", "download_and_install"}) {
        auto a = call(app, std::string("plugin:updater|") + cmd, {{"rid", 1}});
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_NE(a.value.get<std::string>().find("check for updates first"), std::string::npos) << a.value;
    }
    auto check = call(app, "plugin:updater|check");
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.value.get<std::string>().find("no update endpoint"), std::string::npos) << check.value;
}
