// A headless application for the main-window tests: its own XDG folders, the shell's
// process-wide window flags reset, external hand-offs recorded instead of launched,
// and the desktop log read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lib/main_window.h"
#include "lib/recovery.h"
#include "lib/reveal.h"
#include "lib/run.h"
#include "lib/server_session.h"
#include "platform/headless.h"
#include "platform/url.h"
#include "shell/server/state.h"

namespace window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// On a bad URL, records a non-fatal failure that names the text and returns a default Url, so the
// test goes on.
inline platform::Url parse(const std::string& text) {
    auto url = platform::url_parse(text);
    EXPECT_TRUE(url.ok()) << text << ": " << (url.ok() ? "" : url.error());
    return url.ok() ? *url : platform::Url{};
}

// Addresses handed to the system's browser, in order.
class OpenedUrls {
public:
    // Every access holds m_, so the opener callback and the test may run on different threads.
    void add(const std::string& url) {
        std::lock_guard<std::mutex> lock(m_);
        urls_.push_back(url);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(m_);
        // Swaps the list out for an empty one, so each call returns only the addresses added since
        // the previous call.
        return std::exchange(urls_, {});
    }

private:
    std::mutex m_;
    std::vector<std::string> urls_;
};

// The identifier also names the folders that config_dir and log_messages read. With with_icon
// false, default_window_icon stays unset, which tray creation reports as an error.
inline platform::ShellContext test_context(bool with_icon = true) {
    platform::ShellContext context;
    context.product_name = "Ovelo Durer";
    context.version = "0.8.9";
    context.identifier = "com.tovrin.ovelo-agent";
    if (with_icon) context.default_window_icon = platform::Icon{1, 1, {1, 2, 3, 255}};
    return context;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is named by process id and test name, so no two tests or test processes share
        // it. It is removed first to clear leftovers from an earlier run.
        home_ = fs::temp_directory_path() / ("ovelo-window-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
            ::setenv(var, (home_ / var).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("GDK_BACKEND");
        // The shell's flags are process-wide and outlive a test, so they are reset before each
        // test and again after it.
        reset_shell_flags();
        // Hand-offs to the browser are recorded in opened_ instead of launching anything.
        ovelo::set_external_opener([this](const std::string& url) { opened_.add(url); });
    }

    void TearDown() override {
        // The app is stopped before the flags are reset and the opener, which captures this, is
        // removed. The folder is deleted last.
        app_.reset();
        reset_shell_flags();
        ovelo::set_external_opener(nullptr);
        ::unsetenv("WAYLAND_DISPLAY");
        fs::remove_all(home_);
    }

    static void reset_shell_flags() {
        ovelo::main_window_state.main_window_revealed = false;
        ovelo::main_window_state.rebuild_pending = false;
        ovelo::main_window_state.show_after_rebuild = false;
        ovelo::clear_webview_failure_times();
        ovelo::set_recovery_clock(nullptr);
        ovelo::set_autostart_check(nullptr);
    }

    // Starts the application with the shell's own window-event and run-event handlers.
    platform::TestApp& start(platform::AppBuilder builder = {}, platform::ShellContext context = test_context()) {
        // The window-event handler must be on the builder before start. A failed start throws,
        // because every helper dereferences app_.
        builder.on_window_event(ovelo::on_main_window_event);
        auto app = platform::TestApp::start(std::move(builder), std::move(context), ovelo::on_run_event);
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
        if (!app.ok()) throw std::runtime_error("application did not start");
        app_.emplace(std::move(app).value());
        return *app_;
    }

    // Starts with a managed CloseQuits state holding the given value.
    platform::TestApp& start_with_close_quits(bool value) {
        platform::AppBuilder builder;
        auto state = std::make_shared<ovelo::shell::server::CloseQuits>();
        state->value = value;
        EXPECT_TRUE(builder.manage(state).ok());
        return start(std::move(builder));
    }

    // Starts the application as run() wires it: `trust` as shared state, the access check
    // and the document gate that read it, a command handler that counts what reaches it;
    // the server's origin is "http://127.0.0.1:38471".
    platform::TestApp& start_with_trust(const std::shared_ptr<ovelo::ServerTrust>& trust, std::atomic<int>& commands) {
        platform::AppBuilder builder;
        EXPECT_TRUE(builder.manage(trust).ok());
        // The handler captures commands by reference, so the caller's counter must outlive the
        // app.
        builder.command_handler([&commands](platform::Invocation& inv) {
            ++commands;
            inv.reply.resolve(nullptr);
            return true;
        });
        platform::ShellContext context = test_context();
        context.access_check = ovelo::trusting_access_check(trust, nullptr);
        context.admit_document = [trust](const std::string& url) { return ovelo::admitted_document(*trust, url); };
        platform::TestApp& started = start(std::move(builder), std::move(context));
        // The server origin is set on the shared trust only after the app has started.
        ovelo::set_server_origin(*trust, parse("http://127.0.0.1:38471"));
        return started;
    }

    platform::TestApp& app() { return *app_; }
    const platform::AppHandle& handle() { return app_->handle(); }
    platform::HeadlessBackend& backend() { return app_->backend(); }

    // Builds the main window on the UI thread, as the set-up step does.
    platform::Result<platform::Window> build_main(const std::string& url = "http://127.0.0.1:38471") {
        std::optional<platform::Result<platform::Window>> built;
        // Uses the same run_sync pattern as create_tray: an empty optional means the closure never
        // ran.
        auto ran = app_->run_sync([&] { built.emplace(ovelo::build_main_window(handle(), parse(url))); });
        EXPECT_TRUE(ran.ok());
        if (!built) return platform::make_error("build did not run");
        return std::move(*built);
    }

    // Runs `fn` on the UI thread and waits for it.
    void on_ui(std::function<void()> fn) { ASSERT_TRUE(app_->run_sync(std::move(fn)).ok()); }

    std::optional<platform::HeadlessWindow> main_record() { return backend().window("main"); }
    bool main_visible() {
        auto w = main_record();
        // False when the backend has no "main" window, or it was destroyed, or it is hidden.
        return w && !w->destroyed && w->visible;
    }

    // Mirrors the XDG_CONFIG_HOME folder set in SetUp, joined with the identifier from
    // test_context.
    fs::path config_dir() { return home_ / "XDG_CONFIG_HOME" / "com.tovrin.ovelo-agent"; }

    void write_prefs(const std::string& text) {
        fs::create_directories(config_dir());
        // Binary mode writes the text's bytes unchanged.
        std::ofstream(config_dir() / "ui-prefs.json", std::ios::binary) << text;
    }

    // Messages of the desktop log, without their timestamps (a message may span lines;
    // the shell's own window messages never do).
    std::vector<std::string> log_messages() {
        // A missing log file yields an empty list. Each line loses everything up to its first
        // space: "T1 startup failed: x" gives "startup failed: x". A line with no space is kept
        // whole.
        std::ifstream in(home_ / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs" / "desktop.log");
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line)) {
            auto space = line.find(' ');
            out.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return out;
    }

    std::vector<std::string> log_lines_starting(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& m : log_messages())
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }

    bool log_has(const std::string& message) {
        auto all = log_messages();
        return std::find(all.begin(), all.end(), message) != all.end();
    }

    bool wait_for_log(const std::string& message, std::chrono::milliseconds timeout = 3s) {
        // Rereads the whole log on each poll until the message shows up or the timeout passes.
        return platform::wait_until([&] { return log_has(message); }, timeout);
    }

    fs::path home_;
    OpenedUrls opened_;
    std::optional<platform::TestApp> app_;
};

}  // namespace window_test
