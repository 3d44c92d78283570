// The set-up step on the headless backend, with real server processes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "lib/commands.h"
#include "lib/main_window.h"
#include "lib/reveal.h"
#include "lib/run.h"
#include "lib/server.h"
#include "lib/setup.h"
#include "manifest/app_context.h"
#include "platform/headless.h"
#include "server/server_test_util.h"
#include "shell/popup/popup.h"
#include "shell/server/state.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using test_support::read_file;

class SetupStep : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = test_support::fresh_test_dir("ovelo-setup");
        test_support::use_xdg_folders_below(home_);
        // Empty node and server folders are made for each test; each test links or copies in only
        // what it needs, so anything it skips is missing.
        fs::create_directories(home_ / "app" / "resources" / "node");
        fs::create_directories(home_ / "app" / "resources" / "server");
        // The reveal flag is process-wide, so it is reset to keep an earlier test's reveal out of
        // this one.
        ovelo::main_window_state.main_window_revealed = false;
    }
    void TearDown() override { fs::remove_all(home_); }

    // The app's data and config folders lie below the XDG folders set in SetUp, in a subfolder
    // named by the app identifier.
    fs::path data() const { return home_ / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent"; }
    fs::path config() const { return home_ / "XDG_CONFIG_HOME" / "com.tovrin.ovelo-agent"; }

    void install_node() {
        const fs::path node = servertest::node_program();
        // Without node on PATH the test stops here; otherwise the bundled runtime path becomes a
        // symlink to it.
        ASSERT_FALSE(node.empty()) << "node is not on PATH";
        fs::create_symlink(node, home_ / "app" / "resources" / "node" / "node");
    }
    void install_script(const std::string& text) {
        // Lets a test supply the server script, including one that fails on purpose.
        std::ofstream(home_ / "app" / "resources" / "server" / "desktop-server.cjs") << text;
    }
    void install_demo_server() {
        // Copies the repository's server script, located through the OVELO_SOURCE_DIR compile
        // definition.
        fs::copy_file(fs::path(OVELO_SOURCE_DIR) / "server" / "desktop-server.cjs",
                      home_ / "app" / "resources" / "server" / "desktop-server.cjs");
    }

    platform::TestApp start() {
        // A saved port outside the defaults, so set-ups running side by side do not race for one port.
        fs::create_directories(config());
        std::ofstream(config() / "ui-prefs.json") << "{\"serverPort\": " << servertest::free_port() << "}";
        platform::AppBuilder builder;
        // The state managed here is the close behaviour, the popup selection and the fixture's
        // fixed API token.
        EXPECT_TRUE(builder.manage(std::make_shared<ovelo::shell::server::CloseQuits>()).ok());
        EXPECT_TRUE(builder.manage(std::make_shared<ovelo::shell::popup::PopupMenuSelection>()).ok());
        EXPECT_TRUE(builder
                        .manage(std::make_shared<ovelo::shell::server::DesktopApiToken>(
                            ovelo::shell::server::DesktopApiToken{token_}))
                        .ok());
        builder.command_handler(ovelo::command_dispatcher);
        builder.on_window_event(ovelo::on_main_window_event);
        // setup_app receives the fixture's token and instance id; the first test reads the log
        // right after start, so the set-up's lines are expected to be written by then.
        builder.setup([this](const platform::AppHandle& app) { return ovelo::setup_app(app, token_, instance_id_); });
        // The context is built from the embedded asset table, with resources redirected to the
        // test's app folder so node and the script are looked up there.
        auto context = ovelo::manifest::build_app_context(ovelo::manifest::embedded_asset_table()).shell_context();
        context.resource_dir = home_ / "app";
        auto app = platform::TestApp::start(std::move(builder), context, ovelo::on_run_event);
        EXPECT_TRUE(app.ok()) << (app.ok() ? "" : app.error());
        return std::move(app).value();
    }

    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::stringstream log(read_file(data() / "logs" / "desktop.log"));
        // Keeps only lines that start with a UTC timestamp with milliseconds followed by a space,
        // and returns the rest; lines without that stamp are dropped.
        std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (.*)$)");
        for (std::string line; std::getline(log, line);) {
            std::smatch m;
            if (std::regex_match(line, m, stamp)) out.push_back(m[1]);
        }
        return out;
    }
    // Index of the first message the pattern matches anywhere within, or -1; each call rereads the
    // log.
    std::ptrdiff_t index_of(const std::string& pattern) const {
        auto msgs = messages();
        std::regex rx(pattern);
        for (std::size_t i = 0; i < msgs.size(); ++i)
            if (std::regex_search(msgs[i], rx)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }

    fs::path home_;
    // A fixed token of 64 characters, the same length as a random token.
    std::string token_ = std::string(64, 'a');
    std::string instance_id_ = ovelo::make_instance_id();
};

