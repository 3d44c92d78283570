// The headless backend, as the shell sees it: a GLib main loop on the default main
// context, windows kept as records, popups, dialogs and the tray kept for tests to read.
#include <glib.h>

#include "headless/headless_internal.h"

namespace platform::headless {

namespace {
// Keeps each window the shell creates as a HeadlessWindow record in windows_, guarded by m_, with
// a HeadlessWebWindow handle per live window in live_windows_. Each handle operation goes through
// update, which first checks failures_ for an injected error, then finds the record by id and
// edits it under the lock. Closing a handle marks its record destroyed instead of removing it, so
// tests can still read it afterwards. run drives a GLib main loop and drops timers and any open
// popup when it returns; popups, dialogs and trays are stored for the test driver, and cv_ wakes
// its waiters. kNoWindow is the error text when an id no longer names a live record.
constexpr const char* kNoWindow = "window not found";
}  // namespace

// ---- the loop ----------------------------------------------------------------------------

void HeadlessImpl::init(BackendInit init) {
    events_ = std::move(init.events);
    queue_ = std::move(init.queue);
}

void HeadlessImpl::run() {
    // Records the loop's thread while run is active and resets it to an empty id on return, so no
    // thread counts as the loop's afterwards.
    ui_ = std::this_thread::get_id();
    loop_ = g_main_loop_new(nullptr, FALSE);
    // A quit that came before run could only set the flag, since loop_ was still null; checking it
    // here keeps run from blocking forever.
    if (!quit_requested_) g_main_loop_run(loop_);
    // Removing each pending delayed click also runs its destroy notify, which frees the Timer
    // behind it.
    for (guint id : timers_) g_source_remove(id);
    timers_.clear();
    // A popup still open is dropped without its on_closed being called.
    open_popup_.reset();
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    ui_ = std::thread::id{};
}

void HeadlessImpl::quit() {
    quit_requested_ = true;
    // loop_ exists only while run is active; before that the flag alone keeps run from entering
    // the loop.
    if (loop_) g_main_loop_quit(loop_);
}

// An entry for op makes the operation return that message as its error; no entry means it
// proceeds.
std::optional<std::string> HeadlessImpl::failure(const char* op) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = failures_.find(op);
    if (it == failures_.end()) return std::nullopt;
    return it->second;
}

// Called with m_ held, as both callers here do; returns the first record with this id that is not
// destroyed, or null.
HeadlessWindow* HeadlessImpl::live(std::uint64_t id) {
    for (auto& w : windows_)
        if (w.id == id && !w.destroyed) return &w;
    return nullptr;
}

// ---- windows -------------------------------------------------------------------------------

Result<std::unique_ptr<BackendWindow>> HeadlessImpl::create_window(const WindowOptions& options, WindowSink& sink) {
    // The injected failure is checked before anything is recorded, so a failed create leaves no
    // record and uses no id.
    if (auto f = failure("create_window")) return make_error(*f);
    HeadlessWindow w;
    w.id = next_id_++;
    w.label = options.label;
    w.url = options.url;
    w.title = options.title;
    w.visible = options.visible;
    // A window created visible starts focused, a hidden one does not; other windows' focus flags
    // are left alone here.
    w.focused = options.visible;
    w.theme = options.theme;
    w.background_color = options.background_color;
    w.init_scripts = options.init_scripts;
    // Sizes and positions are truncated to int, so 800.7 becomes 800; without a position x and y
    // keep the record's initial values.
    w.width = static_cast<int>(options.inner_size.width);
    w.height = static_cast<int>(options.inner_size.height);
    if (options.position) {
        w.x = static_cast<int>(options.position->x);
        w.y = static_cast<int>(options.position->y);
    }
    w.options = options;
    {
        std::lock_guard<std::mutex> l(m_);
        windows_.push_back(w);
    }
    auto window = std::make_unique<HeadlessWebWindow>(*this, w.id, sink);
    // The raw pointer is erased again by the handle's destructor through window_closed, so it
    // never outlives the handle.
    live_windows_[w.id] = window.get();
    return std::unique_ptr<BackendWindow>(std::move(window));
}

