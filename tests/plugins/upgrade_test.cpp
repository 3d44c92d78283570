// Restart and launch at login after the program's file was replaced while it ran, as a
// package upgrade does it (a new file renamed over the old one), or removed. A copy of
// this test program runs an application in a child mode, chosen by the environment
// before any test runs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/headless.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "platform/window.h"
#include "plugins/support.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugins_test::TempDir;

namespace {

constexpr char kDirVariable[] = "OVELO_UPGRADE_TEST_DIR";

void append_line(const fs::path& file, const std::string& line) { std::ofstream(file, std::ios::app) << line << "\n"; }

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- child mode ------------------------------------------------------------------
// In the folder named by OVELO_UPGRADE_TEST_DIR: "events" gets one line per step. The
// first process runs an application with the autostart and process facilities, writes
// "ready", waits for the file "go", then enables launch at login and asks for a restart.
// Refused, it shows it still answers and exits with 7. A process started by the restart
// writes "restarted {program} {arguments}" and exits.
void run_child_if_asked() {
    const char* dir_text = std::getenv(kDirVariable);
    if (dir_text == nullptr) return;
    const fs::path dir = dir_text;
    const fs::path events = dir / "events";
    if (fs::exists(dir / "started")) {
        std::string line = "restarted " + platform::os::current_exe().string();
        const auto args = platform::os::process_args();
        for (std::size_t i = 1; i < args.size(); ++i) line += " " + args[i];
        append_line(events, line);
        std::_Exit(0);
    }
    append_line(dir / "started", "");

    platform::ShellContext ctx;
    ctx.product_name = "Upgrade Test";
    ctx.identifier = "com.tovrin.upgrade-test";
    platform::AppBuilder b;
    b.plugin(platform::autostart_plugin({"--autostart"}));
    b.plugin(platform::process_plugin([events](const platform::AppHandle& app, const std::string& why) {
        append_line(events, std::string(app ? "" : "no app: ") + "restart failed: " + why);
    }));
    b.setup([](const platform::AppHandle& app) -> platform::Status {
        platform::WindowOptions main;
        main.label = "main";
        main.url = "http://127.0.0.1:9/";
        auto w = platform::build_webview_window(app, main);
        if (!w) return std::move(w).take_error();
        return platform::ok_status();
    });
    auto backend = platform::new_headless_backend();
    platform::HeadlessBackend* driver = backend.get();
    auto app = b.build(ctx, std::move(backend));
    if (!app) std::_Exit(2);
    app->run([driver, dir, events](const platform::AppHandle&, platform::RunEvent& event) {
        if (event.kind != platform::RunEvent::Kind::Ready) return;
        std::thread([driver, dir, events] {
            append_line(events, "ready");
            if (!platform::wait_until([&] { return fs::exists(dir / "go"); }, 30s)) std::_Exit(3);
            auto call = [driver](const std::string& command, platform::Json args = platform::Json::object()) {
                auto answer = driver->inject_ipc("main", command, std::move(args));
                if (answer.wait_for(10s) != std::future_status::ready) std::_Exit(4);
                return answer.get();
            };
            auto enabled = call("plugin:autostart|enable");
            append_line(events, enabled.ok ? "enabled" : "enable failed: " + enabled.value.dump());
            auto restart = call("plugin:process|restart");
            if (restart.ok) return append_line(events, "restart accepted");
            append_line(events, "restart refused: " + restart.value.get<std::string>());
            if (call("plugin:autostart|is_enabled").value == true) append_line(events, "still running");
            call("plugin:process|exit", {{"code", 7}});
        }).detach();
    });
}

class ChildMode : public ::testing::Environment {
    void SetUp() override { run_child_if_asked(); }
};
[[maybe_unused]] auto* const child_mode = ::testing::AddGlobalTestEnvironment(new ChildMode);

// ---- the installed program -------------------------------------------------------------

class Upgrade : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_.parent_path());
        fs::copy_file("/proc/self/exe", bin_);
        fs::permissions(bin_, fs::perms::owner_all);
    }
    void TearDown() override {
        if (pid_ > 0 && wait_exit(1ms) < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Starts the installed copy in child mode with one argument of its own.
    void start() {
        std::vector<std::string> env_store;
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("XDG_CONFIG_HOME=")) env_store.emplace_back(*e);
        env_store.push_back(std::string(kDirVariable) + "=" + tmp_.path().string());
        env_store.push_back("XDG_CONFIG_HOME=" + config().string());
        std::vector<std::string> args_store{bin_.string(), "--kept-argument"};
        std::vector<char*> argv, envp;
        for (auto& a : args_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_store) envp.push_back(e.data());
        envp.push_back(nullptr);
        ASSERT_EQ(::posix_spawn(&pid_, bin_.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        ASSERT_TRUE(wait_event("ready")) << events();
    }

    // The program replaced as a package upgrade does it: the new file renamed over the old.
    void replace_program() {
        const fs::path fresh = bin_.string() + ".dpkg-new";
        fs::copy_file(bin_, fresh);
        fs::rename(fresh, bin_);
    }

    void go() { append_line(tmp_.path() / "go", ""); }

    std::string events() const { return read_text(tmp_.path() / "events"); }
    bool wait_event(const std::string& line) const {
        return platform::wait_until([&] { return events().find(line + "\n") != std::string::npos; }, 30s);
    }
    // The first process's exit code; -1 when it has not ended in time.
    int wait_exit(std::chrono::milliseconds timeout) {
        int status = 0;
        const bool ended = platform::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    fs::path config() const { return tmp_.path() / "config"; }
    std::string entry() const { return read_text(config() / "autostart" / "com.tovrin.upgrade-test.desktop"); }

    TempDir tmp_;
    fs::path bin_ = tmp_.path() / "opt" / "ovelo-app";
    pid_t pid_ = -1;
};

TEST_F(Upgrade, RestartAndLaunchAtLoginUseTheInstalledProgramAfterItWasReplaced) {
    start();
    replace_program();
    go();
    EXPECT_EQ(wait_exit(30s), 0) << events();
    EXPECT_TRUE(wait_event("restarted " + bin_.string() + " --kept-argument")) << events();
    EXPECT_EQ(events().find("restart failed"), std::string::npos) << events();

    const std::string text = entry();
    EXPECT_NE(text.find("\nExec=" + bin_.string() + " --autostart\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=" + bin_.string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("(deleted)"), std::string::npos) << text;
}

TEST_F(Upgrade, ARestartWhoseProgramIsGoneIsLoggedAndTheAppKeepsRunning) {
    start();
    fs::remove(bin_);
    go();
    EXPECT_EQ(wait_exit(30s), 7) << events();
    const std::string why = "restart failed: " + bin_.string() + ": No such file or directory (os error 2)";
    EXPECT_TRUE(wait_event(why)) << events();
    EXPECT_TRUE(wait_event("still running")) << events();
    EXPECT_EQ(events().find("restarted"), std::string::npos) << events();
    // The entry names the installed path, which TryExec finds missing, so it is not run.
    EXPECT_NE(entry().find("\nTryExec=" + bin_.string() + "\n"), std::string::npos) << entry();
}

}  // namespace
