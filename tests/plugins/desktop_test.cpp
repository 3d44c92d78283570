// The facilities on the GTK backend, with a real display (run under xvfb-run; skipped
// without one): the desktop clipboard, file dialogs driven with xdotool, and window
// state on real windows.
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/backend.h"
#include "platform/command_table.h"
#include "platform/ipc.h"
#include "platform/plugins.h"
#include "platform/window.h"
#include "plugins/support.h"
#include "support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using plugins_test::TempDir;

namespace {

// The ok flag and value of a command's reply.
struct Answer {
    bool ok = false;
    Json value;
};

// Runs the command through the shell and returns everything it wrote to stdout. A failed popen
// gives an empty string, and the exit status is ignored.
std::string sh(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// Calls one of a facility's commands as the IPC bridge would, and waits for the answer.
Answer invoke(const Plugin& plugin, const AppHandle& app, const std::string& command, Json args = Json::object(),
              std::chrono::milliseconds timeout = 10s) {
    // The promise is shared with the reply callback, so it stays alive even if invoke returns on a
    // timeout before the reply arrives.
    auto done = std::make_shared<std::promise<Answer>>();
    auto answered = done->get_future();
    Invocation inv;
    inv.app = app;
    inv.command = "plugin:" + plugin.name + "|" + command;
    inv.args = std::move(args);
    inv.reply = Reply(inv.command, [done](bool ok, const Json& v) { done->set_value({ok, v}); });
    // Looks the command up by its name without the "plugin:" prefix. An unknown name answers at
    // once without running anything.
    const platform::Command* found = platform::find_command(plugin.commands, command);
    if (!found) return {false, "no such command"};
    platform::run_command(*found, inv);
    if (answered.wait_for(timeout) != std::future_status::ready) return {false, "no answer"};
    return answered.get();
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        // make_gtk_backend gives null when there is no display, and the test is skipped before
        // anything else is set up.
        backend_ = make_gtk_backend();
        if (!backend_) GTEST_SKIP() << "no display; run under xvfb-run";
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
            std::filesystem::create_directories(home_.path() / v);
            setenv(v, (home_.path() / v).c_str(), 1);
        }
        context_.product_name = "Ovelo Desktop Test";
        context_.identifier = "com.tovrin.plugins-desktop-test";
    }

    // Runs the application on this thread (the UI thread) while `drive` runs on another.
    void run(AppBuilder builder, std::function<void(const AppHandle&)> drive) {
        // backend_ is moved into the app, so run can be called only once per test.
        auto app = builder.build(context_, std::move(backend_));
        ASSERT_TRUE(app) << app.error();
        std::thread driver;
        // run_return blocks this thread until the app exits. The driver starts on Ready and ends
        // the app with exit_app(handle, 0) after drive returns.
        app->run_return([&](const AppHandle& handle, RunEvent& e) {
            if (e.kind == RunEvent::Kind::Ready) {
                driver = std::thread([&drive, handle] {
                    drive(handle);
                    exit_app(handle, 0);
                });
            } else if (e.kind == RunEvent::Kind::ExitRequested && !e.code) {
                e.prevent_exit();  // the driver decides when it ends
            }
        });
        // The driver may still be finishing when run_return returns, so it is joined before the
        // state it captured goes out of scope.
        if (driver.joinable()) driver.join();
    }

    // The per-application config folder that holds .window-state.json.
    std::filesystem::path config() const { return home_.path() / "XDG_CONFIG_HOME" / context_.identifier; }

    TempDir home_;
    ShellContext context_;
    std::unique_ptr<Backend> backend_;
};

// Waits for a visible X window with this title; gives its id.
std::string wait_for_window(const std::string& title) {
    std::string id;
    plugins_test::wait_until(
        [&] {
            // The title is matched as a regular expression anchored at both ends, and the first
            // visible match is taken. Trailing newlines are stripped from the id.
            id = sh("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n1");
            while (!id.empty() && id.back() == '\n') id.pop_back();
            return !id.empty();
        },
        10s);
    // Empty if no such window showed up within ten seconds.
    return id;
}

}  // namespace

// write_text and then read_text go through the real desktop clipboard. With only text on it,
// read_image fails.
TEST_F(Desktop, ClipboardCarriesTextThroughTheDesktop) {
    Plugin clip = clipboard_plugin();
    run(AppBuilder{}, [&](const AppHandle& app) {
        auto w = invoke(clip, app, "write_text", {{"text", "from the shell ✓"}});
        EXPECT_TRUE(w.ok) << w.value;
        auto r = invoke(clip, app, "read_text");
        EXPECT_TRUE(r.ok) << r.value;
        EXPECT_EQ(r.value, "from the shell ✓");
        auto img = invoke(clip, app, "read_image");
        EXPECT_FALSE(img.ok) << "text is not an image";
    });
}

