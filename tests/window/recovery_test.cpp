// Recovery from web-view process failures: reload, rebuild, and at most three a minute.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "window_fixture.h"

namespace window_test {
namespace {

using Clock = std::chrono::steady_clock;
using ovelo::RecoveryAction;

// Builds the failure event the backend hands to the registered handler; details defaults to empty,
// which the text function renders without the reason and exit-code part.
platform::ProcessFailedArgs failure(std::int32_t kind,
                                    std::optional<platform::ProcessFailedDetails> details = std::nullopt) {
    platform::ProcessFailedArgs args;
    args.kind = kind;
    args.details = details;
    return args;
}

// Checks each kind for both the recovery choice and the log wording: only kinds 0, 1, 2 and 6 lead
// to an action, and every value outside 0 to 9, including a negative and the largest int32, falls
// to the same unrecognised text with no action.
TEST(FailureKinds, NamesAndActions) {
    struct Case {
        std::int32_t kind;
        const char* name;
        RecoveryAction action;
    };
    const Case cases[] = {
        {0, "browser process exited", RecoveryAction::Rebuild},
        {1, "render process exited", RecoveryAction::Reload},
        {2, "render process unresponsive", RecoveryAction::Reload},
        {3, "frame render process exited", RecoveryAction::None},
        {4, "utility process exited", RecoveryAction::None},
        {5, "sandbox helper process exited", RecoveryAction::None},
        {6, "GPU process exited", RecoveryAction::Reload},
        {7, "PPAPI plugin process exited", RecoveryAction::None},
        {8, "PPAPI broker process exited", RecoveryAction::None},
        {9, "unknown process exited", RecoveryAction::None},
        {10, "unrecognised process failure", RecoveryAction::None},
        {-1, "unrecognised process failure", RecoveryAction::None},
        {std::numeric_limits<std::int32_t>::max(), "unrecognised process failure", RecoveryAction::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.action, ovelo::recovery_action_for_kind(c.kind)) << c.kind;
        // Empty details must give the short form "webview <name> (kind <n>)", with no reason or
        // exit code.
        EXPECT_EQ(fmt::format("webview {} (kind {})", c.name, c.kind), ovelo::webview_failure_text(c.kind, {}));
    }
}

TEST(FailureKinds, ReasonAndExitCodeWhenOffered) {
    const char* reasons[] = {"unexpected",    "unresponsive",  "terminated",     "crashed",
                             "launch failed", "out of memory", "profile deleted"};
    // Reason codes 0 through 6 each have a name, and the exit code is printed as eight lowercase
    // hex digits, so 0 becomes 0x00000000.
    for (std::int32_t r = 0; r < 7; ++r)
        EXPECT_EQ(fmt::format("webview render process exited (kind 1, reason {}, exit code 0x00000000)", reasons[r]),
                  ovelo::webview_failure_text(1, platform::ProcessFailedDetails{r, 0}));
    // A reason code past the named range, here 7, prints as unknown while the exit code is still
    // given, written in lowercase hex.
    EXPECT_EQ("webview GPU process exited (kind 6, reason unknown, exit code 0xc0000005)",
              ovelo::webview_failure_text(6, platform::ProcessFailedDetails{7, 0xC0000005u}));
    // A negative reason also reads unknown, and an exit code of -1 cast to uint32 prints as
    // 0xffffffff, so the code is formatted as unsigned.
    EXPECT_EQ("webview browser process exited (kind 0, reason unknown, exit code 0xffffffff)",
              ovelo::webview_failure_text(0, platform::ProcessFailedDetails{-1, static_cast<std::uint32_t>(-1)}));
}

// The window is exclusive at one minute: an entry exactly 60 s old is dropped while one 59.999 s
// old stays, and times after now are kept rather than treated as stale.
TEST(PruneFailureTimes, KeepsTheLastMinuteAndTheFuture) {
    Clock::time_point now = Clock::now();
    std::vector<Clock::time_point> times = {now - 120s, now - 60s, now - 59999ms, now - 1s, now, now + 5s};
    ovelo::prune_failure_times(times, now);
    EXPECT_EQ((std::vector<Clock::time_point>{now - 59999ms, now - 1s, now, now + 5s}), times);
}

// Fixture for tests that drive failures through the backend's main window and count the page
// reloads the backend records for it.
class Recovery : public WindowTest {
protected:
    // The recovery clock, moved by hand.
    void use_manual_clock() {
        auto base = Clock::now();
        // The lambda copies the shared_ptr, so later stores to offset_ move this clock without
        // installing it again; time reads as the base captured here plus the offset in
        // milliseconds.
        ovelo::set_recovery_clock(
            [base, offset = offset_] { return base + std::chrono::milliseconds(offset->load()); });
    }
    // Moves the manual clock before failing, so the failure is timed at exactly that offset.
    void fail_at(std::chrono::milliseconds offset, std::int32_t kind) {
        offset_->store(offset.count());
        fail(kind);
    }

