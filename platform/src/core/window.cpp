// Window operations by handle: at once on the UI thread, posted from other threads
// (queries wait for their answer).
#include "core/app_core.h"

namespace platform {
using detail::call_on_ui;

namespace {

using detail::WindowRecord;
using NativeOp = std::function<Status(WindowRecord&, BackendWindow&)>;

// Returns null when the application is gone or no longer lists this window id. The check runs on
// the caller's thread, so the window can still vanish before the operation runs, which is why the
// operations check again later.
std::shared_ptr<AppCore> live_core(const Window& w) {
    auto core = w.app().core_ptr();
    if (!core || !core->has_window(w.id())) return nullptr;
    return core;
}

// Runs `op` on the window's record and backend window (UI thread).
Status on_window(AppCore& core, std::uint64_t id, const NativeOp& op) {
    // Looks the record up again when the operation runs. A record that has no native backend
    // window counts as not found.
    auto record = core.window_record(id);
    if (!record || !record->native) return make_error(detail::kWindowNotFound);
    return op(*record, *record->native);
}

// An action: runs now on the UI thread, else is posted without waiting.
Status window_action(const Window& w, NativeOp op) {
    // On the UI thread, the caller gets the operation's own status. From another thread, the
    // caller gets ok once the job is posted, and the operation's status is dropped. The caller
    // gets kLoopGone only when the post itself fails.
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    if (core->is_ui_thread()) return on_window(*core, id, op);
    // The queued job holds only a weak pointer, so it does not keep the application alive. If the
    // application is gone when the job runs, the job does nothing.
    std::weak_ptr<AppCore> weak = core;
    bool posted = core->post([weak, id, op = std::move(op)] {
        if (auto c = weak.lock()) (void)on_window(*c, id, op);
    });
    return posted ? ok_status() : Status(make_error(detail::kLoopGone));
}

// A query: its answer is waited for.
template <class T>
Result<T> window_query(const Window& w, std::function<Result<T>(BackendWindow&)> op) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    std::weak_ptr<AppCore> weak = core;
    // The lambda checks the core and the record again, because the window may be destroyed between
    // the live_core check and the time the lambda runs. In that case the query reports not found
    // instead of touching a freed backend window.
    return call_on_ui<Result<T>>(core, [weak, id, op = std::move(op)]() -> Result<T> {
        auto c = weak.lock();
        auto record = c ? c->window_record(id) : nullptr;
        if (!record || !record->native) return make_error(detail::kWindowNotFound);
        return op(*record->native);
    });
}

}  // namespace

// Window creation always goes through call_on_ui, and its result comes back to the caller. The
// lambda is mutable so that the captured options can be moved once more into create_window.
Result<Window> build_webview_window(const AppHandle& app, WindowOptions options) {
    if (!app) return make_error("the application is gone");
    auto core = app.core_ptr();
    std::weak_ptr<AppCore> weak = core;
    return call_on_ui<Result<Window>>(core, [weak, options = std::move(options)]() mutable -> Result<Window> {
        auto c = weak.lock();
        if (!c) return make_error("the application is gone");
        return c->create_window(std::move(options));
    });
}

std::optional<Window> find_webview_window(const AppHandle& app, const std::string& label) {
    if (!app) return std::nullopt;
    // Reads the core's window table directly, not through the UI thread, and builds the handle
    // from the entry's id and label.
    auto e = app.core().window_by_label(label);
    if (!e) return std::nullopt;
    return Window(app, e->id, e->label);
}

std::vector<Window> all_windows(const AppHandle& app) {
    std::vector<Window> out;
    if (!app) return out;
    // Gives one handle per entry, in the order windows() returns them. The result is an empty
    // vector when the application is gone.
    for (const auto& e : app.core().windows()) out.emplace_back(app, e.id, e.label);
    return out;
}

Status show_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.show(); });
}

Status hide_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.hide(); });
}

Status unminimize_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.unminimize(); });
}

Status focus_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.focus(); });
}

Status set_window_title(const Window& w, const std::string& title) {
    return window_action(w, [title](WindowRecord&, BackendWindow& b) { return b.set_title(title); });
}

Status set_window_theme(const Window& w, std::optional<Theme> theme) {
    return window_action(w, [theme](WindowRecord&, BackendWindow& b) { return b.set_theme(theme); });
}

Status set_window_background_color(const Window& w, std::optional<Rgba> color) {
    return window_action(w, [color](WindowRecord&, BackendWindow& b) { return b.set_background_color(color); });
}

Result<bool> is_window_visible(const Window& w) {
    // Visibility comes from the full info() snapshot, and an error from info() is passed on
    // unchanged.
    return window_query<bool>(w, [](BackendWindow& b) -> Result<bool> {
        auto info = b.info();
        if (!info) return std::move(info).take_error();
        return info->visible;
    });
}

Status destroy_window(const Window& w) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    std::weak_ptr<AppCore> weak = core;
    // Always queued, also on the UI thread: the caller's handler finishes first.
    bool posted = core->post([weak, id] {
        // Calls window_gone instead of a backend operation. For that reason it skips on_window and
        // needs no native window to be present.
        if (auto c = weak.lock()) c->window_gone(id);
    });
    return posted ? ok_status() : Status(make_error(detail::kLoopGone));
}

Status reload_webview(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.reload(); });
}

Status load_webview_url(const Window& w, const std::string& url) {
    return window_action(w, [url](WindowRecord&, BackendWindow& b) { return b.load_url(url); });
}

Result<std::string> webview_url(const Window& w) {
    return window_query<std::string>(w, [](BackendWindow& b) { return b.url(); });
}

Result<WindowInfo> window_info(const Window& w) {
    return window_query<WindowInfo>(w, [](BackendWindow& b) { return b.info(); });
}

Status set_window_placement(const Window& w, const WindowPlacement& p) {
    return window_action(w, [p](WindowRecord&, BackendWindow& b) { return b.set_placement(p); });
}

Status minimize_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.minimize(); });
}

Status toggle_maximize_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.toggle_maximize(); });
}

Status request_close_window(const Window& w) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    std::weak_ptr<AppCore> weak = core;
    // Calls close_requested on the core instead of the backend window, so the request does not
    // depend on a native window. On the UI thread it runs at once and always reports ok.
    auto run = [weak, id] {
        if (auto c = weak.lock()) c->close_requested(id);
    };
    if (core->is_ui_thread()) {
        run();
        return ok_status();
    }
    return core->post(run) ? ok_status() : Status(make_error(detail::kLoopGone));
}

Status start_dragging_window(const Window& w) {
    return window_action(w, [](WindowRecord&, BackendWindow& b) { return b.start_dragging(); });
}

Status with_native_webview(const Window& w, std::function<void(NativeWebview&)> fn) {
    // fn receives the record only when native_webview() reports ok, and that status is what the
    // action returns. When called from another thread, the action is posted, so both the status
    // and fn's effects arrive later and are not seen by the caller.
    return window_action(w, [fn = std::move(fn)](WindowRecord& record, BackendWindow& b) {
        Status reachable = b.native_webview();
        if (reachable) fn(record);
        return reachable;
    });
}

}  // namespace platform
