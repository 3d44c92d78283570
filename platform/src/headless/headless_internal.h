// The headless backend's parts: the backend and its windows (what the shell calls,
// headless_backend.cpp) and the test interface (what tests drive, headless_driver.cpp).
// Window records are plain data that tests read; each live window also has its
// HeadlessWebWindow, owned by the core, through which injected events reach the core.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/main_queue.h"
#include "platform/headless.h"

namespace platform::headless {

// HeadlessWebWindow refers back to its owner through this type before it is defined.
class HeadlessImpl;

// The core-side handle of one headless window: `id_` is the key under which it sits in
// `live_windows_` and by which live() finds its record in `windows_`, and `sink_` is the
// WindowSink given to create_window, through which injected events reach the core.
class HeadlessWebWindow final : public BackendWindow {
public:
    // Only references are stored, so both the owner and the sink must outlive the window.
    HeadlessWebWindow(HeadlessImpl& owner, std::uint64_t id, WindowSink& sink) : owner_(owner), id_(id), sink_(sink) {}
    ~HeadlessWebWindow() override;

    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status focus() override;
    Status minimize() override;
    Status toggle_maximize() override;
    Status set_fullscreen(bool fullscreen) override;
    Status start_dragging() override;
    Status set_title(const std::string& title) override;
    Status set_theme(std::optional<Theme> theme) override;
    Status set_background_color(std::optional<Rgba> color) override;
    Result<WindowInfo> info() override;
    Status set_placement(const WindowPlacement& placement) override;
    Status reload() override;
    Status load_url(const std::string& url) override;
    Result<std::string> url() override;
    Status native_webview() override;
    Status emit(const std::string& event, const Json& payload) override;
    void show_popup(const Menu& menu, std::optional<LogicalPosition> position,
                    std::function<void(Status)> on_closed) override;
    Status set_menu(const std::optional<Menu>& menu) override;
    Status update_menu_item(const MenuItem& item) override;
    Result<WebviewBounds> webview_bounds() override;
    Status toggle_devtools() override;

    WindowSink& sink() { return sink_; }
    std::uint64_t id() const { return id_; }

private:
    template <class F>
    Status update(const char* op, F&& fn);

    // A reference, not a pointer: a window can never be detached from its backend, and the backend
    // must outlive it.
    HeadlessImpl& owner_;
    const std::uint64_t id_;
    WindowSink& sink_;
};

// The backend state is split by thread: members under "UI-thread only" are touched only on the
// loop thread, and records under `m_` may be read and written from any thread, which is how test
// code on another thread sees what the shell did.
class HeadlessImpl final : public HeadlessBackend {
public:
    ~HeadlessImpl() override = default;

