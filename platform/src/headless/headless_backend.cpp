// The headless backend: a GLib main loop on the default main context, with windows,
// popups, dialogs and the tray kept as records that tests read and drive.
#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/headless.h"

namespace platform {

namespace {

constexpr const char* kNoWindow = "window not found";

class HeadlessImpl;

class HeadlessNative final : public NativeWebview {
public:
    HeadlessNative(HeadlessImpl* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Status add_process_failed_handler(ProcessFailedHandler handler) override;

private:
    HeadlessImpl* owner_;
    std::uint64_t id_;
};

class HeadlessImpl final : public HeadlessBackend {
public:
    ~HeadlessImpl() override {
        std::lock_guard<std::mutex> l(qm_);
        if (idle_id_) g_source_remove(idle_id_);
    }

    std::string name() const override { return "headless"; }

    void init(BackendEvents events, const ShellContext&) override { events_ = std::move(events); }

    // ---- the loop ----------------------------------------------------------------------

    void run(std::function<void()> on_ready) override {
        ui_ = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> l(qm_);
            state_ = LoopState::Running;
        }
        loop_ = g_main_loop_new(nullptr, FALSE);
        on_ready();
        if (!quit_requested_) g_main_loop_run(loop_);
        teardown();
    }

    void quit() override {
        quit_requested_ = true;
        if (loop_) g_main_loop_quit(loop_);
    }

    bool post(std::function<void()> job) override {
        std::lock_guard<std::mutex> l(qm_);
        if (state_ == LoopState::Gone) return false;
        queue_.push_back(std::move(job));
        if (!idle_id_) idle_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &HeadlessImpl::drain, this, nullptr);
        return true;
    }

    bool is_ui_thread() const override { return ui_.load() == std::this_thread::get_id(); }

    // ---- windows -------------------------------------------------------------------------

    Status create_window(std::uint64_t id, const WindowOptions& options, BackendWindowCallbacks callbacks) override {
        if (auto f = failure("create_window")) return make_error(*f);
        HeadlessWindow w;
        w.id = id;
        w.label = options.label;
        w.url = options.url;
        w.title = options.title;
        w.visible = options.visible;
        w.focused = options.visible;
        w.theme = options.theme;
        w.background_color = options.background_color;
        w.init_scripts = options.init_scripts;
        w.width = static_cast<int>(options.inner_size.width);
        w.height = static_cast<int>(options.inner_size.height);
        w.options = options;
        {
            std::lock_guard<std::mutex> l(m_);
            windows_.push_back(std::move(w));
        }
        callbacks_[id] = std::move(callbacks);
        return ok_status();
    }

    Status destroy_window(std::uint64_t id) override {
        if (auto f = failure("destroy_window")) return make_error(*f);
        if (!mark_destroyed(id)) return make_error(kNoWindow);
        if (events_.destroyed) events_.destroyed(id);
        return ok_status();
    }

