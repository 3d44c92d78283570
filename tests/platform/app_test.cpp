// The application: state registry, plugins, UI-thread jobs, run events and exit codes.
#include <unistd.h>

#include <csignal>
#include <thread>

#include "platform/plugins.h"

#include "support.h"

namespace shelltest {
// Only the type matters here: the registry holds one value per type, so two separate Flag
// instances collide, and the refusal spells the type with its namespace.
struct Flag {
    bool value = false;
};
// Never registered anywhere, so require_state on it takes the fatal path that FatalErrors checks.
struct NeverManaged {};
}  // namespace shelltest

namespace platform_test {
namespace {

using platform::RunEvent;

// Sets the shared flag when destroyed. The test keeps its own copy of the shared_ptr, so it can
// still read the flag after the application has dropped the probe; that shows when registered
// state is released.
struct ReleaseProbe {
    std::shared_ptr<std::atomic<bool>> released;
    ~ReleaseProbe() { released->store(true); }
};

// A second Flag is refused and does not replace the first: lookup and require_state both still
// give the first object. Before any registration, lookup gives null rather than failing.
TEST(StateRegistry, OneValuePerTypeAndTheRefusalNamesTheType) {
    auto app = start();
    const auto& h = app.handle();
    EXPECT_EQ(nullptr, platform::lookup_state<shelltest::Flag>(h));
    auto first = std::make_shared<shelltest::Flag>();
    ASSERT_TRUE(platform::register_state(h, first));
    platform::Status second = platform::register_state(h, std::make_shared<shelltest::Flag>());
    ASSERT_FALSE(second);
    EXPECT_EQ("state for type 'shelltest::Flag' is already being managed", second.error());
    EXPECT_EQ(first, platform::lookup_state<shelltest::Flag>(h));
    EXPECT_EQ(first.get(), &platform::require_state<shelltest::Flag>(h));

    // The builder's manage applies the same one-per-type rule before any application exists, with
    // the same message.
    platform::AppBuilder builder;
    ASSERT_TRUE(builder.manage(std::make_shared<shelltest::Flag>()));
    platform::Status again = builder.manage(std::make_shared<shelltest::Flag>());
    EXPECT_EQ("state for type 'shelltest::Flag' is already being managed", again.error());
}

// A default-constructed weak handle locks to nothing. Inside the block it locks to the running
// application and reaches its state. Once the TestApp is destroyed at the closing brace, lock must
// fail, so a weak handle never keeps the application alive.
TEST(WeakHandle, GivesTheApplicationWhileItLivesAndNeverKeepsIt) {
    EXPECT_FALSE(platform::WeakAppHandle().lock());
    std::optional<platform::WeakAppHandle> weak;
    {
        auto app = start();
        weak.emplace(app.handle());
        auto flag = std::make_shared<shelltest::Flag>();
        ASSERT_TRUE(platform::register_state(app.handle(), flag));
        std::optional<platform::AppHandle> locked = weak->lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ(flag, platform::lookup_state<shelltest::Flag>(*locked));
    }
    EXPECT_FALSE(weak->lock()) << "the application outlived its last handle";
}

TEST(Plugins, SetUpAtBuildInRegistrationOrderAndAFailureFailsTheBuild) {
    Trace trace;
    auto plugin = [&](std::string name, bool fail) {
        platform::Plugin p;
        p.name = name;
        // name and fail are captured by value because the closure runs at build time, after this
        // helper has returned; trace is captured by reference and outlives both builds.
        p.setup = [&trace, name, fail](const platform::AppHandle&) -> platform::Status {
            trace.add(name);
            if (fail) return platform::make_error("no luck");
            return platform::ok_status();
        };
        return p;
    };
    platform::AppBuilder builder;
    builder.plugin(plugin("first", false)).plugin(plugin("second", false)).plugin(plugin("third", false));
    auto built = builder.build(test_context(), platform::new_headless_backend());
    ASSERT_TRUE(built);
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), trace.lines());

    platform::AppBuilder failing;
    failing.plugin(plugin("fine", false)).plugin(plugin("broken", true)).plugin(plugin("never", false));
    auto refused = failing.build(test_context(), platform::new_headless_backend());
    // The trace is shared by both builds, so this list holds the first build's three setups and
    // then this one's. Setup stops at the failing "broken", so "never" is not set up; the error
    // wraps the plugin's own message with its name.
    ASSERT_FALSE(refused);
    EXPECT_EQ("failed to initialize plugin `broken`: no luck", refused.error());
    EXPECT_EQ((std::vector<std::string>{"first", "second", "third", "fine", "broken"}), trace.lines());
}