void HeadlessImpl::window_closed(std::uint64_t id) {
    // The record stays in windows_ marked destroyed, so window() can still return its final state
    // to tests.
    live_windows_.erase(id);
    std::lock_guard<std::mutex> l(m_);
    if (HeadlessWindow* w = live(id)) {
        w->destroyed = true;
        w->visible = false;
        w->focused = false;
    }
}

// Destroying the handle is what closes the window in this backend.
HeadlessWebWindow::~HeadlessWebWindow() { owner_.window_closed(id_); }

// Every handle operation passes through here: an injected failure for op wins before the lock is
// taken, then fn edits the live record with m_ held, and a destroyed record gives kNoWindow.
// Because m_ is held, fn must not call anything that locks m_ again.
template <class F>
Status HeadlessWebWindow::update(const char* op, F&& fn) {
    if (auto f = owner_.failure(op)) return make_error(*f);
    std::lock_guard<std::mutex> l(owner_.m_);
    HeadlessWindow* w = owner_.live(id_);
    if (!w) return make_error(kNoWindow);
    fn(*w);
    return ok_status();
}

Status HeadlessWebWindow::show() {
    // Showing sets visible only; focus changes through focus or injected events.
    return update("show_window", [](HeadlessWindow& w) { w.visible = true; });
}

Status HeadlessWebWindow::hide() {
    return update("hide_window", [](HeadlessWindow& w) {
        w.visible = false;
        w.focused = false;
    });
}

Status HeadlessWebWindow::unminimize() {
    return update("unminimize_window", [](HeadlessWindow& w) { w.minimized = false; });
}

Status HeadlessWebWindow::focus() {
    return update("focus_window", [this](HeadlessWindow& target) {
        // Focus is exclusive: every record, destroyed or not, is cleared before the target is set,
        // and windows_ can be touched directly because update already holds m_.
        for (auto& w : owner_.windows_) w.focused = false;
        target.focused = true;
    });
}

Status HeadlessWebWindow::minimize() {
    return update("minimize_window", [](HeadlessWindow& w) {
        w.minimized = true;
        w.focused = false;
    });
}

Status HeadlessWebWindow::toggle_maximize() {
    return update("toggle_maximize_window", [](HeadlessWindow& w) { w.maximized = !w.maximized; });
}

Status HeadlessWebWindow::set_fullscreen(bool fullscreen) {
    return update("set_fullscreen", [&](HeadlessWindow& w) { w.fullscreen = fullscreen; });
}

Status HeadlessWebWindow::start_dragging() {
    // Dragging, like reloading and devtools toggles, is only counted so a test can check that it
    // happened.
    return update("start_dragging_window", [](HeadlessWindow& w) { ++w.drag_count; });
}

Status HeadlessWebWindow::set_title(const std::string& title) {
    return update("set_window_title", [&](HeadlessWindow& w) { w.title = title; });
}

Status HeadlessWebWindow::set_theme(std::optional<Theme> theme) {
    return update("set_window_theme", [&](HeadlessWindow& w) { w.theme = theme; });
}

Status HeadlessWebWindow::set_background_color(std::optional<Rgba> color) {
    return update("set_window_background_color", [&](HeadlessWindow& w) { w.background_color = color; });
}

Status HeadlessWebWindow::set_placement(const WindowPlacement& p) {
    return update("set_window_placement", [&](HeadlessWindow& w) {
        // Position and size are stored as given, with no scale conversion.
        if (p.position) std::tie(w.x, w.y) = *p.position;
        if (p.size) std::tie(w.width, w.height) = *p.size;
        if (p.maximized) w.maximized = *p.maximized;
    });
}

Status HeadlessWebWindow::reload() {
    return update("reload_webview", [](HeadlessWindow& w) { ++w.reload_count; });
}

Status HeadlessWebWindow::load_url(const std::string& url) {
    return update("load_url", [&](HeadlessWindow& w) { w.url = url; });
}