    std::vector<platform::Status> fail(std::int32_t kind,
                                       std::optional<platform::ProcessFailedDetails> details = std::nullopt) {
        // Returns one status per handler the backend called for the event.
        return backend().inject_process_failed("main", failure(kind, details));
    }
    int reloads() { return main_record()->reload_count; }

    // Held through a shared_ptr so the installed clock lambda keeps the counter alive on its own.
    std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(0);
};

// The details give reason 3, which is named crashed, so the log line carries both the reason and
// the exit code before the chosen action.
TEST_F(Recovery, RendererCrashReloadsThePageOnce) {
    start();
    ASSERT_TRUE(build_main().ok());
    auto results = fail(1, platform::ProcessFailedDetails{3, 0xC0000005u});
    ASSERT_EQ(1u, results.size());
    EXPECT_TRUE(results[0].ok());
    EXPECT_TRUE(
        log_has("webview render process exited (kind 1, reason crashed, exit code 0xc0000005); reloading the page"));
    EXPECT_EQ(1, reloads());
}

TEST_F(Recovery, KindsWithoutActionOnlyLog) {
    start();
    ASSERT_TRUE(build_main().ok());
    // Eight failures of kinds with no action, including an unrecognised 10 and a negative -3; each
    // writes one line and none reloads or destroys the window.
    for (std::int32_t kind : {3, 4, 5, 7, 8, 9, 10, -3}) fail(kind);
    EXPECT_EQ(0, reloads());
    EXPECT_TRUE(log_has("webview utility process exited (kind 4); no action"));
    EXPECT_TRUE(log_has("webview unrecognised process failure (kind 10); no action"));
    EXPECT_EQ(8u, log_lines_starting("webview ").size());
    EXPECT_FALSE(main_record()->destroyed);
}

TEST_F(Recovery, UnreadableKindIsReturnedAndNothingElseHappens) {
    start();
    ASSERT_TRUE(build_main().ok());
    platform::ProcessFailedArgs args;
    // The kind itself cannot be read; the handler must return that error unchanged and skip both
    // the log line and any recovery.
    args.kind = platform::make_error("E_INVALIDARG");
    auto results = backend().inject_process_failed("main", args);
    ASSERT_EQ(1u, results.size());
    ASSERT_FALSE(results[0].ok());
    EXPECT_EQ("E_INVALIDARG", results[0].error());
    EXPECT_TRUE(log_lines_starting("webview ").empty());
    EXPECT_EQ(0, reloads());
    // An event with no arguments at all is accepted as ok rather than reported as an error.
    EXPECT_TRUE(ovelo::on_webview_process_failed(handle(), nullptr).ok());
}

// Trace: failures at 0, 10 and 20 s fill the three slots; 30 s and 59.999 s are refused and, being
// refused, are not counted. At 60 s the 0 s entry is exactly a minute old and pruned, leaving 10
// and 20, so it is accepted. At 61 s the entries at 10, 20 and 60 fill the slots again; at 70 s
// the 10 s entry ages out and one more reload is allowed.
TEST_F(Recovery, AtMostThreeRecoveriesInAnyRollingMinute) {
    use_manual_clock();
    start();
    ASSERT_TRUE(build_main().ok());
    const std::string refused =
        "webview render process exited (kind 1); not recovering: too many failures in the last minute";

    fail_at(0s, 1);
    fail_at(10s, 6);
    fail_at(20s, 2);
    EXPECT_EQ(3, reloads());
    fail_at(30s, 1);
    fail_at(59999ms, 1);
    EXPECT_EQ(3, reloads());
    EXPECT_EQ(2u, log_lines_starting(refused).size());
    fail_at(59999ms, 4);  // needs no action whatever the count
    EXPECT_TRUE(log_has("webview utility process exited (kind 4); no action"));

    fail_at(60s, 1);  // the first accepted one is exactly a minute old now
    EXPECT_EQ(4, reloads());
    fail_at(61s, 1);
    EXPECT_EQ(4, reloads());
    fail_at(70s, 1);  // the one at 10 s has aged out
    EXPECT_EQ(5, reloads());
}

TEST_F(Recovery, RefusedReloadIsLogged) {
    start();
    ASSERT_TRUE(build_main().ok());
    // The backend makes the reload itself fail, so the test sees the action announced and then its
    // failure logged under the recovery prefix.
    backend().fail_operation("reload_webview", "page is gone");
    fail(2);
    EXPECT_TRUE(log_has("webview render process unresponsive (kind 2); reloading the page"));
    EXPECT_TRUE(log_has("webview recovery: reload failed: page is gone"));
}

// A web view whose subscription to process failures always fails, to check that watching reports
// the error instead of dropping it.
class RefusingWebview : public platform::NativeWebview {
public:
    platform::Status add_process_failed_handler(platform::ProcessFailedHandler) override {
        return platform::make_error("Unspecified error (0x80004005)");
    }
};

TEST_F(Recovery, FailedSubscriptionIsLogged) {
    start();
    RefusingWebview webview;
    on_ui([&] { ovelo::watch_webview_process_failures(handle(), webview); });
    EXPECT_TRUE(log_has("webview recovery: could not watch process failures: Unspecified error (0x80004005)"));
}

// One rebuild scenario: whether the window was shown before the failure, whether reading its
// visibility fails, and whether it is expected on screen after the rebuild.
struct RebuildCase {
    const char* name;
    bool visible;
    bool visibility_query_fails;
    bool shown_after;
};

void PrintTo(const RebuildCase& c, std::ostream* os) { *os << c.name; }

class Rebuild : public Recovery, public ::testing::WithParamInterface<RebuildCase> {};

TEST_P(Rebuild, BrowserProcessLossRebuildsTheWindowShownOnlyIfItWasVisible) {
    const RebuildCase& c = GetParam();
    start();
    ASSERT_TRUE(build_main("http://127.0.0.1:38480").ok());
    if (c.visible) on_ui([&] { ovelo::bring_main_window_forward(handle()); });
    // The window info query fails after the window was brought forward, so whether it was visible
    // cannot be read when the failure arrives.
    if (c.visibility_query_fails) backend().fail_operation("window_info", "no window information");
    const std::uint64_t old_id = main_record()->id;

    fail(0, platform::ProcessFailedDetails{3, 1});
    EXPECT_TRUE(
        log_has("webview browser process exited (kind 0, reason crashed, exit code 0x00000001); "
                "rebuilding the window"));
    // The rebuild runs apart from the failure handler, so the test waits for its log line and then
    // for rebuild_pending to clear instead of checking at once.
    ASSERT_TRUE(wait_for_log("webview recovery: main window rebuilt"));
    ASSERT_TRUE(platform::wait_until([] { return !ovelo::main_window_state.rebuild_pending.load(); }, 2s));
    EXPECT_TRUE(app().running());
    // Two built-hidden lines: the first build and the rebuild, which is also built hidden and
    // shown afterwards only when flagged.
    EXPECT_EQ(2u, log_lines_starting("window built, hidden (+").size());

    auto rebuilt = main_record();
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(old_id, rebuilt->id);
    EXPECT_FALSE(rebuilt->destroyed);
    // The rebuilt window loads the URL of the first build, which now carries a trailing slash.
    EXPECT_EQ("http://127.0.0.1:38480/", rebuilt->options.url);
    // An unreadable visibility counts as hidden, so the VisibilityUnknown case expects no show.
    EXPECT_EQ(c.shown_after, ovelo::main_window_state.show_after_rebuild.load());
    if (c.shown_after) {
        ASSERT_TRUE(platform::wait_until([&] { return main_visible() && main_record()->focused; }, 2s));
    } else {
        // Waits a while so a late show would be caught before asserting the window stayed hidden.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(main_visible());
    }

    // The new web view is watched too.
    fail(1);
    // The rebuilt record starts with no reloads, so exactly one reload shows the failure handler
    // was attached to the new web view.
    EXPECT_EQ(1, main_record()->reload_count);
}

INSTANTIATE_TEST_SUITE_P(Table, Rebuild,
                         ::testing::Values(RebuildCase{"WasVisible", true, false, true},
                                           RebuildCase{"WasHidden", false, false, false},
                                           RebuildCase{"VisibilityUnknown", true, true, false}),
                         [](const ::testing::TestParamInfo<RebuildCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Recovery, FailedRebuildLeavesTheShellRunningWithoutAWindow) {
    start();
    ASSERT_TRUE(build_main().ok());
    // Window creation fails, so the old window is gone and nothing replaces it; the shell must
    // still clear rebuild_pending and keep running.
    backend().fail_operation("create_window", "display connection lost");
    fail(0);
    ASSERT_TRUE(wait_for_log("webview recovery: rebuild failed: display connection lost"));
    ASSERT_TRUE(platform::wait_until([] { return !ovelo::main_window_state.rebuild_pending.load(); }, 2s));
    EXPECT_TRUE(backend().window_labels().empty());
    EXPECT_FALSE(log_has("webview recovery: main window rebuilt"));
    EXPECT_TRUE(app().running());
}

// The window URL is set by the first build of the process and never cleared, so the
// case without one runs in a fresh process.
[[noreturn]] void rebuild_without_url_in_fresh_process() {
    auto complain = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::_Exit(1);
    };
    // The child must start with no window URL, or the skip path could not be reached.
    if (ovelo::main_window_url()) complain("the window URL is already set");
    // A temporary home named by the process id, with all three XDG variables pointed inside it,
    // puts the log file at a path known here and keeps other runs' files apart.
    fs::path home = fs::temp_directory_path() / ("ovelo-window-nourl-" + std::to_string(::getpid()));
    fs::remove_all(home);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        ::setenv(var, (home / var).c_str(), 1);
    auto app = platform::TestApp::start(platform::AppBuilder{}, test_context(), ovelo::on_run_event);
    if (!app.ok()) complain("the application did not start");
    // Sets the flag a rebuild normally finds set, so the test can check the skip path clears it.
    ovelo::main_window_state.rebuild_pending = true;
    // Run directly on this thread, so its log line and flag change are in place when it returns.
    ovelo::rebuild_main_window_thread(app->handle());
    // Reads the log the shell wrote under the redirected data directory.
    std::ifstream in(home / "XDG_DATA_HOME" / "com.tovrin.ovelo-agent" / "logs" / "desktop.log");
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove_all(home);
    if (log.find(" webview recovery: rebuild skipped, no window URL\n") == std::string::npos) complain("no skip line");
    if (ovelo::main_window_state.rebuild_pending) complain("rebuild still pending");
    if (!app->backend().window_labels().empty()) complain("a window was built");
    // std::_Exit ends the child without running destructors or exit handlers; its exit code is the
    // only result the parent checks.
    std::_Exit(0);
}

TEST(RebuildWithoutUrl, IsSkippedAndLogged) {
    // The threadsafe style re-executes the test binary for the child and runs only this test
    // there, which gives the function the fresh process with no window URL it requires.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(rebuild_without_url_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace window_test
