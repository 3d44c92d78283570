// The shell's command handler, menu handler and shared state on the headless backend,
// with its folders in a fresh temporary tree; used by the command and popup tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/commands.h"
#include "lib/main_window.h"
#include "lib/reveal.h"
#include "platform/headless.h"
#include "shell/popup/popup.h"
#include "shell/server/state.h"

namespace ovelo::testing {

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;

// Names the per-app folder under each XDG root, as config_dir, data_dir and cache_dir show.
inline constexpr const char* kIdentifier = "com.tovrin.ovelo-agent";
// Registered as the DesktopApiToken state; get_desktop_api_token must answer it unchanged.
inline constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Two random numbers in the name make clashes between parallel runs unlikely; create_directories
// throws on failure.
inline fs::path unique_temp_dir(const std::string& tag) {
    std::random_device rd;
    auto dir = fs::temp_directory_path() / ("ovelo-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened gives an empty string rather than an exception.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so a test can write a deep path in one call; an existing file
// is truncated.
inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ShellTest : public ::testing::Test {
protected:
    // Every variable the tests may change is saved first, including HOME and PATH, which only some
    // tests alter.
    void SetUp() override {
        root_ = unique_temp_dir("shell");
        saved_env_.clear();
        for (const char* name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME", "PATH", "WAYLAND_DISPLAY", "GDK_BACKEND"}) {
            const char* value = std::getenv(name);
            saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        // Pointing the three XDG roots into the temporary tree keeps each command's files inside
        // root_.
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
        // Both display variables are cleared, so the background is recoloured unless a test sets
        // WAYLAND_DISPLAY itself.
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("GDK_BACKEND");
        // The reveal flag is process-wide and survives between tests, so it is reset to let each
        // test's first app_ready reveal.
        main_window_state.main_window_revealed = false;
    }

    void TearDown() override {
        // The app is stopped before the environment is restored and the tree is removed.
        app_.reset();
        for (auto& [name, value] : saved_env_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // Starts the shell with hidden windows of these labels (the calling page lives in the first).
    void start(std::vector<std::string> windows = {"main"}) {
        auto builder = platform::create_app_builder();
        builder.command_handler(command_dispatcher);
        builder.on_menu_event(shell::popup::on_app_menu_event);
        builder.on_window_event(on_main_window_event);
        // ASSERT inside this void helper returns from start early on failure, leaving app_ empty.
        ASSERT_TRUE(builder.manage(std::make_shared<shell::server::CloseQuits>()).ok());
        ASSERT_TRUE(builder.manage(std::make_shared<shell::popup::PopupMenuSelection>()).ok());
        ASSERT_TRUE(
            builder.manage(std::make_shared<shell::server::DesktopApiToken>(shell::server::DesktopApiToken{kToken}))
                .ok());
        // windows is captured by value because the setup callback runs later, inside
        // TestApp::start.
        builder.setup([windows](const platform::AppHandle& app) -> platform::Status {
            for (const auto& label : windows) {
                platform::WindowOptions options;
                options.label = label;
                options.url = "http://127.0.0.1:9/";
                // Windows start hidden, so the tests can observe what shows them.
                options.visible = false;
                auto built = platform::build_webview_window(app, std::move(options));
                if (!built) return std::move(built).take_error();
            }
            return {};
        });
        platform::ShellContext context;
        context.product_name = "Ovelo Durer";
        context.version = "0.8.9";
        context.identifier = kIdentifier;
        auto app = platform::TestApp::start(std::move(builder), std::move(context));
        ASSERT_TRUE(app.ok()) << app.error();
        app_ = std::make_unique<platform::TestApp>(std::move(*app));
        // Calls are sent from the first label's page; front() requires at least one label.
        caller_ = windows.front();
    }

    const platform::AppHandle& handle() const { return app_->handle(); }
    platform::HeadlessBackend& backend() const { return app_->backend(); }

    // Sends the call from the calling page without waiting for the answer.
    std::future<platform::IpcAnswer> send(const std::string& command, Json args = Json::object()) {
        return backend().inject_ipc(caller_, command, std::move(args));
    }

    static platform::IpcAnswer answer_of(std::future<platform::IpcAnswer>& pending,
                                         std::chrono::milliseconds timeout = 5s) {
        // On timeout a failure is recorded and a made-up error answer is returned, so the test
        // continues instead of blocking on get().
        if (pending.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << timeout.count() << "ms";
            return {false, Json("no answer")};
        }
        return pending.get();
    }

    platform::IpcAnswer call(const std::string& command, Json args = Json::object()) {
        auto pending = send(command, std::move(args));
        return answer_of(pending);
    }

    // The answer as one text: the resolved value as JSON, or "error: " and the message.
    std::string call_text(const std::string& command, Json args = Json::object()) {
        const auto a = call(command, std::move(args));
        if (a.ok) return a.value.dump();
        // An error value that is not a string is dumped as JSON after the prefix.
        return "error: " + (a.value.is_string() ? a.value.get<std::string>() : a.value.dump());
    }

    fs::path config_dir() const { return root_ / "config" / kIdentifier; }
    fs::path data_dir() const { return root_ / "data" / kIdentifier; }
    fs::path cache_dir() const { return root_ / "cache" / kIdentifier; }
    fs::path log_dir() const { return data_dir() / "logs"; }

    // The messages of the desktop log, without their timestamps.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::istringstream in(read_file(log_dir() / "desktop.log"));
        for (std::string line; std::getline(in, line);) {
            // Everything up to the first blank is the timestamp; a line without a blank is kept
            // whole.
            const auto blank = line.find(' ');
            out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
        }
        return out;
    }

    fs::path root_;
    std::unique_ptr<platform::TestApp> app_;
    std::string caller_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace ovelo::testing
