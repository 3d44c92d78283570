// The "server-monitor" loop against a scripted server, with short timings.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "lib/server.h"
#include "lib/server_session.h"
#include "server_test_util.h"

using namespace std::chrono_literals;
using servertest::Answer;
using servertest::CannedServer;
namespace os = platform::os;

namespace {

const std::string kId = std::string(64, 'e');
// The scripted server lives in this test program, outside the child's tree.
const ovelo::WatchdogTimings kFast{50ms, 200ms, 300ms, false, {}};

os::Child sleeper() {
    os::Command c = os::new_process("sleep");
    os::process_arg(c, "30");
    auto child = os::spawn_process(std::move(c));
    EXPECT_TRUE(child.ok());
    return std::move(child.value());
}

// The messages of desktop.log, without their timestamps.
std::vector<std::string> log_messages(const servertest::ServerApp& app) {
    std::vector<std::string> out;
    std::istringstream in(app.desktop_log());
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
}

// Runs the loop on a thread of its own; true when it ended within the time limit.
bool run_watchdog(const servertest::ServerApp& app, const os::SocketAddr& addr) {
    auto done = std::async(std::launch::async, [&] { ovelo::server_watchdog_loop(app.handle(), kId, addr, kFast); });
    return done.wait_for(20s) == std::future_status::ready;
}

TEST(Watchdog, LogsFailureStreaksRecoveriesAndTheServerExit) {
    servertest::ServerApp app;
    os::Child child = sleeper();
    const pid_t pid = static_cast<pid_t>(child.id());
    ASSERT_TRUE(
        platform::register_state(app.handle(), std::make_shared<ovelo::ServerProcessGuard>(std::move(child))).ok());

    const Answer ok = servertest::good_answer(kId);
    const Answer bad{""};  // closes at once: "empty response"
    Answer ok_then_exit = ok;
    ok_then_exit.before = [pid] {
        ::kill(pid, SIGKILL);
        ostest::eventually([pid] { return !ostest::process_alive(pid); });
    };
    // One lone failure, then a run of two, then a run of three.
    CannedServer server({ok, bad, ok, bad, bad, ok, bad, bad, bad, ok_then_exit}, ok);

    ASSERT_TRUE(run_watchdog(app, server.addr()));
    const auto messages = log_messages(app);
    ASSERT_EQ(messages.size(), 5u) << app.desktop_log();
    const std::regex not_answering(R"(server process is alive but not answering \(2 probes failed over \d+\.\ds\))");
    const std::regex answering(R"(server answering again after \d+\.\ds)");
    EXPECT_TRUE(std::regex_match(messages[0], not_answering)) << messages[0];
    EXPECT_TRUE(std::regex_match(messages[1], answering)) << messages[1];
    EXPECT_TRUE(std::regex_match(messages[2], not_answering)) << messages[2];
    EXPECT_TRUE(std::regex_match(messages[3], answering)) << messages[3];
    EXPECT_EQ(messages[4], "server process exited unexpectedly (signal: 9 (SIGKILL)); see server.log");
    EXPECT_EQ(server.connections(), 10u);
}

// A port answered by a process outside the server's tree: the server is treated as gone
// before anything is probed there.
TEST(Watchdog, AStrangerOnThePortEndsTheTrust) {
    servertest::ServerApp app;
    auto trust = std::make_shared<ovelo::ServerTrust>();
    ASSERT_TRUE(platform::register_state(app.handle(), trust).ok());
    ASSERT_TRUE(platform::register_state(app.handle(), std::make_shared<ovelo::ServerProcessGuard>(sleeper())).ok());
    CannedServer stranger({}, servertest::good_answer(kId));  // held by this test program, not by the child
    ovelo::WatchdogTimings timings = kFast;
    timings.check_listener_owner = true;
    auto done = std::async(std::launch::async,
                           [&] { ovelo::server_watchdog_loop(app.handle(), kId, stranger.addr(), timings); });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    const std::string port = std::to_string(stranger.addr().port);
    EXPECT_EQ(log_messages(app),
              (std::vector<std::string>{
                  "server port " + port + " is not held by the server's processes",
                  "server origin no longer trusted: port " + port + " is held outside the server's process tree"}));
    EXPECT_TRUE(trust->gone);
    EXPECT_EQ(stranger.connections(), 0u);
}

// The end of the server withdraws the trust the moment it comes, before any watchdog
// cycle (none runs here).
TEST(ServerExitWatch, TheServersEndEndsTheTrustAtOnce) {
    servertest::ServerApp app;
    auto trust = std::make_shared<ovelo::ServerTrust>();
    ASSERT_TRUE(platform::register_state(app.handle(), trust).ok());
    os::Child child = sleeper();
    auto watch = child.exit_watch();
    ASSERT_TRUE(watch.ok()) << watch.error();
    auto guard = std::make_shared<ovelo::ServerProcessGuard>(std::move(child));
    ASSERT_TRUE(platform::register_state(app.handle(), guard).ok());
    auto done =
        std::async(std::launch::async, [&] { ovelo::server_exit_watch(app.handle(), std::move(watch.value())); });
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "not before the end";
    EXPECT_FALSE(trust->gone);
    ASSERT_TRUE(guard->child->kill().ok());
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(trust->gone);
    EXPECT_EQ(log_messages(app),
              std::vector<std::string>{"server origin no longer trusted: the server process exited"});
}

TEST(Watchdog, EndsWithoutAGuard) {
    servertest::ServerApp app;
    CannedServer server({}, servertest::good_answer(kId));
    ASSERT_TRUE(run_watchdog(app, server.addr()));
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(log_messages(app).empty());
}

// A failed exit check (as when the process supervisor is lost) is logged once, and the
// watchdog goes on with its cycles: it never goes silent.
TEST(Watchdog, AFailedExitCheckIsLoggedOnceAndTheWatchGoesOn) {
    servertest::ServerApp app;
    os::Child child = sleeper();
    const pid_t pid = static_cast<pid_t>(child.id());
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // reaped behind the handle's back: the check itself fails
    ASSERT_TRUE(
        platform::register_state(app.handle(), std::make_shared<ovelo::ServerProcessGuard>(std::move(child))).ok());
    CannedServer server({}, Answer{""});
    ovelo::WatchdogTimings timings = kFast;
    timings.stop = [&server] { return server.connections() >= 3; };
    auto done =
        std::async(std::launch::async, [&] { ovelo::server_watchdog_loop(app.handle(), kId, server.addr(), timings); });
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    const auto messages = log_messages(app);
    ASSERT_EQ(messages.size(), 2u) << app.desktop_log();
    EXPECT_EQ(messages[0], "server status check failed: No child processes (os error 10)");
    EXPECT_TRUE(std::regex_match(
        messages[1], std::regex(R"(server process is alive but not answering \(2 probes failed over \d+\.\ds\))")))
        << messages[1];
}

}  // namespace
