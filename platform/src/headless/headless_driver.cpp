// The headless backend as tests drive it: reading what the shell built, injecting what
// a user or a page would do (through each window's sink, as a real backend reports it),
// closing popups and dialogs, and making operations fail.
#include <glib.h>

#include "headless/headless_internal.h"

namespace platform::headless {

namespace {
// Serves the test side of the headless backend. Readers copy state out under m_; injectors go
// through on_ui with a fallback value, look up the newest live window with the label and call its
// sink as a real platform would report user or page activity, updating the stored record first
// where the report implies a change. Popups and dialogs are consumed by wait_ functions that block
// on cv_ and closed by close_ functions that run the stored callback. fail_operation and
// clear_failure edit the failures_ table that each operation checks. kNoWindow answers IPC sent to
// a window that is gone.
constexpr const char* kNoWindow = "window not found";
}  // namespace

HeadlessWebWindow* HeadlessImpl::live_window(const std::string& label) {
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> l(m_);
        // Searches newest first and stops at the first live match, so a reused label resolves to
        // its latest window.
        for (auto it = windows_.rbegin(); it != windows_.rend() && id == 0; ++it)
            if (it->label == label && !it->destroyed) id = it->id;
    }
    auto it = live_windows_.find(id);
    return it == live_windows_.end() ? nullptr : it->second;
}

// ---- reading ---------------------------------------------------------------------------------

std::optional<HeadlessWindow> HeadlessImpl::window(const std::string& label) const {
    std::lock_guard<std::mutex> l(m_);
    // Unlike live_window, destroyed records count too, so a test can inspect a closed window's
    // final state.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (it->label == label) return *it;
    return std::nullopt;
}

std::vector<std::string> HeadlessImpl::window_labels() const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<std::string> out;
    // Only live windows, in creation order.
    for (const auto& w : windows_)
        if (!w.destroyed) out.push_back(w.label);
    return out;
}

std::optional<HeadlessTray> HeadlessImpl::tray() const {
    std::lock_guard<std::mutex> l(m_);
    return tray_;
}

std::map<std::string, PageTray> HeadlessImpl::page_trays() const {
    std::lock_guard<std::mutex> l(m_);
    return page_trays_;
}

std::vector<HeadlessEmit> HeadlessImpl::emitted() const {
    std::lock_guard<std::mutex> l(m_);
    return emitted_;
}

std::vector<HeadlessEmit> HeadlessImpl::emitted(const std::string& window_label) const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<HeadlessEmit> out;
    for (const auto& e : emitted_)
        if (e.window_label == window_label) out.push_back(e);
    return out;
}

std::vector<HeadlessDialog> HeadlessImpl::dialogs() const {
    std::lock_guard<std::mutex> l(m_);
    return dialogs_;
}

// ---- injecting ---------------------------------------------------------------------------------

bool HeadlessImpl::inject_close_requested(const std::string& label) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (!w) return false;
        w->sink().close_requested();
        return true;
    });
}

bool HeadlessImpl::inject_destroyed(const std::string& label) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (!w) return false;
        w->sink().destroyed();  // the core drops the window, and with it `w`
        return true;
    });
}

bool HeadlessImpl::inject_window_event(const std::string& label, WindowEvent::Kind kind) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (!w) return false;
        // Focus reports update the stored flag before the sink hears them; unlike focus(), the
        // other windows keep their flags.
        if (kind == WindowEvent::Kind::Focused || kind == WindowEvent::Kind::Unfocused) {
            std::lock_guard<std::mutex> l(m_);
            for (auto& record : windows_)
                if (record.label == label && !record.destroyed) record.focused = kind == WindowEvent::Kind::Focused;
        }
        w->sink().window_event(kind);
        return true;
    });
}

bool HeadlessImpl::inject_window_change(const std::string& label, const HeadlessWindowChange& change) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (!w) return false;
        {
            std::lock_guard<std::mutex> l(m_);
            for (auto& record : windows_) {
                if (record.label != label || record.destroyed) continue;
                // Records change before any report, so handlers already see the new values.
                if (change.position) std::tie(record.x, record.y) = *change.position;
                if (change.size) std::tie(record.width, record.height) = *change.size;
                if (change.scale_factor) record.scale_factor = *change.scale_factor;
                if (change.theme) record.theme = change.theme;
            }
        }
        using K = WindowEvent::Kind;
        // One report per given field, always in the order Moved, Resized, ScaleFactorChanged,
        // ThemeChanged.
        const std::pair<bool, K> reports[] = {{change.position.has_value(), K::Moved},
                                              {change.size.has_value(), K::Resized},
                                              {change.scale_factor.has_value(), K::ScaleFactorChanged},
                                              {change.theme.has_value(), K::ThemeChanged}};
        // The id is kept because a handler of an earlier report may destroy the window behind w.
        const std::uint64_t id = w->id();
        for (const auto& [given, kind] : reports) {
            // A handler may have closed the window meanwhile.
            if (given && live_windows_.count(id)) live_windows_.at(id)->sink().window_event(kind);
        }
        return true;
    });
}

