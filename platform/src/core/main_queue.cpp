// The UI thread's job queue and exit signals on GLib's default main context.
#include "core/main_queue.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

namespace platform {

MainQueue::~MainQueue() { remove_signal_sources(); }

bool MainQueue::post(std::function<void()> job) { return push(std::move(job), false); }

bool MainQueue::post_front(std::function<void()> job) { return push(std::move(job), true); }

bool MainQueue::push(std::function<void()> job, bool front) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        if (front)
            jobs_.push_front(std::move(job));
        else
            jobs_.push_back(std::move(job));
        schedule = !scheduled_ && !stopped_;
        scheduled_ = scheduled_ || schedule;
    }
    if (schedule) {
        // The source keeps the queue alive until it ran.
        auto* keep = new std::shared_ptr<MainQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::drain), keep,
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
    return true;
}

int MainQueue::drain(void* data) {
    MainQueue& self = **static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;  // what was queued when this pass began
    {
        std::lock_guard<std::mutex> lock(self.mutex_);
        if (self.jobs_.empty() || self.stopped_) {
            self.scheduled_ = false;
            return G_SOURCE_REMOVE;
        }
        batch.swap(self.jobs_);
    }
    while (!batch.empty()) {
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            if (self.stopped_) {  // the rest stays queued, unrun, until close()
                self.jobs_.insert(self.jobs_.begin(), std::make_move_iterator(batch.begin()),
                                  std::make_move_iterator(batch.end()));
                break;
            }
        }
        auto job = std::move(batch.front());
        batch.pop_front();
        if (job) job();
    }
    return G_SOURCE_CONTINUE;  // once more, for jobs posted meanwhile
}

void MainQueue::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
}

void MainQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        stopped_ = true;
        dropped.swap(jobs_);
    }
    remove_signal_sources();
    on_signal_ = nullptr;
    // `dropped` is destroyed here, outside the lock: a job's destructor may post.
}

void MainQueue::watch_exit_signals(std::function<void()> on_signal) {
    on_signal_ = std::move(on_signal);
    if (!signal_sources_.empty()) return;
    // A closed terminal (SIGHUP) ends the shell like Ctrl-C and SIGTERM: through the exit path.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal_sources_.push_back(
            g_unix_signal_add(sig, reinterpret_cast<GSourceFunc>(&MainQueue::on_exit_signal), this));
}

int MainQueue::on_exit_signal(void* data) {
    auto* self = static_cast<MainQueue*>(data);
    if (self->on_signal_) self->on_signal_();
    return G_SOURCE_CONTINUE;
}

void MainQueue::remove_signal_sources() {
    for (unsigned id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
}

}  // namespace platform
