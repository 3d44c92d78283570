// An application on the headless backend with its loop on a thread of its own.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/app_core.h"
#include "platform/headless.h"
#include "platform/plugins.h"

namespace platform {

// State shared by the test thread and the loop thread; `m` guards `ready` and `exit_code`, and
// `cv` wakes waiters when either changes.
struct TestApp::Impl {
    AppHandle handle;
    // Not owning: the application owns the backend, and this pointer is kept only for the
    // test-facing accessors.
    HeadlessBackend* backend = nullptr;
    std::thread thread;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // Set once, when run_return() ends; its presence is what running() and wait_exit() test.
    std::optional<int> exit_code;
};

TestApp::TestApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TestApp::TestApp(TestApp&&) noexcept = default;
TestApp& TestApp::operator=(TestApp&&) noexcept = default;

// Returns once the loop has raised Ready or has already ended, so the caller may have to check
// running() before driving the backend.
Result<TestApp> TestApp::start(AppBuilder builder, ShellContext context, RunEventHandler handler) {
    auto backend = new_headless_backend();
    // Taken before the move into build(), after which `backend` no longer holds the object.
    HeadlessBackend* raw = backend.get();
    auto app = builder.build(std::move(context), std::move(backend));
    // On a build error no thread has been started, so nothing needs joining.
    if (!app) return std::move(app).take_error();

    auto impl = std::make_unique<Impl>();
    impl->handle = app->handle();
    impl->backend = raw;
    // Impl lives on the heap and moves with `impl_`, so this address stays valid for the handler
    // and the thread; the destructor joins the thread before Impl is freed.
    Impl* state = impl.get();
    // The user's handler runs first, so anything it does on Ready has finished before start()
    // returns.
    RunEventHandler wrapped = [state, handler = std::move(handler)](const AppHandle& h, RunEvent& ev) {
        if (handler) handler(h, ev);
        if (ev.kind == RunEvent::Kind::Ready) {
            std::lock_guard<std::mutex> l(state->m);
            state->ready = true;
            state->cv.notify_all();
        }
    };
    // `mutable` lets the lambda move `wrapped` out of its own capture into run_return().
    impl->thread = std::thread([state, app = std::move(*app), wrapped = std::move(wrapped)]() mutable {
        int code = app.run_return(std::move(wrapped));
        std::lock_guard<std::mutex> l(state->m);
        state->exit_code = code;
        state->cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> l(state->m);
        // Also waking on `exit_code` keeps start() from hanging when the loop ends without ever
        // raising Ready.
        state->cv.wait(l, [&] { return state->ready || state->exit_code.has_value(); });
    }
    return TestApp(std::move(impl));
}

TestApp::~TestApp() {
    // A moved-from TestApp has no state and nothing to stop.
    if (!impl_) return;
    if (running()) {
        // The usual exit is tried first with code 0; the handler may still prevent it.
        exit_app(impl_->handle, 0);
        if (!wait_exit(std::chrono::seconds(2))) {
            // The exit was prevented: end the loop directly.
            std::weak_ptr<AppCore> weak = impl_->handle.core_ptr();
            // The weak pointer lets the posted job do nothing if the core is already gone when it
            // runs.
            impl_->handle.core().post([weak] {
                if (auto core = weak.lock()) core->force_quit();
            });
        }
    }
    // Joined before release(), so the loop thread no longer uses the core when its backend is
    // dropped.
    if (impl_->thread.joinable()) impl_->thread.join();
    // Drops the backend and with it the window callbacks that hold the application.
    impl_->handle.core().release();
}

const AppHandle& TestApp::handle() const { return impl_->handle; }

HeadlessBackend& TestApp::backend() const { return *impl_->backend; }

// Gives the exit code, or an empty optional when the loop is still running after `timeout`; a zero
// timeout only polls.
std::optional<int> TestApp::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(impl_->m);
    impl_->cv.wait_for(l, timeout, [&] { return impl_->exit_code.has_value(); });
    return impl_->exit_code;
}

bool TestApp::running() const {
    std::lock_guard<std::mutex> l(impl_->m);
    return !impl_->exit_code.has_value();
}

// Runs `fn` on the UI thread and waits for it; called from the UI thread, it runs `fn` inline,
// since waiting there would block the thread that has to run the job.
Status TestApp::run_sync(std::function<void()> fn) {
    if (is_ui_thread(impl_->handle)) {
        fn();
        return ok_status();
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    Status posted = run_on_ui_thread(impl_->handle, [done, fn = std::move(fn)] {
        fn();
        done->set_value();
    });
    // A failure to post is returned as it is, and `fn` has not run.
    if (!posted) return posted;
    try {
        future.get();
    } catch (const std::future_error&) {
        return make_error(detail::kLoopGone);
    }
    return ok_status();
}

void TestApp::second_instance(std::vector<std::string> args, std::string cwd) {
    deliver_second_instance(impl_->handle, std::move(args), std::move(cwd));
}

}  // namespace platform