bool HeadlessImpl::inject_navigation(const std::string& label, const std::string& url) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (!w) return false;
        // The frame check runs first and short-circuits: if frame_navigation returns false,
        // navigation is never asked, the URL stays unchanged and false is returned. The URL is
        // stored only when both allow it.
        bool proceed = w->sink().frame_navigation(url) && w->sink().navigation(url);
        if (proceed) {
            std::lock_guard<std::mutex> l(m_);
            for (auto& record : windows_)
                if (record.label == label && !record.destroyed) record.url = url;
        }
        return proceed;
    });
}

bool HeadlessImpl::inject_frame_navigation(const std::string& label, const std::string& url) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        // Only the frame check runs; the stored URL is never changed.
        return w != nullptr && w->sink().frame_navigation(url);
    });
}

std::optional<std::string> HeadlessImpl::inject_download(const std::string& label, const std::string& url,
                                                         const std::string& suggested_name) {
    return on_ui<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
        auto* w = live_window(label);
        if (!w) return std::nullopt;
        return w->sink().download(url, suggested_name);
    });
}

bool HeadlessImpl::inject_new_window(const std::string& label, const std::string& url, bool user_gesture) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (w) w->sink().new_window(url, user_gesture);
        return w != nullptr;
    });
}

std::optional<std::uint64_t> HeadlessImpl::inject_document_committed(const std::string& label, const std::string& url) {
    return on_ui<std::optional<std::uint64_t>>(std::nullopt, [&]() -> std::optional<std::uint64_t> {
        auto* w = live_window(label);
        if (!w) return std::nullopt;
        {
            // Unlike inject_navigation, the committed URL is stored unconditionally and before the
            // sink is told.
            std::lock_guard<std::mutex> l(m_);
            for (auto& record : windows_)
                if (record.label == label && !record.destroyed) record.url = url;
        }
        return w->sink().document_committed(url);
    });
}

bool HeadlessImpl::inject_page_load(const std::string& label, const std::string& url, PageLoadEvent event) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (w) w->sink().page_load(url, event);
        return w != nullptr;
    });
}

bool HeadlessImpl::inject_title_changed(const std::string& label, const std::string& title) {
    return on_ui<bool>(false, [&] {
        auto* w = live_window(label);
        if (w) w->sink().title_changed(title);
        return w != nullptr;
    });
}

void HeadlessImpl::inject_menu_click(const std::string& id) {
    on_ui<bool>(false, [&] {
        // Menu and tray events go to backend-wide callbacks, not to a window; with no callback set
        // the event is dropped and the call still succeeds.
        if (events_.menu_clicked) events_.menu_clicked(id);
        return true;
    });
}

void HeadlessImpl::inject_tray_event(const TrayIconEvent& event) {
    on_ui<bool>(false, [&] {
        if (events_.tray_event) events_.tray_event(event);
        return true;
    });
}

std::vector<Status> HeadlessImpl::inject_process_failed(const std::string& label, const ProcessFailedArgs& args) {
    return on_ui<std::vector<Status>>({}, [&]() -> std::vector<Status> {
        auto* w = live_window(label);
        if (!w) return {};
        return w->sink().process_failed(args);
    });
}

std::future<IpcAnswer> HeadlessImpl::inject_ipc(const std::string& label, const std::string& command, Json args,
                                                std::string page_url, bool local_origin, std::uint64_t document) {
    // The promise is shared so the copy inside answer keeps it alive for the core after this
    // function returns.
    auto promise = std::make_shared<std::promise<IpcAnswer>>();
    auto future = promise->get_future();
    // The core calls the answer at most once.
    Reply::Sink answer = [promise](bool ok, const Json& value) { promise->set_value(IpcAnswer{ok, value}); };
    auto job = [this, answer, label, command, args = std::move(args), page_url = std::move(page_url), local_origin,
                document]() mutable {
        auto* w = live_window(label);
        // A window closed before the job runs answers at once with an error.
        if (!w) return answer(false, Json(kNoWindow));
        Invocation call;
        call.command = command;
        call.args = std::move(args);
        call.page_url = page_url;
        // An empty page URL falls back to the view's current URL; if that read fails it stays
        // empty.
        if (call.page_url.empty()) {
            auto url = w->url();
            if (url) call.page_url = *url;
        }
        call.local_origin = local_origin;
        call.document = document;
        w->sink().ipc(std::move(call), answer);
    };
    // On the loop's thread the job runs inline; elsewhere it is posted, and a failed post answers
    // with an error so the future still becomes ready.
    if (is_ui_thread())
        job();
    else if (!post(std::move(job)))
        answer(false, Json("the event loop is no longer running"));
    return future;
}