// 8 threads post 200 jobs each, 1,600 in all, at the same time. Each job appends to its own
// thread's vector without a lock, relying on every job running on the one UI thread, which off_ui
// counts. Jobs of different threads may interleave, but each thread's indexes must come out 0 to
// 199 in order.
TEST(UiThread, JobsRunOnTheUiThreadInPostingOrderPerThread) {
    auto app = start();
    const auto& h = app.handle();
    constexpr int kThreads = 8, kJobs = 200;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> off_ui{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kJobs; ++i)
                ASSERT_TRUE(platform::run_on_ui_thread(h, [&, t, i] {
                    if (!platform::is_ui_thread(h)) ++off_ui;
                    seen[t].push_back(i);
                }));
        });
    for (auto& th : threads) th.join();
    // An empty job posted after every thread has joined; the checks below rely on it returning
    // only after the UI thread has run the 1,600 jobs queued ahead of it.
    ASSERT_TRUE(app.run_sync([] {}));
    EXPECT_EQ(0, off_ui.load());
    std::vector<int> expected(kJobs);
    for (int i = 0; i < kJobs; ++i) expected[i] = i;
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(expected, seen[t]) << "thread " << t;
    // The test's own thread is not the UI thread, so is_ui_thread tells callers apart.
    EXPECT_FALSE(platform::is_ui_thread(h));
}

// Posted from the UI thread itself, the job runs before run_on_ui_thread returns, so the order is
// 1, 2, 3. A queued job would have given 1, 3, 2.
TEST(UiThread, AJobOnTheUiThreadRunsAtOnce) {
    auto app = start();
    std::vector<int> order;
    ASSERT_TRUE(app.run_sync([&] {
        order.push_back(1);
        ASSERT_TRUE(platform::run_on_ui_thread(app.handle(), [&] { order.push_back(2); }));
        order.push_back(3);
    }));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
}

// Once exit_app has ended the loop with code 0, posting returns a failed Status with a message
// instead of queueing a job that would never run.
TEST(UiThread, PostingFailsOnceTheLoopIsGone) {
    auto app = start();
    platform::exit_app(app.handle(), 0);
    ASSERT_EQ(0, app.wait_exit(2s));
    platform::Status s = platform::run_on_ui_thread(app.handle(), [] {});
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
}

// Setup runs first, and each run event then reaches the plugin before the app handler. Kinds print
// as their integer values and -1 means no code, so the expected lines are: Ready without a code,
// the exit request with 7, then the final event without a code. The probe registered in setup must
// already be destroyed when wait_exit returns.
TEST(RunEvents, ReadyAfterSetupThenExitCodeThroughPluginThenApp) {
    Trace trace;
    auto probe = std::make_shared<std::atomic<bool>>(false);
    platform::Plugin plugin;
    plugin.name = "watcher";
    plugin.on_run_event = [&](const platform::AppHandle&, RunEvent& ev) {
        trace.add(fmt::format("plugin {} {}", static_cast<int>(ev.kind), ev.code.value_or(-1)));
    };
    platform::AppBuilder builder;
    builder.plugin(plugin).setup([&, probe](const platform::AppHandle& h) {
        trace.add("setup");
        // Setup returns register_state's Status, so setup fails if the probe cannot be registered.
        return platform::register_state(h, std::make_shared<ReleaseProbe>(ReleaseProbe{probe}));
    });
    auto app = start(std::move(builder), test_context(), [&](const platform::AppHandle&, RunEvent& ev) {
        trace.add(fmt::format("app {} {}", static_cast<int>(ev.kind), ev.code.value_or(-1)));
    });
    platform::exit_app(app.handle(), 7);
    EXPECT_EQ(7, app.wait_exit(2s));
    EXPECT_TRUE(probe->load()) << "shared state is released when the loop ends";
    EXPECT_EQ((std::vector<std::string>{"setup", "plugin 0 -1", "app 0 -1", "plugin 1 7", "app 1 7", "plugin 2 -1",
                                        "app 2 -1"}),
              trace.lines());
}

// Only the first exit request is prevented, as requests counts 1 and then 2. So exit_app(4) leaves
// the application running and exit_app(5) ends it with 5. The counter is atomic because the UI
// thread writes it while the test thread reads it.
TEST(RunEvents, PreventedRequestKeepsTheAppRunning) {
    std::atomic<int> requests{0};
    auto app = start({}, test_context(), [&](const platform::AppHandle&, RunEvent& ev) {
        if (ev.kind == RunEvent::Kind::ExitRequested && ++requests == 1) ev.prevent_exit();
    });
    platform::exit_app(app.handle(), 4);
    // Waiting until the first request has been handled gives the 50 ms check its meaning;
    // otherwise the application might still run only because the request had not arrived.
    ASSERT_TRUE(wait_until([&] { return requests.load() == 1; }, 2s));
    EXPECT_FALSE(app.wait_exit(50ms));
    platform::exit_app(app.handle(), 5);
    EXPECT_EQ(5, app.wait_exit(2s));
}

