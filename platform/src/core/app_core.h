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

#include "core/main_queue.h"
#include "platform/app.h"
#include "platform/backend.h"
#include "platform/command_table.h"
#include "platform/ipc.h"
#include "platform/menu.h"
#include "platform/window.h"

namespace platform::detail {

namespace facilities {
class Facilities;
}

inline constexpr const char* kLoopGone = "the event loop is no longer running";
inline constexpr const char* kWindowNotFound = "window not found";

// Whom an event is for, and whom a listener hears: every target, the application, or the
// window (and its web view) of a label.
struct EventTarget {
    enum class Kind { Any, App, Label } kind = Kind::Any;
    std::string label;
    // Whether an event sent to `to` reaches a listener of this target.
    bool hears(const EventTarget& to) const {
        return kind == Kind::Any || to.kind == Kind::Any || (kind == to.kind && label == to.label);
    }
};

struct WindowEntry {
    std::uint64_t id = 0;
    std::string label;
};

// The core's record of one window: it owns the backend's window object, receives that
// window's events (the WindowSink) and holds its web view's process-failed handlers.
class WindowRecord final : public WindowSink, public NativeWebview, public std::enable_shared_from_this<WindowRecord> {
public:
    WindowRecord(std::weak_ptr<AppCore> core, WindowEntry entry, const WindowOptions& options);

    const WindowEntry entry;
    std::unique_ptr<BackendWindow> native;  // UI thread

    void close_requested() override;
    void destroyed() override;
    void window_event(WindowEvent::Kind kind) override;
    bool navigation(const std::string& url) override;
    bool frame_navigation(const std::string& url) override;
    std::optional<std::string> download(const std::string& url, const std::string& suggested_name) override;
    void new_window(const std::string& url, bool user_gesture) override;
    std::uint64_t document_committed(const std::string& url) override;
    void page_load(const std::string& url, PageLoadEvent event) override;
    void title_changed(const std::string& title) override;
    void ipc(Invocation call, Reply::Sink to_page) override;
    std::vector<Status> process_failed(const ProcessFailedArgs& args) override;

    Status add_process_failed_handler(ProcessFailedHandler handler) override;

    // Whether the window's current top-frame document may use the bridge: it was admitted
    // when it committed and still is (UI thread).
    bool document_admitted() const;
    // Sends an event to the page's listeners, if its document is admitted; otherwise
    // nothing is delivered (UI thread). Listeners made with a target hear it when `to`
    // reaches their target (none: this window).
    Status emit_to_page(const std::string& event, const Json& payload,
                        const std::optional<EventTarget>& to = std::nullopt);
    // Sends a message to one of the page's callbacks (UI thread).
    Status call_back(std::uint64_t callback, const Json& payload);
    // Tells the page what happened to its window, unless the page already has what the
    // event reports (UI thread). None: the window was just made; its state as it is now
    // counts as known.
    void tell_page(std::optional<WindowEvent::Kind> kind);

private:
    // The top frame's document: numbered from 1 at each commit; 0 until the first commit,
    // when the backend's page URL of each call stands for it.
    struct Document {
        std::uint64_t id = 0;
        std::string url;
        bool admitted = true;
    };
    bool admits(const std::string& url) const;

    std::weak_ptr<AppCore> core_;
    Document document_;
    std::uint64_t documents_ = 0;
    std::function<bool(const Url&)> on_navigation_;
    std::function<bool(const Url&)> on_frame_navigation_;
    std::function<std::optional<std::filesystem::path>(const Url&, const std::string&)> on_download_;
    std::function<void(const NewWindowRequest&)> on_new_window_;
    std::function<void(const Webview&, const Url&, PageLoadEvent)> on_page_load_;
    std::function<void(const Webview&, const std::string&)> on_title_changed_;
    std::vector<ProcessFailedHandler> failure_handlers_;
    // What the page was last told of the window, by topic (tell_page).
    std::map<std::string, Json> told_;
};

}  // namespace platform::detail

namespace platform {

// The shared state behind every AppHandle.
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
    // Told why the program could not be started again once the loop has ended.
    std::function<void(const std::string&)> restart_failed;
    // After the loop ended: drops the backend and every handler (breaks reference cycles).
    void release();

    // ---- windows ----
    std::optional<detail::WindowEntry> window_by_id(std::uint64_t id) const;
    std::optional<detail::WindowEntry> window_by_label(const std::string& label) const;
    std::vector<detail::WindowEntry> windows() const;
    bool has_window(std::uint64_t id) const { return window_by_id(id).has_value(); }
    Window make_window(const detail::WindowEntry& e) { return Window(handle(), e.id, e.label); }

    // UI thread only.
    Backend& backend() { return *backend_; }
    Result<Window> create_window(WindowOptions options);
    // The window's record; nullptr once it is gone.
    std::shared_ptr<detail::WindowRecord> window_record(std::uint64_t id) const;
    // The window's backend object (it keeps the record alive); nullptr once the window is gone.
    std::shared_ptr<BackendWindow> native_window(std::uint64_t id) const;
    void close_requested(std::uint64_t id);
    // The window is gone: its native window is destroyed (when it is not yet), its record
    // dropped, Destroyed delivered, and the exit requested when it was the last one.
    void window_gone(std::uint64_t id);
    void window_event(const detail::WindowEntry& e, WindowEvent::Kind kind);
    void ipc(const detail::WindowEntry& e, Invocation call, Reply::Sink to_page);
    void dispatch(Invocation& inv);
    Status emit_all(const std::string& event, const Json& payload);
    // To the listeners in every page that `to` reaches.
    Status emit_to(const detail::EventTarget& to, const std::string& event, const Json& payload);

    // ---- tray and menus (UI thread) ----
    void add_tray(const TrayBuilder& builder);
    // What pages made through the stock facilities (UI thread).
    detail::facilities::Facilities& facilities();

private:
    void on_ready(bool return_on_fatal);
    void deliver_run_event(RunEvent& ev);
    void deliver_window_event(const detail::WindowEntry& e, WindowEvent& ev);
    void menu_clicked(const std::string& id);
    void tray_event(const TrayIconEvent& ev);
    void finish();

    const std::uint64_t id_;
    ShellContext context_;

    const std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
    std::unique_ptr<Backend> backend_;
    std::atomic<std::thread::id> ui_thread_{};
    std::atomic<Phase> phase_{Phase::Built};

    mutable std::mutex m_;
    std::vector<std::shared_ptr<const Plugin>> plugins_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::uint64_t, std::shared_ptr<detail::WindowRecord>> windows_;
    std::uint64_t next_window_id_ = 1;

    // UI thread only.
    RunEventHandler run_handler_;
    std::vector<MenuEventHandler> tray_menu_handlers_;
    std::function<void(const AppHandle&, const TrayIconEvent&)> tray_icon_handler_;
    int exit_code_ = 0;
    bool fatal_ = false;
    std::unique_ptr<detail::facilities::Facilities> facilities_;
    std::atomic<bool> restart_requested_{false};

    mutable std::mutex wait_m_;
    std::condition_variable wait_cv_;
    bool finished_ = false;
};

}  // namespace platform

namespace platform::detail {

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

// Worker pools: jobs of an application that ended are destroyed unrun.
void close_app_pools(std::uint64_t app_id);

}  // namespace platform::detail