std::optional<AssetResponse> HeadlessImpl::request_asset(const std::string& path) {
    return on_ui<std::optional<AssetResponse>>(std::nullopt, [&]() -> std::optional<AssetResponse> {
        // Without an asset handler there is no response at all.
        if (!events_.asset) return std::nullopt;
        return events_.asset(path);
    });
}

// ---- popups ------------------------------------------------------------------------------------

std::optional<HeadlessPopup> HeadlessImpl::wait_popup(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    // Popups come out in the order shown and each is removed, so two waits return two different
    // popups; a timeout gives nothing.
    if (!cv_.wait_for(l, timeout, [&] { return !shown_popups_.empty(); })) return std::nullopt;
    HeadlessPopup p = std::move(shown_popups_.front());
    shown_popups_.pop_front();
    return p;
}

namespace {

// One heap record per delayed click; GLib owns it through the destroy notify, which deletes it
// whether the timeout fired or was removed.
struct Timer {
    HeadlessImpl* self;
    guint id;
    std::function<void()> fn;
};

gboolean fire_timer(gpointer data) {
    auto* t = static_cast<Timer*>(data);
    // Drops its own id first so run's cleanup will not remove a source that already finished.
    t->self->timers_.erase(t->id);
    t->fn();
    return G_SOURCE_REMOVE;
}

}  // namespace

bool HeadlessImpl::close_popup(std::optional<std::string> clicked_id, std::chrono::milliseconds click_delay,
                               PopupClickOrder order) {
    return on_ui<bool>(false, [&] {
        if (!open_popup_) return false;
        // Same take-then-reset order as open_popup, so on_closed may open another popup.
        auto on_closed = std::move(open_popup_->on_closed);
        open_popup_.reset();
        // BeforeClose delivers the click synchronously before on_closed; AfterClose schedules it
        // click_delay later on the loop. For example, AfterClose with 50 ms runs on_closed now and
        // menu_clicked 50 ms later, unless run ends first and removes the timer.
        if (clicked_id && order == PopupClickOrder::BeforeClose && events_.menu_clicked)
            events_.menu_clicked(*clicked_id);
        on_closed(ok_status());
        if (clicked_id && order == PopupClickOrder::AfterClose) {
            auto* t = new Timer{this, 0, [this, id = *clicked_id] {
                                    if (events_.menu_clicked) events_.menu_clicked(id);
                                }};
            t->id = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(click_delay.count()), fire_timer, t,
                                       [](gpointer d) { delete static_cast<Timer*>(d); });
            timers_.insert(t->id);
        }
        return true;
    });
}

// ---- dialogs -----------------------------------------------------------------------------------

std::optional<HeadlessDialog> HeadlessImpl::wait_dialog(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(m_);
    std::optional<HeadlessDialog> found;
    // Returns the first open dialog without closing it, so repeated waits return the same dialog
    // until close_dialog; a timeout leaves found empty.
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

bool HeadlessImpl::close_dialog(bool ok) {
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
        // The callback runs after m_ is released, so it may show another dialog, which locks m_.
        if (callback) callback(ok);
        return true;
    });
}

// ---- failures ----------------------------------------------------------------------------------

void HeadlessImpl::fail_operation(const std::string& operation, const std::string& message) {
    std::lock_guard<std::mutex> l(m_);
    // A later failure for the same operation replaces its message; the name must match the string
    // the operation checks, such as "show_window".
    failures_[operation] = message;
}

void HeadlessImpl::clear_failure(const std::string& operation) {
    std::lock_guard<std::mutex> l(m_);
    failures_.erase(operation);
}

}  // namespace platform::headless

// Polls every 2 ms until pred holds or the deadline passes; past the deadline pred gets one last
// check, so a condition met during the final sleep still counts.
bool platform::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