    Status show_window(std::uint64_t id) override {
        return update("show_window", id, [](HeadlessWindow& w) { w.visible = true; });
    }
    Status hide_window(std::uint64_t id) override {
        return update("hide_window", id, [](HeadlessWindow& w) {
            w.visible = false;
            w.focused = false;
        });
    }
    Status unminimize_window(std::uint64_t id) override {
        return update("unminimize_window", id, [](HeadlessWindow& w) { w.minimized = false; });
    }
    Status focus_window(std::uint64_t id) override {
        if (auto f = failure("focus_window")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        HeadlessWindow* target = live(id);
        if (!target) return make_error(kNoWindow);
        for (auto& w : windows_) w.focused = false;
        target->focused = true;
        return ok_status();
    }
    Status minimize_window(std::uint64_t id) override {
        return update("minimize_window", id, [](HeadlessWindow& w) {
            w.minimized = true;
            w.focused = false;
        });
    }
    Status toggle_maximize_window(std::uint64_t id) override {
        return update("toggle_maximize_window", id, [](HeadlessWindow& w) { w.maximized = !w.maximized; });
    }
    Status start_dragging_window(std::uint64_t id) override {
        return update("start_dragging_window", id, [](HeadlessWindow& w) { ++w.drag_count; });
    }
    Status set_window_title(std::uint64_t id, const std::string& title) override {
        return update("set_window_title", id, [&](HeadlessWindow& w) { w.title = title; });
    }
    Status set_window_theme(std::uint64_t id, std::optional<Theme> theme) override {
        return update("set_window_theme", id, [&](HeadlessWindow& w) { w.theme = theme; });
    }
    Status set_window_background_color(std::uint64_t id, std::optional<Rgba> color) override {
        return update("set_window_background_color", id, [&](HeadlessWindow& w) { w.background_color = color; });
    }
    Status set_window_placement(std::uint64_t id, const WindowPlacement& p) override {
        return update("set_window_placement", id, [&](HeadlessWindow& w) {
            if (p.position) std::tie(w.x, w.y) = *p.position;
            if (p.size) std::tie(w.width, w.height) = *p.size;
            if (p.maximized) w.maximized = *p.maximized;
        });
    }
    Status reload_webview(std::uint64_t id) override {
        return update("reload_webview", id, [](HeadlessWindow& w) { ++w.reload_count; });
    }
    Status load_url(std::uint64_t id, const std::string& url) override {
        return update("load_url", id, [&](HeadlessWindow& w) { w.url = url; });
    }

    Result<WindowInfo> window_info(std::uint64_t id) override {
        if (auto f = failure("window_info")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        const HeadlessWindow* w = live(id);
        if (!w) return make_error(kNoWindow);
        WindowInfo info;
        info.x = w->x;
        info.y = w->y;
        info.width = w->width;
        info.height = w->height;
        info.visible = w->visible;
        info.minimized = w->minimized;
        info.maximized = w->maximized;
        info.focused = w->focused;
        info.decorated = w->options.decorations;
        info.resizable = w->options.resizable;
        info.title = w->title;
        info.theme = w->theme;
        return info;
    }

    Result<std::string> webview_url(std::uint64_t id) override {
        if (auto f = failure("webview_url")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        const HeadlessWindow* w = live(id);
        if (!w) return make_error(kNoWindow);
        return w->url;
    }

    Status with_native_webview(std::uint64_t id, const std::function<void(NativeWebview&)>& fn) override {
        if (auto f = failure("with_native_webview")) return make_error(*f);
        if (!live_id(id)) return make_error(kNoWindow);
        auto& native = natives_[id];
        if (!native) native = std::make_unique<HeadlessNative>(this, id);
        fn(*native);
        return ok_status();
    }

    Status emit_to_webview(std::uint64_t id, const std::string& event, const Json& payload) override {
        if (auto f = failure("emit_to_webview")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        const HeadlessWindow* w = live(id);
        if (!w) return make_error(kNoWindow);
        emitted_.push_back({w->label, event, payload});
        return ok_status();
    }

    // ---- menus, tray, dialogs ------------------------------------------------------------

    void show_popup(std::uint64_t window_id, const Menu& menu, std::optional<LogicalPosition> position,
                    std::function<void(Status)> on_closed) override {
        if (auto f = failure("show_popup")) return on_closed(make_error(*f));
        std::string label;
        {
            std::lock_guard<std::mutex> l(m_);
            const HeadlessWindow* w = live(window_id);
            if (!w) return on_closed(make_error(kNoWindow));
            label = w->label;
        }
        // One popup at a time: a new one closes the one still open.
        if (open_popup_) {
            auto previous = std::move(open_popup_->on_closed);
            open_popup_.reset();
            previous(ok_status());
        }
        HeadlessPopup popup{label, menu, position};
        open_popup_ = OpenPopup{popup, std::move(on_closed)};
        {
            std::lock_guard<std::mutex> l(m_);
            shown_popups_.push_back(std::move(popup));
        }
        cv_.notify_all();
    }

    Status build_tray(const TrayBuilder& builder) override {
        if (auto f = failure("build_tray")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        tray_ = HeadlessTray{builder.icon.has_value(), builder.tooltip, builder.menu};
        return ok_status();
    }

    void show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) override {
        {
            std::lock_guard<std::mutex> l(m_);
            dialogs_.push_back({dialog, true, std::nullopt});
            dialog_callbacks_.push_back(std::move(on_close));
        }
        cv_.notify_all();
    }

    // ---- menus and trays pages build, screens ----------------------------------------------

    Status set_window_menu(std::uint64_t id, const std::optional<Menu>& menu) override {
        return update("set_window_menu", id, [&](HeadlessWindow& w) { w.menu = menu; });
    }

    Status set_page_tray(const std::string& id, const std::optional<PageTray>& tray) override {
        if (auto f = failure("set_page_tray")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        if (tray) page_trays_[id] = *tray;
        else page_trays_.erase(id);
        return ok_status();
    }

    // One screen of 1920x1080 with a panel of 40 pixels at the bottom; the pointer rests at (0, 0).
    Result<std::vector<MonitorInfo>> monitors() override {
        if (auto f = failure("monitors")) return make_error(*f);
        MonitorInfo m;
        m.name = "headless";
        m.width = 1920, m.height = 1080;
        m.work_width = 1920, m.work_height = 1040;
        m.primary = true;
        return std::vector<MonitorInfo>{m};
    }

    Result<std::pair<int, int>> cursor_position() override {
        if (auto f = failure("cursor_position")) return make_error(*f);
        return std::pair<int, int>{0, 0};
    }

    Result<WebviewBounds> webview_bounds(std::uint64_t id) override {
        if (auto f = failure("webview_bounds")) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        const HeadlessWindow* w = live(id);
        if (!w) return make_error(kNoWindow);
        return WebviewBounds{0, 0, w->width, w->height};
    }

    Status toggle_devtools(std::uint64_t id) override {
        return update("toggle_devtools", id, [](HeadlessWindow& w) { ++w.devtools_toggles; });
    }

    std::map<std::string, PageTray> page_trays() const override {
        std::lock_guard<std::mutex> l(m_);
        return page_trays_;
    }

    // ---- reading ---------------------------------------------------------------------------

    std::optional<HeadlessWindow> window(const std::string& label) const override {
        std::lock_guard<std::mutex> l(m_);
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
            if (it->label == label) return *it;
        return std::nullopt;
    }

    std::vector<std::string> window_labels() const override {
        std::lock_guard<std::mutex> l(m_);
        std::vector<std::string> out;
        for (const auto& w : windows_)
            if (!w.destroyed) out.push_back(w.label);
        return out;
    }

    std::optional<HeadlessTray> tray() const override {
        std::lock_guard<std::mutex> l(m_);
        return tray_;
    }

    std::vector<HeadlessEmit> emitted() const override {
        std::lock_guard<std::mutex> l(m_);
        return emitted_;
    }

    std::vector<HeadlessEmit> emitted(const std::string& window_label) const override {
        std::lock_guard<std::mutex> l(m_);
        std::vector<HeadlessEmit> out;
        for (const auto& e : emitted_)
            if (e.window_label == window_label) out.push_back(e);
        return out;
    }

    std::vector<HeadlessDialog> dialogs() const override {
        std::lock_guard<std::mutex> l(m_);
        return dialogs_;
    }

    // ---- injecting -----------------------------------------------------------------------------

    bool inject_close_requested(const std::string& label) override {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id) return false;
            if (events_.close_requested) events_.close_requested(*id);
            return true;
        });
    }

    bool inject_destroyed(const std::string& label) override {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id || !mark_destroyed(*id)) return false;
            if (events_.destroyed) events_.destroyed(*id);
            return true;
        });
    }

