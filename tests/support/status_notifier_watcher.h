// A stand-in for a desktop's tray on the session bus: owns org.kde.StatusNotifierWatcher
// on a connection of its own, served on a thread of its own, while it lives. It says
// whether a status-notifier host is registered and accepts the items and hosts that
// register with it, as a desktop's watcher does.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _GMainContext;
struct _GMainLoop;

namespace test_support {

class StandInWatcher {
public:
    explicit StandInWatcher(bool host_registered);
    ~StandInWatcher();
    StandInWatcher(const StandInWatcher&) = delete;
    StandInWatcher& operator=(const StandInWatcher&) = delete;

    // Whether it owns the name (false when there is no session bus or another watcher runs).
    bool serving() const { return state_ == State::Serving; }
    // The items registered so far (their service names or object paths, as sent).
    std::vector<std::string> items();

private:
    enum class State { Starting, Serving, Failed };

    void serve();
    friend struct WatcherCalls;

    const bool host_;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    State state_ = State::Starting;
    std::vector<std::string> items_;
    _GMainContext* context_ = nullptr;
    _GMainLoop* loop_ = nullptr;
};

}  // namespace test_support
