// The shared state behind every AppHandle: context, backend, handlers, plugins, state
// registry, window records and the run loop's phase. Backend events arrive here on the
// UI thread; everything else reaches the UI thread through post().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/app.h"
#include "platform/backend.h"
#include "platform/ipc.h"
#include "platform/menu.h"
#include "platform/window.h"

namespace platform::detail {

namespace facilities {
class Facilities;
}

inline constexpr const char* kLoopGone = "the event loop is no longer running";
inline constexpr const char* kWindowNotFound = "window not found";

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    enum class Phase { Built, Running, Exiting, Finished };

    AppCore(ShellContext context, std::unique_ptr<Backend> backend);
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    AppHandle handle() { return AppHandle(shared_from_this()); }
    const ShellContext& context() const { return context_; }
    std::uint64_t id() const { return id_; }

    // Set by the builder before the loop runs.
    MenuEventHandler menu_handler;
    CommandHandler command_handler;
    SetupHook setup_hook;
    WindowEventHandler window_handler;

    // ---- plugins and state ----
    Status setup_and_add_plugin(Plugin plugin);
    std::vector<std::shared_ptr<const Plugin>> plugins() const;
    Status register_state(std::type_index type, const char* type_name, std::shared_ptr<void> value);
    std::shared_ptr<void> lookup_state(std::type_index type) const;

    // ---- threads ----
    bool is_ui_thread() const;
    // Any thread: queues `job` for the UI thread. False once the loop is gone.
    bool post(std::function<void()> job);
    Phase phase() const { return phase_.load(); }

    // Waits (not on the UI thread) until `done` holds or the loop has finished.
    // `done` is evaluated under the wait lock; results are published with notify().
    void wait_until(const std::function<bool()>& done);
    template <class F>
    void publish(F&& set) {
        {
            std::lock_guard<std::mutex> l(wait_m_);
            set();
        }
        wait_cv_.notify_all();
    }
    bool finished() const;

    // ---- the loop (UI thread) ----
    int run_loop(RunEventHandler handler, bool return_on_fatal);
    void request_exit(std::optional<int> code);
    void force_quit();
    void set_restart_requested(bool v) { restart_requested_ = v; }
    bool restart_requested() const { return restart_requested_; }
    // After the loop ended: drops the backend and every handler (breaks reference cycles).
    void release();

    // ---- windows ----
    struct WindowEntry {
        std::uint64_t id = 0;
        std::string label;
    };
    std::optional<WindowEntry> window_by_id(std::uint64_t id) const;
    std::optional<WindowEntry> window_by_label(const std::string& label) const;
    std::vector<WindowEntry> windows() const;
    bool has_window(std::uint64_t id) const { return window_by_id(id).has_value(); }
    Window make_window(const WindowEntry& e) { return Window(handle(), e.id, e.label); }

    // UI thread only.
    Backend& backend() { return *backend_; }
    Result<Window> create_window(WindowOptions options);
    void close_requested(std::uint64_t id);
    Status emit_all(const std::string& event, const Json& payload);

    // ---- tray and menus (UI thread) ----
    void add_tray(const TrayBuilder& builder);
    // What pages made through the stock facilities (UI thread).
    facilities::Facilities& facilities();

private:
    void on_ready(bool return_on_fatal);
    void deliver_run_event(RunEvent& ev);
    void deliver_window_event(const WindowEntry& e, WindowEvent& ev);
    void destroyed(std::uint64_t id);
    void window_event(std::uint64_t id, WindowEvent::Kind kind);
    void menu_clicked(const std::string& id);
    void tray_event(const TrayIconEvent& ev);
    void ipc(IpcRequest request);
    void install_signal_sources();
    void remove_signal_sources();
    void finish();

    const std::uint64_t id_;
    ShellContext context_;

    mutable std::mutex backend_m_;   // guards backend_ against release() while posting
    std::unique_ptr<Backend> backend_;
    std::atomic<std::thread::id> ui_thread_{};
    std::atomic<Phase> phase_{Phase::Built};

    mutable std::mutex m_;
    std::vector<std::shared_ptr<const Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::uint64_t, WindowEntry> windows_;
    std::uint64_t next_window_id_ = 1;

    // UI thread only.
    RunEventHandler run_handler_;
    std::vector<MenuEventHandler> tray_menu_handlers_;
    std::function<void(const AppHandle&, const TrayIconEvent&)> tray_icon_handler_;
    int exit_code_ = 0;
    bool fatal_ = false;
    std::vector<unsigned> signal_sources_;
    std::unique_ptr<facilities::Facilities> facilities_;
    std::atomic<bool> restart_requested_{false};

    mutable std::mutex wait_m_;
    std::condition_variable wait_cv_;
    bool finished_ = false;
};

// Runs `fn` on the UI thread and gives its result: at once on the UI thread, else
// posted and waited for. R is a Result<T> or Status.
template <class R>
R call_on_ui(const std::shared_ptr<AppCore>& core, std::function<R()> fn) {
    if (!core) return R(make_error("the application is gone"));
    if (core->is_ui_thread()) return fn();
    auto slot = std::make_shared<std::optional<R>>();
    std::weak_ptr<AppCore> weak = core;
    bool posted = core->post([weak, slot, fn = std::move(fn)] {
        R r = fn();
        if (auto c = weak.lock()) c->publish([&] { *slot = std::move(r); });
    });
    if (!posted) return R(make_error(kLoopGone));
    core->wait_until([&] { return slot->has_value(); });
    if (!slot->has_value()) return R(make_error(kLoopGone));
    return std::move(**slot);
}

std::shared_ptr<AppCore> core_of(const AppHandle& app);

// Starts (or restarts) the watch behind exit_signal_received.
void arm_exit_signal_watch();

// Ends the process through std::terminate with `message` (what a crash hook reports).
[[noreturn]] void fatal_error(const std::string& message);

// The stock commands of the core ("plugin:window|...", "plugin:event|...", "plugin:app|...").
// True when `area`/`command` names one; it has then been answered or will be.
bool run_stock_command(AppCore& core, const std::string& area, const std::string& command, Invocation& inv);

// Worker pools: jobs of an application that ended are destroyed unrun.
void close_app_pools(std::uint64_t app_id);

}  // namespace platform::detail
