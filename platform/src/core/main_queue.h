// Jobs for the UI thread: a FIFO drained by an idle source on GLib's default main
// context, which both backends' loops run (gtk_main, g_main_loop_run). Also the loop's
// exit signals (SIGINT, SIGTERM) as main-loop sources.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    ~MainQueue();

    // Any thread. False once the queue was closed.
    bool post(std::function<void()> job);
    // Puts `job` before everything queued so far.
    bool post_front(std::function<void()> job);
    // The loop is ending: jobs not yet started stay unrun (UI thread).
    void stop();
    // Refuses every later job; queued ones are destroyed unrun. Removes the signal sources.
    void close();

    // SIGINT and SIGTERM call `on_signal` on the UI thread until close() (UI thread).
    void watch_exit_signals(std::function<void()> on_signal);

private:
    bool push(std::function<void()> job, bool front);
    static int drain(void* self);
    static int on_exit_signal(void* self);
    void remove_signal_sources();

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
    bool stopped_ = false;
    bool closed_ = false;
    std::function<void()> on_signal_;  // UI thread
    std::vector<unsigned> signal_sources_;
};

}  // namespace platform
