// Named threads, joinable threads and the task runtime's two pools.
#include <glib.h>
#include <pthread.h>

#include <limits.h>
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/app_core.h"
#include "platform/panic.h"

namespace platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
    // The OS keeps 15 bytes of the name; crash reports get the whole name.
    os::set_current_thread_name(start->name);
    os::ensure_alternate_signal_stack();
    start->body();
    return nullptr;
}

Result<pthread_t> start_thread(const std::string& name, std::optional<std::size_t> stack_size,
                               std::function<void()> body, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size) {
        std::size_t size = std::max<std::size_t>(*stack_size, PTHREAD_STACK_MIN);
        if (int err = pthread_attr_setstacksize(&attr, size)) {
            pthread_attr_destroy(&attr);
            return make_error(fmt::format("failed to spawn thread {}: {}", name, std::strerror(err)));
        }
    }
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    auto* start = new ThreadStart{name, std::move(body)};
    pthread_t t;
    int err = pthread_create(&t, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (err) {
        delete start;
        return make_error(fmt::format("failed to spawn thread {}: {}", name, std::strerror(err)));
    }
    return t;
}

}  // namespace

Status spawn_named_thread(const std::string& name, std::optional<std::size_t> stack_size, std::function<void()> body) {
    auto t = start_thread(name, stack_size, std::move(body), true);
    if (!t) return std::move(t).take_error();
    return ok_status();
}

struct JoinHandle::Impl {
    pthread_t thread;
    bool joined = false;
};

JoinHandle::JoinHandle(JoinHandle&&) noexcept = default;
JoinHandle& JoinHandle::operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
        if (impl_ && !impl_->joined) pthread_detach(impl_->thread);
        impl_ = std::move(o.impl_);
    }
    return *this;
}

JoinHandle::~JoinHandle() {
    // A handle dropped without join lets the thread run on by itself.
    if (impl_ && !impl_->joined) pthread_detach(impl_->thread);
}

void JoinHandle::join() {
    if (!impl_ || impl_->joined) return;
    pthread_join(impl_->thread, nullptr);
    impl_->joined = true;
}

Result<JoinHandle> spawn_joinable_thread(const std::string& name, std::optional<std::size_t> stack_size,
                                         std::function<void()> body) {
    auto t = start_thread(name, stack_size, std::move(body), false);
    if (!t) return std::move(t).take_error();
    JoinHandle h;
    h.impl_ = std::make_unique<JoinHandle::Impl>();
    h.impl_->thread = *t;
    return h;
}

// ---- timed jobs --------------------------------------------------------------------------

Status run_on_ui_thread_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> job) {
    if (!app) return make_error("the application is gone");
    struct Timed {
        std::weak_ptr<AppCore> core;
        std::function<void()> job;
    };
    // A timeout on GLib's default main context, which the event loop runs; when it fires,
    // the job joins the UI thread's queue like any posted one.
    const auto ms = static_cast<guint>(std::clamp<std::int64_t>(delay.count(), 0, G_MAXUINT));
    GSource* source = g_timeout_source_new(ms);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* timed = static_cast<Timed*>(data);
            if (auto core = timed->core.lock()) (void)core->post(std::move(timed->job));
            return G_SOURCE_REMOVE;
        },
        new Timed{app.core_ptr(), std::move(job)}, [](gpointer data) { delete static_cast<Timed*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return ok_status();
}

// ---- the pools -------------------------------------------------------------------------

namespace detail {

namespace {

// A GLib thread pool over a queue of our own, so that the jobs of an application that
// ended can be taken back and destroyed without running.
class JobPool {
public:
    explicit JobPool(int max_threads) { pool_ = g_thread_pool_new(&JobPool::work, this, max_threads, FALSE, nullptr); }

    void submit(std::uint64_t owner, std::function<void()> job) {
        {
            std::lock_guard<std::mutex> l(m_);
            if (!closed_.count(owner)) {
                jobs_.push_back({owner, std::move(job)});
                job = nullptr;
            }
        }
        if (job) return;  // the application ended: destroyed here, unrun
        g_thread_pool_push(pool_, GINT_TO_POINTER(1), nullptr);
    }

    void close(std::uint64_t owner) {
        std::deque<Entry> dropped;
        {
            std::lock_guard<std::mutex> l(m_);
            closed_.insert(owner);
            for (auto it = jobs_.begin(); it != jobs_.end();) {
                if (it->owner == owner) {
                    dropped.push_back(std::move(*it));
                    it = jobs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Destroyed outside the lock: a job's captures may submit or close in their destructors.
    }

private:
    struct Entry {
        std::uint64_t owner;
        std::function<void()> job;
    };

    static void work(gpointer, gpointer self) noexcept {
        auto* pool = static_cast<JobPool*>(self);
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> l(pool->m_);
            if (pool->jobs_.empty()) return;
            job = std::move(pool->jobs_.front().job);
            pool->jobs_.pop_front();
        }
        job();
    }

    GThreadPool* pool_ = nullptr;
    std::mutex m_;
    std::deque<Entry> jobs_;
    std::set<std::uint64_t> closed_;
};

// Process-wide and never freed: worker threads may still finish a job at exit.
JobPool& async_pool() {
    static auto* pool = new JobPool(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    return *pool;
}

JobPool& blocking_pool() {
    static auto* pool = new JobPool(64);
    return *pool;
}

}  // namespace

void submit_async(const AppHandle& app, std::function<void()> job) {
    if (!app) return;
    async_pool().submit(app.core().id(), std::move(job));
}

void submit_blocking(const AppHandle& app, std::function<void()> job) {
    if (!app) return;
    blocking_pool().submit(app.core().id(), std::move(job));
}

void close_app_pools(std::uint64_t app_id) {
    async_pool().close(app_id);
    blocking_pool().close(app_id);
}

}  // namespace detail

}  // namespace platform
