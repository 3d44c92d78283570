// Window operations by handle: at once on the UI thread, posted from other threads
// (queries wait for their answer).
#include <cstdio>

#include "core/app_core.h"

namespace platform {

using detail::AppCore;
using detail::call_on_ui;

namespace {

using BackendOp = std::function<Status(Backend&, std::uint64_t)>;

std::shared_ptr<AppCore> live_core(const Window& w) {
    auto core = w.app().core_ptr();
    if (!core || !core->has_window(w.id())) return nullptr;
    return core;
}

// An action: runs now on the UI thread, else is posted without waiting.
Status window_action(const Window& w, BackendOp op) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    if (core->is_ui_thread()) return op(core->backend(), id);
    std::weak_ptr<AppCore> weak = core;
    bool posted = core->post([weak, id, op = std::move(op)] {
        auto c = weak.lock();
        if (c && c->has_window(id)) (void)op(c->backend(), id);
    });
    return posted ? ok_status() : Status(make_error(detail::kLoopGone));
}

// A query: its answer is waited for.
template <class T>
Result<T> window_query(const Window& w, std::function<Result<T>(Backend&, std::uint64_t)> op) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    std::weak_ptr<AppCore> weak = core;
    return call_on_ui<Result<T>>(core, [weak, id, op = std::move(op)]() -> Result<T> {
        auto c = weak.lock();
        if (!c || !c->has_window(id)) return make_error(detail::kWindowNotFound);
        return op(c->backend(), id);
    });
}

}  // namespace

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
    auto e = app.core().window_by_label(label);
    if (!e) return std::nullopt;
    return Window(app, e->id, e->label);
}

std::vector<Window> all_windows(const AppHandle& app) {
    std::vector<Window> out;
    if (!app) return out;
    for (const auto& e : app.core().windows()) out.emplace_back(app, e.id, e.label);
    return out;
}

Status show_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.show_window(id); });
}

Status hide_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.hide_window(id); });
}

Status unminimize_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.unminimize_window(id); });
}

Status focus_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.focus_window(id); });
}

Status set_window_title(const Window& w, const std::string& title) {
    return window_action(w, [title](Backend& b, std::uint64_t id) { return b.set_window_title(id, title); });
}

Status set_window_theme(const Window& w, std::optional<Theme> theme) {
    return window_action(w, [theme](Backend& b, std::uint64_t id) { return b.set_window_theme(id, theme); });
}

Status set_window_background_color(const Window& w, std::optional<Rgba> color) {
    return window_action(
        w, [color](Backend& b, std::uint64_t id) { return b.set_window_background_color(id, color); });
}

Result<bool> is_window_visible(const Window& w) {
    return window_query<bool>(w, [](Backend& b, std::uint64_t id) -> Result<bool> {
        auto info = b.window_info(id);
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
        auto c = weak.lock();
        if (!c || !c->has_window(id)) return;
        Status s = c->backend().destroy_window(id);
        if (!s) std::fprintf(stderr, "failed to destroy window: %s\n", s.error().c_str());
    });
    return posted ? ok_status() : Status(make_error(detail::kLoopGone));
}

Status reload_webview(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.reload_webview(id); });
}

Status load_webview_url(const Window& w, const std::string& url) {
    return window_action(w, [url](Backend& b, std::uint64_t id) { return b.load_url(id, url); });
}

Result<std::string> webview_url(const Window& w) {
    return window_query<std::string>(w, [](Backend& b, std::uint64_t id) { return b.webview_url(id); });
}

Result<WindowInfo> window_info(const Window& w) {
    return window_query<WindowInfo>(w, [](Backend& b, std::uint64_t id) { return b.window_info(id); });
}

Status set_window_placement(const Window& w, const WindowPlacement& p) {
    return window_action(w, [p](Backend& b, std::uint64_t id) { return b.set_window_placement(id, p); });
}

Status minimize_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.minimize_window(id); });
}

Status toggle_maximize_window(const Window& w) {
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.toggle_maximize_window(id); });
}

Status request_close_window(const Window& w) {
    auto core = live_core(w);
    if (!core) return make_error(detail::kWindowNotFound);
    const std::uint64_t id = w.id();
    std::weak_ptr<AppCore> weak = core;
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
    return window_action(w, [](Backend& b, std::uint64_t id) { return b.start_dragging_window(id); });
}

Status with_native_webview(const Window& w, std::function<void(NativeWebview&)> fn) {
    return window_action(w, [fn = std::move(fn)](Backend& b, std::uint64_t id) { return b.with_native_webview(id, fn); });
}

}  // namespace platform