TEST_F(Desktop, FileDialogsAnswerTheChoiceOrNull) {
    Plugin dialog = dialog_plugin();
    TempDir files;
    std::ofstream(files.path() / "a.txt") << "a";
    run(AppBuilder{}, [&](const AppHandle& app) {
        // Cancelled: null.
        auto cancelled = std::async(std::launch::async, [&] {
            return invoke(dialog, app, "open", {{"options", {{"title", "Pick one"}, {"defaultPath", files.path()}}}},
                          20s);
        });
        auto id = wait_for_window("Pick one");
        ASSERT_FALSE(id.empty()) << "the open dialog did not appear";
        // Escape cancels the dialog, and a cancelled dialog answers null with ok set to true.
        sh("xdotool windowfocus --sync " + id + " key --clearmodifiers Escape 2>/dev/null");
        auto a = cancelled.get();
        EXPECT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, nullptr);

        // Accepted: the suggested name in the suggested folder.
        auto target = files.path() / "report.csv";
        auto saved = std::async(std::launch::async, [&] {
            return invoke(dialog, app, "save",
                          {{"options",
                            {{"title", "Save it"},
                             {"defaultPath", target},
                             {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}}}},
                          20s);
        });
        id = wait_for_window("Save it");
        ASSERT_FALSE(id.empty()) << "the save dialog did not appear";
        std::this_thread::sleep_for(300ms);
        // Return accepts the suggested name, so the answer is report.csv in the files folder.
        sh("xdotool windowfocus --sync " + id + " key --clearmodifiers Return 2>/dev/null");
        auto s = saved.get();
        EXPECT_TRUE(s.ok) << s.value;
        EXPECT_EQ(s.value, target.string());
    });
}

// The saved 520x340 at 60,70 replaces the builder's 400x300. The real window changes
// asynchronously, so each check waits up to five seconds. After a new placement and a close, the
// file holds 610x420 at 30,40.
TEST_F(Desktop, WindowStateRestoresAndSavesRealWindows) {
    std::filesystem::create_directories(config());
    std::ofstream(config() / ".window-state.json")
        << R"({"main":{"width":520,"height":340,"x":60,"y":70,"maximized":false}})";
    AppBuilder b;
    b.plugin(
        window_state_plugin(window_state_flags::SIZE | window_state_flags::POSITION | window_state_flags::MAXIMIZED));
    run(std::move(b), [&](const AppHandle& app) {
        WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.inner_size = {400, 300};
        o.decorations = false;
        auto w = build_webview_window(app, o);
        ASSERT_TRUE(w) << w.error();
        WindowInfo info;
        EXPECT_TRUE(plugins_test::wait_until(
            [&] {
                auto i = window_info(*w);
                if (i) info = *i;
                return i && i->width == 520 && i->height == 340 && i->x == 60 && i->y == 70;
            },
            5s))
            << info.width << "x" << info.height << " at " << info.x << "," << info.y;

        ASSERT_TRUE(set_window_placement(*w, {std::pair{30, 40}, std::pair{610, 420}, std::nullopt}));
        EXPECT_TRUE(plugins_test::wait_until(
            [&] {
                auto i = window_info(*w);
                return i && i->width == 610 && i->x == 30;
            },
            5s));
        ASSERT_TRUE(request_close_window(*w));
        // The window is gone from the app before the driver ends, and the file is read only after
        // run returns.
        EXPECT_TRUE(plugins_test::wait_until([&] { return !find_webview_window(app, "main"); }, 5s));
    });
    Json saved = Json::parse(test_support::read_file(config() / ".window-state.json"));
    EXPECT_EQ(saved["main"]["width"], 610) << saved;
    EXPECT_EQ(saved["main"]["height"], 420) << saved;
    EXPECT_EQ(saved["main"]["x"], 30) << saved;
    EXPECT_EQ(saved["main"]["y"], 40) << saved;
}

// The saved position 9000,7000 is off the test display. The size is kept, and the whole window is
// brought onto the screen.
TEST_F(Desktop, PlacementOnAMonitorThatIsGoneComesBackOnTheScreen) {
    std::filesystem::create_directories(config());
    std::ofstream(config() / ".window-state.json")
        << R"({"main":{"width":500,"height":330,"x":9000,"y":7000,"maximized":false}})";
    AppBuilder b;
    b.plugin(window_state_plugin(window_state_flags::SIZE | window_state_flags::POSITION));
    run(std::move(b), [&](const AppHandle& app) {
        WindowOptions o;
        o.label = "main";
        o.url = "about:blank";
        o.decorations = false;
        auto w = build_webview_window(app, o);
        ASSERT_TRUE(w) << w.error();
        WindowInfo info;
        EXPECT_TRUE(plugins_test::wait_until(
            [&] {
                auto i = window_info(*w);
                if (i) info = *i;
                return i && i->width == 500 && i->height == 330;
            },
            5s));
        // The whole window on the one screen there is (the test display, 1280x800).
        EXPECT_GE(info.x, 0);
        EXPECT_GE(info.y, 0);
        EXPECT_LE(info.x + info.width, 1280);
        EXPECT_LE(info.y + info.height, 800);
    });
}