Result<WindowInfo> HeadlessWebWindow::info() {
    WindowInfo info;
    // Reading through update makes info fail the same way a write does, on an injected failure or
    // a destroyed window.
    Status read = update("window_info", [&](HeadlessWindow& w) {
        info.x = w.x;
        info.y = w.y;
        info.width = w.width;
        info.height = w.height;
        info.visible = w.visible;
        info.minimized = w.minimized;
        info.maximized = w.maximized;
        info.focused = w.focused;
        info.scale_factor = w.scale_factor;
        info.fullscreen = w.fullscreen;
        // decorated and resizable come from the creation options, which no operation here changes.
        info.decorated = w.options.decorations;
        info.resizable = w.options.resizable;
        info.title = w.title;
        info.theme = w.theme;
    });
    if (!read) return std::move(read).take_error();
    return info;
}

Result<std::string> HeadlessWebWindow::url() {
    std::string url;
    Status read = update("webview_url", [&](HeadlessWindow& w) { url = w.url; });
    if (!read) return std::move(read).take_error();
    return url;
}

// Does nothing but report whether the window is live or a failure was injected.
Status HeadlessWebWindow::native_webview() {
    return update("with_native_webview", [](HeadlessWindow&) {});
}

Status HeadlessWebWindow::emit(const std::string& event, const Json& payload) {
    // Emitted events are kept with the window's label for the driver to read back.
    return update("emit_to_webview", [&](HeadlessWindow& w) { owner_.emitted_.push_back({w.label, event, payload}); });
}

void HeadlessWebWindow::show_popup(const Menu& menu, std::optional<LogicalPosition> position,
                                   std::function<void(Status)> on_closed) {
    std::string label;
    // Only the label is read under update; open_popup runs after it returns because it locks m_
    // itself, and a missing window or injected failure goes straight to on_closed.
    Status found = update("show_popup", [&](HeadlessWindow& w) { label = w.label; });
    if (!found) return on_closed(std::move(found));
    owner_.open_popup(label, menu, position, std::move(on_closed));
}

Status HeadlessWebWindow::set_menu(const std::optional<Menu>& menu) {
    return update("set_window_menu", [&](HeadlessWindow& w) {
        w.menu = menu;
        // menu_builds counts every set, including one that clears the menu.
        ++w.menu_builds;
    });
}

namespace {

// Puts `item` in the place of every item of its key below `items`; a submenu keeps its items.
void replace_item(std::vector<MenuItem>& items, const MenuItem& item) {
    // Walks the menu tree depth first with an explicit stack; every matching item is replaced, not
    // only the first.
    std::vector<std::vector<MenuItem>*> todo{&items};
    while (!todo.empty()) {
        std::vector<MenuItem>* level = todo.back();
        todo.pop_back();
        for (MenuItem& shown : *level) {
            if (shown.key == item.key) {
                // The matched item keeps its own children and the replacement's children are
                // dropped, so relabelling a submenu leaves its entries in place.
                std::vector<MenuItem> children = std::move(shown.children);
                shown = item;
                shown.children = std::move(children);
            }
            // Children are queued after the replacement, so the kept children are searched as
            // well.
            if (!shown.children.empty()) todo.push_back(&shown.children);
        }
    }
}

}  // namespace

Status HeadlessWebWindow::update_menu_item(const MenuItem& item) {
    return update("set_window_menu", [&](HeadlessWindow& w) {
        // A window with no menu ignores the item and still reports success.
        if (w.menu) replace_item(w.menu->items, item);
    });
}

Result<WebviewBounds> HeadlessWebWindow::webview_bounds() {
    WebviewBounds bounds;
    Status read = update("webview_bounds", [&](HeadlessWindow& w) { bounds = WebviewBounds{0, 0, w.width, w.height}; });
    if (!read) return std::move(read).take_error();
    return bounds;
}

Status HeadlessWebWindow::toggle_devtools() {
    return update("toggle_devtools", [](HeadlessWindow& w) { ++w.devtools_toggles; });
}

// ---- popups, tray, dialogs -------------------------------------------------------------------