    // ---- what the shell calls (headless_backend.cpp) ----
    std::string name() const override { return "headless"; }
    void init(BackendInit init) override;
    void run() override;
    void quit() override;
    Result<std::unique_ptr<BackendWindow>> create_window(const WindowOptions& options, WindowSink& sink) override;
    Status build_tray(const TrayBuilder& builder) override;
    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) override;
    Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) override;
    Status update_page_tray_item(const std::string& id, const MenuItem& item) override;
    Result<std::vector<MonitorInfo>> monitors() override;
    Result<std::pair<int, int>> cursor_position() override;

    // ---- what tests drive (headless_driver.cpp) ----
    std::optional<HeadlessWindow> window(const std::string& label) const override;
    std::vector<std::string> window_labels() const override;
    std::optional<HeadlessTray> tray() const override;
    std::map<std::string, PageTray> page_trays() const override;
    std::vector<HeadlessEmit> emitted() const override;
    std::vector<HeadlessEmit> emitted(const std::string& window_label) const override;
    std::vector<HeadlessDialog> dialogs() const override;
    bool inject_close_requested(const std::string& label) override;
    bool inject_destroyed(const std::string& label) override;
    bool inject_window_event(const std::string& label, WindowEvent::Kind kind) override;
    bool inject_window_change(const std::string& label, const HeadlessWindowChange& change) override;
    bool inject_navigation(const std::string& label, const std::string& url) override;
    bool inject_frame_navigation(const std::string& label, const std::string& url) override;
    std::optional<std::string> inject_download(const std::string& label, const std::string& url,
                                               const std::string& suggested_name) override;
    bool inject_new_window(const std::string& label, const std::string& url, bool user_gesture) override;
    std::optional<std::uint64_t> inject_document_committed(const std::string& label, const std::string& url) override;
    bool inject_page_load(const std::string& label, const std::string& url, PageLoadEvent event) override;
    bool inject_title_changed(const std::string& label, const std::string& title) override;
    void inject_menu_click(const std::string& id) override;
    void inject_tray_event(const TrayIconEvent& event) override;
    // The flag is atomic, so tests may flip it from any thread without taking `m_`.
    void set_tray_host_present(bool present) override { tray_host_present_ = present; }
    bool tray_host_present() override { return tray_host_present_; }
    void set_monitors(std::vector<MonitorInfo> monitors) override;
    std::vector<Status> inject_process_failed(const std::string& label, const ProcessFailedArgs& args) override;
    std::future<IpcAnswer> inject_ipc(const std::string& label, const std::string& command, Json args,
                                      std::string page_url, bool local_origin, std::uint64_t document) override;
    std::optional<AssetResponse> request_asset(const std::string& path) override;
    std::optional<HeadlessPopup> wait_popup(std::chrono::milliseconds timeout) override;
    bool close_popup(std::optional<std::string> clicked_id, std::chrono::milliseconds click_delay,
                     PopupClickOrder order) override;
    std::optional<HeadlessDialog> wait_dialog(std::chrono::milliseconds timeout) override;
    bool close_dialog(bool ok) override;
    void fail_operation(const std::string& operation, const std::string& message) override;
    void clear_failure(const std::string& operation) override;

    // ---- shared by both halves and the windows ----
    bool is_ui_thread() const { return ui_.load() == std::this_thread::get_id(); }
    // Gives false before `queue_` is set, so jobs posted too early are refused rather than lost
    // silently, and also when the queue itself refuses the job.
    bool post(std::function<void()> job) { return queue_ && queue_->post(std::move(job)); }
    // The message is looked up in `failures_` by operation name; an empty optional means the
    // operation proceeds normally.
    std::optional<std::string> failure(const char* op) const;
    // Under m_: the live record with this id.
    HeadlessWindow* live(std::uint64_t id);
    void window_closed(std::uint64_t id);  // a HeadlessWebWindow ends
    // Only one popup is held at a time in `open_popup_`; `on_closed` receives the Status the popup
    // ends with.
    void open_popup(const std::string& label, const Menu& menu, std::optional<LogicalPosition> position,
                    std::function<void(Status)> on_closed);

    // Runs `fn` on the UI thread and gives its result; `fallback` when the loop is gone.
    template <class R, class F>
    R on_ui(R fallback, F&& fn);
    // On the UI thread: the live window with this label, or nullptr.
    HeadlessWebWindow* live_window(const std::string& label);

    // The callbacks into the core, set by init().
    BackendEvents events_;
    // Shared with the core; jobs posted here run on the loop thread.
    std::shared_ptr<MainQueue> queue_;
    // The GLib main loop run() drives; null when no loop exists.
    GMainLoop* loop_ = nullptr;
    bool quit_requested_ = false;
    // A default-constructed id matches no running thread, so is_ui_thread() is false everywhere
    // until the loop thread records its id here.
    std::atomic<std::thread::id> ui_{};
    // Window ids start at 1 and are keys of `live_windows_`.
    std::uint64_t next_id_ = 1;

    // UI-thread only.
    std::map<std::uint64_t, HeadlessWebWindow*> live_windows_;  // the test driver's way in
    // Keeps the callback together with the popup it belongs to, so the callback can be called with
    // the Status the popup closes with.
    struct OpenPopup {
        HeadlessPopup popup;
        std::function<void(Status)> on_closed;
    };
    // Empty when no popup is open.
    std::optional<OpenPopup> open_popup_;
    // A set, so each timer id is held at most once.
    std::set<unsigned> timers_;

    // Records read from any thread.
    mutable std::mutex m_;
    // Used with `m_`, so waiting threads see records as they change.
    std::condition_variable cv_;
    // Plain records, copied out to tests by window() and window_labels().
    std::vector<HeadlessWindow> windows_;
    std::optional<HeadlessTray> tray_;
    std::map<std::string, PageTray> page_trays_;
    std::vector<HeadlessEmit> emitted_;
    std::vector<HeadlessDialog> dialogs_;
    // Kept under the same lock as `dialogs_`.
    std::vector<std::function<void(bool)>> dialog_callbacks_;
    // A deque: popups are added at one end and can be taken from the other in the order they were
    // shown.
    std::deque<HeadlessPopup> shown_popups_;
    // Operation name to failure message.
    std::map<std::string, std::string> failures_;
    // True by default: a tray host counts as present until a test says otherwise.
    std::atomic<bool> tray_host_present_{true};
    // Empty until set_monitors() is called.
    std::optional<std::vector<MonitorInfo>> monitors_;  // guarded by m_
};

// Blocks the calling thread until `fn` has run on the loop thread; R must be returnable by value
// because both `fallback` and the result are handed back.
template <class R, class F>
R HeadlessImpl::on_ui(R fallback, F&& fn) {
    // On the loop thread itself `fn` runs inline: posting and then waiting would block the very
    // thread that has to run the job.
    if (is_ui_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // `fn` is captured by reference, which holds only because this call waits on the future before
    // returning; a refused post returns `fallback` without running `fn`.
    if (!post([promise, &fn] { promise->set_value(fn()); })) return fallback;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fallback;  // dropped unrun: the loop ended first
    }
}

}  // namespace platform::headless
