#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/recovery.h"
#include "lib/run.h"
#include "lib/server.h"
#include "platform/headless.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RunEvents : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test_support::fresh_test_dir("ovelo-run-events");
        test_support::use_xdg_folders_below(home_);
        ovelo::rebuild_pending = false;
    }
    void TearDown() override {
        ovelo::rebuild_pending = false;
        fs::remove_all(home_);
    }

    platform::TestApp start(platform::AppBuilder builder = {}) {
        platform::ShellContext context;
        context.product_name = "Ovelo Durer";
        context.version = "0.8.9";
        context.identifier = "com.tovrin.ovelo-agent";
        auto app = platform::TestApp::start(std::move(builder), context, ovelo::on_run_event);
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
        return std::move(app).value();
    }

    std::string last_log_message() {
        std::ifstream in(home_ / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs" / "desktop.log");
        std::string line, last;
        while (std::getline(in, line)) last = line;
        auto space = last.find(' ');
        return space == std::string::npos ? last : last.substr(space + 1);
    }

    platform::Window open_window(platform::TestApp& app) {
        platform::WindowOptions options;
        options.label = "main";
        options.url = "http://127.0.0.1:1/";
        auto w = platform::build_webview_window(app.handle(), options);
        EXPECT_TRUE(w.ok());
        return *w;
    }

    fs::path home_;
};

TEST_F(RunEvents, LastWindowGoneKeepsRunningOnlyWhileARebuildIsPending) {
    auto app = start();
    open_window(app);
    ovelo::rebuild_pending = true;
    ASSERT_TRUE(app.backend().inject_destroyed("main"));
    EXPECT_FALSE(app.wait_exit(300ms).has_value()) << "the exit request was not cancelled";

    ovelo::rebuild_pending = false;
    open_window(app);
    ASSERT_TRUE(app.backend().inject_destroyed("main"));
    EXPECT_EQ(0, app.wait_exit(5s));
    EXPECT_EQ("exit", last_log_message());
}

TEST_F(RunEvents, ExitWithACodeIsNeverPrevented) {
    auto app = start();
    ovelo::rebuild_pending = true;
    platform::exit_app(app.handle(), 1);
    EXPECT_EQ(1, app.wait_exit(5s));
    EXPECT_EQ("exit", last_log_message());
}

TEST_F(RunEvents, ExitStopsTheServerOnceAndLogsFirst) {
    auto app = start();
    platform::os::Command sleeper = platform::os::new_process("sleep");
    platform::os::process_arg(sleeper, "30");
    sleeper.new_process_group = true;
    auto child = platform::os::spawn_process(std::move(sleeper));
    ASSERT_TRUE(child.ok()) << child.error();
    auto pid = child->id();
    auto guard = std::make_shared<ovelo::ServerProcessGuard>(std::move(child).value());
    ASSERT_TRUE(platform::register_state(app.handle(), guard).ok());

    platform::exit_app(app.handle(), 0);
    EXPECT_EQ(0, app.wait_exit(10s));
    EXPECT_EQ("exit", last_log_message());
    std::lock_guard<std::mutex> lock(guard->lock);
    EXPECT_FALSE(guard->child.has_value());
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the server survived the exit";
}

}  // namespace