// Closing one of two windows asks nothing; closing the last raises an exit request with no code.
// If that request is prevented, the application stays up, and exit_app(3) later brings a second
// request with code 3. That request goes through because only codeless requests are prevented.
// Without prevention the application ends with 0.
TEST(RunEvents, LastWindowClosedAsksToExitWithoutCode) {
    for (bool prevent : {true, false}) {
        Trace trace;
        auto app = start({}, test_context(), [&, prevent](const platform::AppHandle&, RunEvent& ev) {
            if (ev.kind != RunEvent::Kind::ExitRequested) return;
            trace.add(ev.code ? std::to_string(*ev.code) : "none");
            if (prevent && !ev.code) ev.prevent_exit();
        });
        build(app, options("one"));
        build(app, options("two"));
        ASSERT_TRUE(app.backend().inject_close_requested("one"));
        EXPECT_TRUE(trace.lines().empty()) << "a window is still open";
        ASSERT_TRUE(app.backend().inject_close_requested("two"));
        EXPECT_EQ(std::vector<std::string>{"none"}, trace.lines());
        if (prevent) {
            EXPECT_FALSE(app.wait_exit(50ms));
            platform::exit_app(app.handle(), 3);
            EXPECT_EQ(3, app.wait_exit(2s));
            EXPECT_EQ((std::vector<std::string>{"none", "3"}), trace.lines());
        } else {
            EXPECT_EQ(0, app.wait_exit(2s));
        }
    }
}

// A setup error ends the application with code 1, prints the error on standard error and never
// delivers Ready. Capture starts before start() because setup runs while the application starts.
TEST(RunEvents, SetupErrorEndsTheAppWithoutReady) {
    std::atomic<bool> ready{false};
    platform::AppBuilder builder;
    builder.setup([](const platform::AppHandle&) { return platform::Status(platform::make_error("broken")); });
    testing::internal::CaptureStderr();
    auto app = start(std::move(builder), test_context(), [&](const platform::AppHandle&, RunEvent& ev) {
        if (ev.kind == RunEvent::Kind::Ready) ready = true;
    });
    EXPECT_EQ(1, app.wait_exit(2s));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to setup app: broken"));
    EXPECT_FALSE(ready.load());
}

// SIGTERM sent to this process takes the same path as exit_app: one exit request with code 0, then
// the exit event, and exit code 0.
TEST(RunEvents, TerminationSignalExitsThroughExitHandling) {
    Trace trace;
    auto app = start({}, test_context(), [&](const platform::AppHandle&, RunEvent& ev) {
        if (ev.kind == RunEvent::Kind::ExitRequested) trace.add("requested " + std::to_string(ev.code.value_or(-1)));
        if (ev.kind == RunEvent::Kind::Exit) trace.add("exit");
    });
    ASSERT_EQ(0, ::kill(::getpid(), SIGTERM));
    EXPECT_EQ(0, app.wait_exit(2s));
    EXPECT_EQ((std::vector<std::string>{"requested 0", "exit"}), trace.lines());
}

// The threadsafe style runs each death statement in a freshly executed child, which matters
// because this process already runs other threads. Each statement must end the child with its
// message: asking for unmanaged state, and running an application whose setup fails.
TEST(FatalErrors, MissingStateAndAFailedSetupEndTheProcessWithTheirMessage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto app = start();
            platform::require_state<shelltest::NeverManaged>(app.handle());
        },
        "state for type 'shelltest::NeverManaged' is not managed");
    EXPECT_DEATH(
        {
            platform::AppBuilder builder;
            builder.setup([](const platform::AppHandle&) { return platform::Status(platform::make_error("no port")); });
            auto app = builder.build(test_context(), platform::new_headless_backend());
            app->run(nullptr);
        },
        "Failed to setup app: no port");
}

// A SecondInstanceHook registered as state receives the arguments and working directory passed to
// second_instance, on the UI thread ("true" in the line). It runs later, hence the wait; the
// arguments are joined with commas.
TEST(SecondInstance, ReachesTheHookOnTheUiThread) {
    Trace trace;
    auto app = start();
    const auto& h = app.handle();
    ASSERT_TRUE(platform::register_state(
        h, std::make_shared<platform::SecondInstanceHook>(platform::SecondInstanceHook{
               [&](const platform::AppHandle& a, std::vector<std::string> args, std::string cwd) {
                   trace.add(fmt::format("{} {} {}", platform::is_ui_thread(a), fmt::join(args, ","), cwd));
               }})));
    app.second_instance({"shell", "--autostart"}, "/tmp");
    ASSERT_TRUE(wait_until([&] { return trace.size() == 1; }, 2s));
    EXPECT_EQ("true shell,--autostart /tmp", trace.lines()[0]);
}

}  // namespace
}  // namespace platform_test