    bool inject_window_event(const std::string& label, WindowEvent::Kind kind) override {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id) return false;
            if (kind == WindowEvent::Kind::Focused || kind == WindowEvent::Kind::Unfocused) {
                std::lock_guard<std::mutex> l(m_);
                if (auto* w = live(*id)) w->focused = kind == WindowEvent::Kind::Focused;
            }
            if (events_.window_event) events_.window_event(*id, kind);
            return true;
        });
    }

    bool inject_navigation(const std::string& label, const std::string& url) override {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id) return false;
            const auto& cb = callbacks_[*id];
            bool proceed = (!cb.frame_navigation || cb.frame_navigation(url)) && (!cb.navigation || cb.navigation(url));
            if (proceed) {
                std::lock_guard<std::mutex> l(m_);
                if (auto* w = live(*id)) w->url = url;
            }
            return proceed;
        });
    }

    bool inject_frame_navigation(const std::string& label, const std::string& url) override {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id) return false;
            const auto& cb = callbacks_[*id];
            return !cb.frame_navigation || cb.frame_navigation(url);
        });
    }

    std::optional<std::string> inject_download(const std::string& label, const std::string& url,
                                               const std::string& suggested_name) override {
        return on_ui<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
            auto id = live_id(label);
            if (!id) return std::nullopt;
            const auto& cb = callbacks_[*id];
            return cb.download ? cb.download(url, suggested_name) : std::nullopt;
        });
    }

    bool inject_new_window(const std::string& label, const std::string& url) override {
        return with_callbacks(label, [&](const BackendWindowCallbacks& cb) {
            if (cb.new_window) cb.new_window(url);
        });
    }

    bool inject_page_load(const std::string& label, const std::string& url, PageLoadEvent event) override {
        return with_callbacks(label, [&](const BackendWindowCallbacks& cb) {
            if (cb.page_load) cb.page_load(url, event);
        });
    }

    bool inject_title_changed(const std::string& label, const std::string& title) override {
        return with_callbacks(label, [&](const BackendWindowCallbacks& cb) {
            if (cb.title_changed) cb.title_changed(title);
        });
    }

    void inject_menu_click(const std::string& id) override {
        on_ui<bool>(false, [&] {
            if (events_.menu_clicked) events_.menu_clicked(id);
            return true;
        });
    }

    void inject_tray_event(const TrayIconEvent& event) override {
        on_ui<bool>(false, [&] {
            if (events_.tray_event) events_.tray_event(event);
            return true;
        });
    }

    void set_tray_host_present(bool present) override { tray_host_present_ = present; }
    bool tray_host_present() override { return tray_host_present_; }

    std::vector<Status> inject_process_failed(const std::string& label, const ProcessFailedArgs& args) override {
        return on_ui<std::vector<Status>>({}, [&] {
            std::vector<Status> results;
            auto id = live_id(label);
            if (!id) return results;
            auto handlers = failed_handlers_[*id];
            for (auto& h : handlers) results.push_back(h(&args));
            return results;
        });
    }

    std::future<IpcAnswer> inject_ipc(const std::string& label, const std::string& command, Json args,
                                      std::string page_url, bool local_origin) override {
        auto promise = std::make_shared<std::promise<IpcAnswer>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        auto answer = [promise, answered](bool ok, const Json& value) {
            if (!answered->exchange(true)) promise->set_value(IpcAnswer{ok, value});
        };
        auto job = [this, answer, label, command, args = std::move(args), page_url = std::move(page_url),
                    local_origin]() mutable {
            auto id = live_id(label);
            if (!id) return answer(false, Json(kNoWindow));
            IpcRequest request;
            request.window_id = *id;
            request.page_url = page_url;
            if (request.page_url.empty()) {
                std::lock_guard<std::mutex> l(m_);
                if (auto* w = live(*id)) request.page_url = w->url;
            }
            request.local_origin = local_origin;
            request.command = command;
            request.args = std::move(args);
            request.reply = answer;
            if (events_.ipc) events_.ipc(std::move(request));
        };
        if (is_ui_thread())
            job();
        else if (!post(std::move(job)))
            answer(false, Json("the event loop is no longer running"));
        return future;
    }

    std::optional<AssetResponse> request_asset(const std::string& path) override {
        return on_ui<std::optional<AssetResponse>>(std::nullopt, [&]() -> std::optional<AssetResponse> {
            if (!events_.asset) return std::nullopt;
            return events_.asset(path);
        });
    }

    // ---- popups ------------------------------------------------------------------------------

    std::optional<HeadlessPopup> wait_popup(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_for(l, timeout, [&] { return !shown_popups_.empty(); })) return std::nullopt;
        HeadlessPopup p = std::move(shown_popups_.front());
        shown_popups_.pop_front();
        return p;
    }

    bool close_popup(std::optional<std::string> clicked_id, std::chrono::milliseconds click_delay,
                     PopupClickOrder order) override {
        return on_ui<bool>(false, [&] {
            if (!open_popup_) return false;
            auto on_closed = std::move(open_popup_->on_closed);
            open_popup_.reset();
            if (clicked_id && order == PopupClickOrder::BeforeClose && events_.menu_clicked)
                events_.menu_clicked(*clicked_id);
            on_closed(ok_status());
            if (clicked_id && order == PopupClickOrder::AfterClose)
                add_timer(click_delay, [this, id = *clicked_id] {
                    if (events_.menu_clicked) events_.menu_clicked(id);
                });
            return true;
        });
    }

    // ---- dialogs -------------------------------------------------------------------------------

    std::optional<HeadlessDialog> wait_dialog(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> l(m_);
        std::optional<HeadlessDialog> found;
        cv_.wait_for(l, timeout, [&] {
            for (const auto& d : dialogs_) {
                if (!d.open) continue;
                found = d;
                return true;
            }
            return false;
        });
        return found;
    }

    bool close_dialog(bool ok) override {
        return on_ui<bool>(false, [&] {
            std::function<void(bool)> callback;
            {
                std::lock_guard<std::mutex> l(m_);
                std::size_t i = 0;
                while (i < dialogs_.size() && !dialogs_[i].open) ++i;
                if (i == dialogs_.size()) return false;
                dialogs_[i].open = false;
                dialogs_[i].result = ok;
                callback = std::move(dialog_callbacks_[i]);
            }
            if (callback) callback(ok);
            return true;
        });
    }

    // ---- failures -------------------------------------------------------------------------------

    void fail_operation(const std::string& operation, const std::string& message) override {
        std::lock_guard<std::mutex> l(m_);
        failures_[operation] = message;
    }

    void clear_failure(const std::string& operation) override {
        std::lock_guard<std::mutex> l(m_);
        failures_.erase(operation);
    }

    void add_process_failed_handler(std::uint64_t id, ProcessFailedHandler handler) {
        failed_handlers_[id].push_back(std::move(handler));
    }