TEST_F(SetupStep, StartsTheServerBuildsTheHiddenWindowAndTheTray) {
    install_node();
    install_demo_server();
    fs::create_directories(data() / "EBWebView" / "Default" / "Cache");
    fs::create_directories(data() / "EBWebView" / "Default" / "Local Storage");

    auto app = start();
    // Each line must first appear after the one before; a missing line gives -1, which never
    // exceeds the previous index, so absence and wrong order both fail.
    const char* order[] = {R"(^startup v0\.8\.9 pid \d+ \(linux\)$)", R"(^server ready at http://127\.0\.0\.1:\d+/$)",
                           R"(^startup timing: server ready \(\+\d+ms\)$)", R"(^window built, hidden \(\+\d+ms\)$)"};
    std::ptrdiff_t last = -1;
    for (const char* rx : order) {
        auto at = index_of(rx);
        EXPECT_GT(at, last) << rx;
        last = at;
    }

    auto window = app.backend().window("main");
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(std::regex_match(window->url, std::regex(R"(http://127\.0\.0\.1:\d+/)"))) << window->url;
    EXPECT_TRUE(app.backend().tray().has_value());
    // The server guard is registered only when the start succeeds; the failure test expects none.
    EXPECT_NE(nullptr, platform::lookup_state<ovelo::ServerProcessGuard>(app.handle()));

    // A first start (no marker) purges the web view's HTTP cache only, then records the version.
    EXPECT_FALSE(fs::exists(data() / "EBWebView" / "Default" / "Cache"));
    EXPECT_TRUE(fs::exists(data() / "EBWebView" / "Default" / "Local Storage"));
    // The marker is written as indented JSON holding the context's version.
    EXPECT_EQ("{\n  \"version\": \"0.8.9\"\n}", read_file(config() / "last-version.json"));
}

TEST_F(SetupStep, SameVersionKeepsTheCaches) {
    install_node();
    install_demo_server();
    fs::create_directories(data() / "EBWebView" / "Default" / "Cache");
    fs::create_directories(config());
    // A compact marker with the same version still counts as a match, so the check compares
    // versions, not the marker's exact text.
    std::ofstream(config() / "last-version.json") << "{\"version\": \"0.8.9\"}";
    auto app = start();
    ASSERT_TRUE(app.backend().window("main").has_value());
    EXPECT_TRUE(fs::exists(data() / "EBWebView" / "Default" / "Cache"));
}

TEST_F(SetupStep, ServerThatExitsDuringTheWaitIsAStartFailure) {
    install_node();
    // The script prints a line resembling the ready line and then exits with code 3, so the
    // failure must come from the early exit rather than from a missing ready line.
    install_script("console.log('booting'); console.log('2026-01-01T00:00:00.000Z server ready'); process.exit(3);\n");
    auto app = start();

    // The failure is shown as an error dialog; up to 30 seconds are allowed because node has to
    // start and exit first.
    auto dialog = app.backend().wait_dialog(30s);
    ASSERT_TRUE(dialog.has_value());
    EXPECT_EQ("Ovelo Durer", dialog->dialog.title);
    EXPECT_EQ(platform::MessageKind::Error, dialog->dialog.kind);
    std::string log_path = (data() / "logs" / "server.log").string();
    // The error names the exit code and the path of server.log; the same text appears in the
    // dialog and in both failure lines of the log.
    std::string error = "Ovelo Durer server exited early with exit code: 3; see " + log_path;
    EXPECT_EQ("Ovelo Durer could not start its background service.\n\n" + error + "\n\nOpening the app again retries.",
              dialog->dialog.text);

    std::string log = read_file(data() / "logs" / "desktop.log");
    // The tail is the server's text: its line breaks are escaped, so it cannot pass for entries.
    auto failed = log.find("server start failed: " + error +
                           "\nserver.log tail:\nbooting\\n2026-01-01T00:00:00.000Z server ready\n");
    // The "startup failed" line must come after the server-start failure line and its tail.
    auto reported = log.find("startup failed: " + error + "\n");
    EXPECT_NE(std::string::npos, failed) << log;
    EXPECT_NE(std::string::npos, reported) << log;
    EXPECT_LT(failed, reported);
    // A failed start leaves no window, no tray, no server guard and no version marker, so the next
    // start is seen as a first start.
    EXPECT_FALSE(app.backend().window("main").has_value());
    EXPECT_FALSE(app.backend().tray().has_value());
    EXPECT_EQ(nullptr, platform::lookup_state<ovelo::ServerProcessGuard>(app.handle()));
    EXPECT_FALSE(fs::exists(config() / "last-version.json"));

    // Closing the dialog ends the app with code 1; both close_dialog(true) here and
    // close_dialog(false) below lead to it.
    ASSERT_TRUE(app.backend().close_dialog(true));
    EXPECT_EQ(1, app.wait_exit(5s));
}

TEST_F(SetupStep, MissingRuntimeIsReportedWithItsPath) {
    // Only the script is installed, so the node runtime is missing.
    install_demo_server();
    auto app = start();
    auto dialog = app.backend().wait_dialog(10s);
    ASSERT_TRUE(dialog.has_value());
    // The reported path is the resource folder followed by resources/node/node.
    std::string runtime = (home_ / "app").string() + "/resources/node/node";
    EXPECT_NE(std::string::npos, dialog->dialog.text.find("Node.js runtime is missing: " + runtime +
                                                          " (reinstall Ovelo Durer to restore it)"))
        << dialog->dialog.text;
    ASSERT_TRUE(app.backend().close_dialog(false));
    EXPECT_EQ(1, app.wait_exit(5s));
}

}  // namespace