void HeadlessImpl::open_popup(const std::string& label, const Menu& menu, std::optional<LogicalPosition> position,
                              std::function<void(Status)> on_closed) {
    // One popup at a time: a new one closes the one still open.
    if (open_popup_) {
        // The callback is taken out and the popup cleared before it runs, so it sees no popup open
        // and may open another; it is told ok, as for a dismissal.
        auto previous = std::move(open_popup_->on_closed);
        open_popup_.reset();
        previous(ok_status());
    }
    // open_popup_ holds the one live callback, while shown_popups_ queues every popup shown for
    // wait_popup, including ones replaced before a test reads them.
    HeadlessPopup popup{label, menu, position};
    open_popup_ = OpenPopup{popup, std::move(on_closed)};
    {
        std::lock_guard<std::mutex> l(m_);
        shown_popups_.push_back(std::move(popup));
    }
    // Wakes wait_popup and wait_dialog, which both wait on cv_.
    cv_.notify_all();
}

Status HeadlessImpl::build_tray(const TrayBuilder& builder) {
    if (auto f = failure("build_tray")) return make_error(*f);
    std::lock_guard<std::mutex> l(m_);
    // Only whether an icon was given is kept, not the icon itself; a second build replaces the
    // first.
    tray_ = HeadlessTray{builder.icon.has_value(), builder.tooltip, builder.menu};
    return ok_status();
}

Status HeadlessImpl::set_page_tray(const std::string& id, const std::optional<PageTray>& tray) {
    if (auto f = failure("set_page_tray")) return make_error(*f);
    std::lock_guard<std::mutex> l(m_);
    // An empty tray removes the entry; erasing an unknown id changes nothing.
    if (tray)
        page_trays_[id] = *tray;
    else
        page_trays_.erase(id);
    return ok_status();
}

Status HeadlessImpl::update_page_tray_item(const std::string& id, const MenuItem& item) {
    if (auto f = failure("set_page_tray")) return make_error(*f);
    std::lock_guard<std::mutex> l(m_);
    auto tray = page_trays_.find(id);
    // An unknown id or a tray without a menu is ignored and still reports success.
    if (tray != page_trays_.end() && tray->second.menu) replace_item(tray->second.menu->items, item);
    return ok_status();
}

// Unless a test gives others: one screen of 1920x1080 with a panel of 40 pixels at the
// bottom; the pointer rests at (0, 0).
Result<std::vector<MonitorInfo>> HeadlessImpl::monitors() {
    if (auto f = failure("monitors")) return make_error(*f);
    std::lock_guard<std::mutex> l(m_);
    // Monitors set by a test replace the default list entirely.
    if (monitors_) return *monitors_;
    MonitorInfo m;
    m.name = "headless";
    m.width = 1920, m.height = 1080;
    // The work area is the screen minus the bottom panel: 1080 - 40 = 1040.
    m.work_width = 1920, m.work_height = 1040;
    m.primary = true;
    return std::vector<MonitorInfo>{m};
}

void HeadlessImpl::set_monitors(std::vector<MonitorInfo> monitors) {
    std::lock_guard<std::mutex> l(m_);
    monitors_ = std::move(monitors);
}

Result<std::pair<int, int>> HeadlessImpl::cursor_position() {
    if (auto f = failure("cursor_position")) return make_error(*f);
    return std::pair<int, int>{0, 0};
}

void HeadlessImpl::show_message_dialog(const MessageDialog& dialog, std::function<void(bool)> on_close) {
    {
        std::lock_guard<std::mutex> l(m_);
        // Each dialog is recorded open with no result; dialogs_ and dialog_callbacks_ grow
        // together, so index i in one matches i in the other, which close_dialog relies on.
        dialogs_.push_back({dialog, true, std::nullopt});
        dialog_callbacks_.push_back(std::move(on_close));
    }
    cv_.notify_all();
}

}  // namespace platform::headless

namespace platform {

std::unique_ptr<HeadlessBackend> new_headless_backend() { return std::make_unique<headless::HeadlessImpl>(); }

// The shell gets the plain Backend interface, while new_headless_backend keeps the HeadlessBackend
// type for tests that drive it.
std::unique_ptr<Backend> make_headless_backend() { return new_headless_backend(); }

}  // namespace platform