private:
    enum class LoopState { NotStarted, Running, Gone };

    struct OpenPopup {
        HeadlessPopup popup;
        std::function<void(Status)> on_closed;
    };

    struct Timer {
        HeadlessImpl* self;
        guint id;
        std::function<void()> fn;
    };

    static gboolean drain(gpointer data) {
        auto* self = static_cast<HeadlessImpl*>(data);
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> l(self->qm_);
            batch.swap(self->queue_);
            self->idle_id_ = 0;
        }
        while (!batch.empty() && !self->quit_requested_) {
            auto job = std::move(batch.front());
            batch.pop_front();
            job();
        }
        return G_SOURCE_REMOVE;   // jobs left after a quit are destroyed unrun
    }

    static gboolean fire_timer(gpointer data) {
        auto* t = static_cast<Timer*>(data);
        t->self->timers_.erase(t->id);
        t->fn();
        return G_SOURCE_REMOVE;
    }

    void add_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
        auto* t = new Timer{this, 0, std::move(fn)};
        t->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &HeadlessImpl::fire_timer, t,
                                   [](gpointer d) { delete static_cast<Timer*>(d); });
        timers_.insert(t->id);
    }

    void teardown() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> l(qm_);
            state_ = LoopState::Gone;
            dropped.swap(queue_);
            if (idle_id_) g_source_remove(idle_id_);
            idle_id_ = 0;
        }
        for (guint id : timers_) g_source_remove(id);
        timers_.clear();
        open_popup_.reset();
        dropped.clear();
        g_main_loop_unref(loop_);
        loop_ = nullptr;
        ui_ = std::thread::id{};
    }

    // Runs `fn` on the UI thread and gives its result; `fallback` when the loop is gone.
    template <class R, class F>
    R on_ui(R fallback, F&& fn) {
        if (is_ui_thread()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        if (!post([promise, &fn] { promise->set_value(fn()); })) return fallback;
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fallback;   // dropped unrun: the loop ended first
        }
    }

    template <class F>
    bool with_callbacks(const std::string& label, F&& fn) {
        return on_ui<bool>(false, [&] {
            auto id = live_id(label);
            if (!id) return false;
            auto cb = callbacks_[*id];
            fn(cb);
            return true;
        });
    }

    std::optional<std::string> failure(const char* op) const {
        std::lock_guard<std::mutex> l(m_);
        auto it = failures_.find(op);
        if (it == failures_.end()) return std::nullopt;
        return it->second;
    }

    // Under m_.
    HeadlessWindow* live(std::uint64_t id) {
        for (auto& w : windows_)
            if (w.id == id && !w.destroyed) return &w;
        return nullptr;
    }
    const HeadlessWindow* live(std::uint64_t id) const {
        for (const auto& w : windows_)
            if (w.id == id && !w.destroyed) return &w;
        return nullptr;
    }

    bool live_id(std::uint64_t id) const {
        std::lock_guard<std::mutex> l(m_);
        return live(id) != nullptr;
    }

    std::optional<std::uint64_t> live_id(const std::string& label) const {
        std::lock_guard<std::mutex> l(m_);
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
            if (it->label == label && !it->destroyed) return it->id;
        return std::nullopt;
    }

    template <class F>
    Status update(const char* op, std::uint64_t id, F&& fn) {
        if (auto f = failure(op)) return make_error(*f);
        std::lock_guard<std::mutex> l(m_);
        HeadlessWindow* w = live(id);
        if (!w) return make_error(kNoWindow);
        fn(*w);
        return ok_status();
    }

    bool mark_destroyed(std::uint64_t id) {
        {
            std::lock_guard<std::mutex> l(m_);
            HeadlessWindow* w = live(id);
            if (!w) return false;
            w->destroyed = true;
            w->visible = false;
            w->focused = false;
        }
        callbacks_.erase(id);
        failed_handlers_.erase(id);
        natives_.erase(id);
        return true;
    }

    BackendEvents events_;

    // Loop (qm_ guards the queue and the state; the rest is UI-thread only).
    std::mutex qm_;
    std::deque<std::function<void()>> queue_;
    guint idle_id_ = 0;
    LoopState state_ = LoopState::NotStarted;
    GMainLoop* loop_ = nullptr;
    bool quit_requested_ = false;
    std::atomic<std::thread::id> ui_{};
    std::set<guint> timers_;

    // UI-thread only.
    std::map<std::uint64_t, BackendWindowCallbacks> callbacks_;
    std::map<std::uint64_t, std::vector<ProcessFailedHandler>> failed_handlers_;
    std::map<std::uint64_t, std::unique_ptr<HeadlessNative>> natives_;
    std::optional<OpenPopup> open_popup_;

    // Records read from any thread.
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<HeadlessWindow> windows_;
    std::optional<HeadlessTray> tray_;
    std::map<std::string, PageTray> page_trays_;
    std::vector<HeadlessEmit> emitted_;
    std::vector<HeadlessDialog> dialogs_;
    std::vector<std::function<void(bool)>> dialog_callbacks_;
    std::deque<HeadlessPopup> shown_popups_;
    std::map<std::string, std::string> failures_;
    std::atomic<bool> tray_host_present_{true};
};

Status HeadlessNative::add_process_failed_handler(ProcessFailedHandler handler) {
    owner_->add_process_failed_handler(id_, std::move(handler));
    return ok_status();
}

}  // namespace

std::unique_ptr<HeadlessBackend> new_headless_backend() { return std::make_unique<HeadlessImpl>(); }

std::unique_ptr<Backend> make_headless_backend() { return new_headless_backend(); }

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace platform
