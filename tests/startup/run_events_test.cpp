/*
 * Tests how the app's run-event handler reacts to the last window closing and to exit requests, on
 * the headless test backend. The RunEvents fixture points the XDG folders below a fresh directory
 * for each test, starts a TestApp with ovelo::on_run_event as its handler, and reads the desktop
 * log under the data folder to check its final entry. Tests set the process-wide
 * main_window_state.rebuild_pending flag and register a spawned sleep process as the app's
 * ServerProcessGuard. After exit they check that the guard's child is empty and that the process
 * id has no /proc entry. The ServerStops suite runs one check over three ways of stopping the app.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/main_window.h"
#include "lib/reveal.h"
#include "lib/run.h"
#include "lib/server.h"
#include "lib/server_session.h"
#include "platform/headless.h"
#include "platform/os.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class RunEvents : public ::testing::Test {
protected:
    // The flag is process-wide, so it is cleared before each test; left set, it would keep the
    // next app alive after its last window closes.
    void SetUp() override {
        home_ = test_support::fresh_test_dir("ovelo-run-events");
        test_support::use_xdg_folders_below(home_);
        ovelo::main_window_state.rebuild_pending = false;
    }
    // Clears the flag again and removes the whole temporary tree, desktop log included.
    void TearDown() override {
        ovelo::main_window_state.rebuild_pending = false;
        fs::remove_all(home_);
    }

    platform::TestApp start(platform::AppBuilder builder = {}) {
        platform::ShellContext context;
        context.product_name = "Ovelo Durer";
        context.version = "0.8.9";
        context.identifier = "com.tovrin.ovelo-agent";
        // Every app these tests start routes its exit and window-destroyed events through
        // ovelo::on_run_event.
        auto app = platform::TestApp::start(std::move(builder), context, ovelo::on_run_event);
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
        return std::move(app).value();
    }

    // Drops everything up to and including the first space of the last line, so a stamped "exit"
    // entry yields "exit"; a missing or empty log yields an empty string, and a line without a
    // space comes back whole.
    std::string last_log_message() {
        std::ifstream in(home_ / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs" / "desktop.log");
        std::string line, last;
        while (std::getline(in, line)) last = line;
        auto space = last.find(' ');
        return space == std::string::npos ? last : last.substr(space + 1);
    }

    std::string log_text() {
        std::ifstream in(home_ / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs" / "desktop.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // A stand-in server ("sleep 30" in a group of its own), registered as the app's guard.
    std::shared_ptr<ovelo::ServerProcessGuard> register_sleeping_server(platform::TestApp& app, std::uint32_t& pid) {
        platform::os::Command sleeper = platform::os::new_process("sleep");
        platform::os::process_arg(sleeper, "30");
        // The child gets a process group of its own, apart from the test runner's group.
        sleeper.new_process_group = true;
        auto child = platform::os::spawn_process(std::move(sleeper));
        EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
        if (!child.ok()) return nullptr;
        // The pid is handed back so the caller can look for /proc/<pid> after exit, once the guard
        // no longer holds the child.
        pid = child->id();
        auto guard = std::make_shared<ovelo::ServerProcessGuard>(std::move(child).value());
        // Registering the guard as app state is how the exit path can find and stop this process.
        EXPECT_TRUE(platform::register_state(app.handle(), guard).ok());
        return guard;
    }

    platform::Window open_window(platform::TestApp& app) {
        platform::WindowOptions options;
        options.label = "main";
        // Nothing needs to answer at this URL; only the "main" label matters to the injected
        // destroy events.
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
    // While a rebuild is pending, destroying the only window must not end the app; wait_exit
    // giving no value within 300 ms shows that.
    ovelo::main_window_state.rebuild_pending = true;
    ASSERT_TRUE(app.backend().inject_destroyed("main"));
    EXPECT_FALSE(app.wait_exit(300ms).has_value()) << "the exit request was not cancelled";

    // With the flag cleared, the second window's destruction ends the app with code 0, and "exit"
    // is the last entry logged.
    ovelo::main_window_state.rebuild_pending = false;
    open_window(app);
    ASSERT_TRUE(app.backend().inject_destroyed("main"));
    EXPECT_EQ(0, app.wait_exit(5s));
    EXPECT_EQ("exit", last_log_message());
}

TEST_F(RunEvents, ExitWithACodeIsNeverPrevented) {
    auto app = start();
    // The flag is set only to show that an explicit exit code overrides it: code 1 still reaches
    // wait_exit.
    ovelo::main_window_state.rebuild_pending = true;
    platform::exit_app(app.handle(), 1);
    EXPECT_EQ(1, app.wait_exit(5s));
    EXPECT_EQ("exit", last_log_message());
}

TEST_F(RunEvents, ExitStopsTheServerOnceAndLogsFirst) {
    auto app = start();
    std::uint32_t pid = 0;
    auto guard = register_sleeping_server(app, pid);
    ASSERT_TRUE(guard);

    platform::exit_app(app.handle(), 0);
    EXPECT_EQ(0, app.wait_exit(10s));
    EXPECT_EQ("exit", last_log_message());
    // The child field is read under the guard's own mutex; an empty optional shows the exit path
    // took the process out of the guard.
    std::lock_guard<std::mutex> lock(guard->lock);
    EXPECT_FALSE(guard->child.has_value());
    // A zombie keeps its /proc entry, so a missing entry means the process was reaped, not merely
    // signalled.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the server survived the exit";
}

// One way of stopping the app: name labels the test instance, and stop performs the stop on the
// app.
struct StopCase {
    const char* name;
    void (*stop)(platform::TestApp& app);
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class ServerStops : public RunEvents, public ::testing::WithParamInterface<StopCase> {};

// Every stop by the shell withdraws the trust in the server's origin (the port is free for
// anyone from then on), quietly: no "no longer trusted" line, which is for a server that
// went away by itself.
TEST_P(ServerStops, WithdrawTheTrustQuietlyAndEndTheServer) {
    auto app = start();
    // The ServerTrust holding the server's origin is registered as app state beside the guard, so
    // the stop path can withdraw it.
    auto trust = std::make_shared<ovelo::ServerTrust>();
    auto origin = platform::url_parse("http://127.0.0.1:38471");
    ASSERT_TRUE(origin.ok());
    ovelo::set_server_origin(*trust, *origin);
    ASSERT_TRUE(platform::register_state(app.handle(), trust).ok());
    std::uint32_t pid = 0;
    auto guard = register_sleeping_server(app, pid);
    ASSERT_TRUE(guard);
    // untrusted_server_page must give false for a page of the origin before the stop and true
    // after it.
    ASSERT_FALSE(ovelo::untrusted_server_page(*trust, "http://127.0.0.1:38471/"));

    GetParam().stop(app);
    EXPECT_EQ(0, app.wait_exit(10s));
    EXPECT_TRUE(ovelo::untrusted_server_page(*trust, "http://127.0.0.1:38471/"));
    {
        std::lock_guard<std::mutex> lock(guard->lock);
        EXPECT_FALSE(guard->child.has_value());
    }
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the server survived the stop";
    // The "no longer trusted" text must be absent from the whole log, whichever stop ran.
    EXPECT_EQ(std::string::npos, log_text().find("no longer trusted")) << log_text();
    EXPECT_EQ("exit", last_log_message());
}

INSTANTIATE_TEST_SUITE_P(
    RunEvents, ServerStops,
    ::testing::Values(StopCase{"Exit", [](platform::TestApp& app) { platform::exit_app(app.handle(), 0); }},
                      StopCase{"Quit",
                               [](platform::TestApp& app) {
                                   // quit_and_stop_server runs through app.run_sync, whose result
                                   // is asserted to be true.
                                   ASSERT_TRUE(app.run_sync([&] { ovelo::quit_and_stop_server(app.handle()); }));
                               }},
                      StopCase{"StopThenExit",
                               [](platform::TestApp& app) {
                                   // The server is stopped before the exit, so the exit path meets
                                   // a guard that is already empty and must still end with code 0
                                   // and the "exit" entry.
                                   ovelo::stop_server(app.handle());
                                   platform::exit_app(app.handle(), 0);
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
