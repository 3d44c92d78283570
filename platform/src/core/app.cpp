// The application: builder, state registry, run loop with its run and window events,
// exit and restart, signals.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/app_core.h"
#include "core/facilities/facilities.h"
#include "core/window_events.h"
#include "platform/app_folders.h"
#include "platform/os.h"
#include "platform/plugins.h"
#include "platform/window_fit.h"

namespace platform {
namespace detail {

namespace {
// Each AppCore's id_ comes from here, starting at 1 and distinct for each core built in this
// process; close_app_pools is keyed by it.
std::atomic<std::uint64_t> next_app_id{1};
}  // namespace

// Gives the readable form of a type name for error messages. On any failure (non-zero status or no
// buffer) the mangled input comes back unchanged. The buffer that __cxa_demangle allocates is
// freed once it has been copied into the string.
std::string demangle(const char* mangled) {
    int status = 0;
    char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || !out) return mangled;
    std::string text(out);
    std::free(out);
    return text;
}

[[noreturn]] void fatal_error(const std::string& message) {
    // Thrown where it cannot be caught: the process ends through std::terminate, whose
    // handler (the shell's crash hook, or the runtime's default) reports the message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
    [&]() noexcept { throw std::runtime_error(message); }();
#pragma GCC diagnostic pop
    // Only reached if the lambda ever returned, which keeps the [[noreturn]] promise.
    std::abort();
}

// Hands out the shared owner of the core, so a caller can keep it alive past the handle's own use.
std::shared_ptr<AppCore> core_of(const AppHandle& app) { return app.core_ptr(); }

}  // namespace detail

// AppCore belongs to `platform` itself (AppHandle holds it); the helpers it uses stay in detail.
using namespace detail;

AppCore::AppCore(ShellContext context, std::unique_ptr<Backend> backend)
    : id_(next_app_id.fetch_add(1)), context_(std::move(context)), backend_(std::move(backend)) {
    // The backend's callbacks capture a raw this and are handed over before the backend starts, so
    // every event it raises lands in this core's handlers. A display loss asks for an exit with
    // code 1 and goes through the same ExitRequested path as a quit, so handlers can still prevent
    // it.
    BackendInit init;
    init.events.menu_clicked = [this](const std::string& id) { menu_clicked(id); };
    init.events.tray_event = [this](const TrayIconEvent& ev) { tray_event(ev); };
    // Without a serve_asset in the context no asset is served, rather than calling an empty
    // function.
    init.events.asset = [this](const std::string& path) -> std::optional<AssetResponse> {
        if (!context_.serve_asset) return std::nullopt;
        return context_.serve_asset(path);
    };
    // The same exit as a quit, while the loop can still run it (code 1: it was not asked for).
    init.events.display_lost = [this] { request_exit(1); };
    init.context = context_;
    init.queue = queue_;
    // The web profile lives under the application's local data folder for its identifier. When no
    // such folder is found, web_profile_dir keeps its default.
    if (auto data = os::app_folder(os::AppFolder::LocalData, context_.identifier))
        init.web_profile_dir = *data / "EBWebView" / "Default";
    // init is moved, so the handlers and the copy of the context belong to the backend from here
    // on.
    backend_->init(std::move(init));
}

AppCore::~AppCore() {
    // The queue is closed before the pools for this core's id, so no job can be accepted while
    // they shut down. finish does the same when a run ends.
    queue_->close();
    close_app_pools(id_);
}

// ---- plugins and state ---------------------------------------------------------

Status AppCore::setup_and_add_plugin(Plugin plugin) {
    // Setup runs before the plugin is listed and outside m_, so a setup that calls back into the
    // core through handle() does not block on the lock. A plugin whose setup fails is never added.
    if (plugin.setup) {
        Status s = plugin.setup(handle());
        if (!s) return make_error(fmt::format("failed to initialize plugin `{}`: {}", plugin.name, s.error()));
    }
    std::lock_guard<std::mutex> l(m_);
    // Stored as shared const, so the copies handed out by plugins() keep a plugin alive while its
    // hooks run, even after finish empties the list.
    plugins_.push_back(std::make_shared<const Plugin>(std::move(plugin)));
    return ok_status();
}

std::vector<std::shared_ptr<const Plugin>> AppCore::plugins() const {
    std::lock_guard<std::mutex> l(m_);
    // A copy taken under the lock: callers iterate without holding m_, and a hook may add plugins
    // meanwhile.
    return plugins_;
}

Status AppCore::register_state(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
    std::lock_guard<std::mutex> l(m_);
    // One value per type: a second registration of the same type_index fails and leaves the first
    // value in place. type_name only feeds the message.
    if (states_.count(type))
        return make_error(fmt::format("state for type '{}' is already being managed", demangle(type_name)));
    states_.emplace(type, std::move(value));
    return ok_status();
}

std::shared_ptr<void> AppCore::lookup_state(std::type_index type) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = states_.find(type);
    // Null for an unregistered type, and also after finish has emptied the registry.
    return it == states_.end() ? nullptr : it->second;
}

// ---- threads -------------------------------------------------------------------

bool AppCore::is_ui_thread() const { return ui_thread_.load() == std::this_thread::get_id(); }

bool AppCore::post(std::function<void()> job) {
    // Refused once the loop has finished; otherwise the answer is the queue's own.
    if (phase_.load() == Phase::Finished) return false;
    return queue_->post(std::move(job));
}

void AppCore::wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(wait_m_);
    // done() is re-evaluated each time wait_cv_ is notified. A condition that changes elsewhere is
    // only seen after a notification. publish in finish is one source, and it sets finished_ to
    // release every waiter.
    wait_cv_.wait(l, [&] { return done() || finished_; });
}

bool AppCore::finished() const {
    std::lock_guard<std::mutex> l(wait_m_);
    return finished_;
}

// ---- the loop ------------------------------------------------------------------

int AppCore::run_loop(RunEventHandler handler, bool return_on_fatal) {
    // The handler and the UI thread id are set before the backend runs. on_ready goes to the front
    // of the queue, so it is the first job the loop runs, ahead of anything posted earlier.
    // backend_->run returns when the loop ends, and exit_code_ then holds the code chosen by
    // request_exit or a failed setup.
    run_handler_ = std::move(handler);
    ui_thread_ = std::this_thread::get_id();
    queue_->post_front([this, return_on_fatal] { on_ready(return_on_fatal); });
    backend_->run();
    finish();
    return exit_code_;
}

void AppCore::on_ready(bool return_on_fatal) {
    // The phase becomes Running only here, so request_exit ignores requests that arrive before the
    // loop is up.
    phase_ = Phase::Running;
    arm_exit_signal_watch();
    queue_->watch_exit_signals([this] { request_exit(0); });
    // The hook is taken out with exchange, so it runs at most once and is not kept afterwards.
    if (SetupHook hook = std::exchange(setup_hook, nullptr)) {
        Status s = hook(handle());
        if (!s) {
            std::string message = fmt::format("Failed to setup app: {}", s.error());
            // When run_return was not used (App::run passes false), a failed setup ends the
            // process through fatal_error. Otherwise the message goes to stderr, the exit code
            // becomes 1 and the loop stops.
            if (!return_on_fatal) fatal_error(message);
            std::fprintf(stderr, "%s\n", message.c_str());
            fatal_ = true;
            exit_code_ = 1;
            // The phase is set directly rather than through request_exit, so a failed setup
            // delivers no Ready, ExitRequested or Exit event.
            phase_ = Phase::Exiting;
            queue_->stop();
            backend_->quit();
            return;
        }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    deliver_run_event(ready);
}

void AppCore::deliver_run_event(RunEvent& ev) {
    AppHandle h = handle();
    // Plugins see each run event first, in the order they were added, then the application's
    // handler. The event is passed by reference, so any of them may mark it, for example to
    // prevent an exit.
    for (const auto& p : plugins())
        if (p->on_run_event) p->on_run_event(h, ev);
    if (run_handler_) run_handler_(h, ev);
}

void AppCore::request_exit(std::optional<int> code) {
    // Only acts while Running, so repeated or late requests are dropped. Example: the last window
    // closes, so request_exit(nullopt) delivers ExitRequested with no code. If nothing prevents
    // it, exit_code_ becomes 0.
    if (phase_.load() != Phase::Running) return;
    RunEvent requested;
    requested.kind = RunEvent::Kind::ExitRequested;
    requested.code = code;
    deliver_run_event(requested);
    if (requested.exit_prevented()) {
        // A prevented exit also cancels a pending restart, so a later, unrelated exit does not
        // start the program again.
        restart_requested_ = false;
        return;
    }
    // Checked again because an ExitRequested handler may itself have started an exit (a nested
    // request_exit or force_quit) that already moved the phase.
    if (phase_.load() != Phase::Running) return;
    phase_ = Phase::Exiting;
    exit_code_ = code.value_or(0);
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    deliver_run_event(exit);
    // The queue is stopped and the backend told to quit only after the Exit event has been
    // delivered to every handler.
    queue_->stop();
    backend_->quit();
}

void AppCore::force_quit() {
    // Ends the loop with no ExitRequested or Exit event and leaves exit_code_ as it was; no
    // handler can prevent it.
    if (phase_.load() == Phase::Finished) return;
    phase_ = Phase::Exiting;
    queue_->stop();
    backend_->quit();
}

void AppCore::finish() {
    // Runs once the backend's loop has returned. Finished makes post refuse, the cleared thread id
    // makes is_ui_thread false on every thread, and finished_ wakes the wait_until callers.
    phase_ = Phase::Finished;
    ui_thread_ = std::thread::id{};
    queue_->close();
    publish([&] { finished_ = true; });
    close_app_pools(id_);
    // Release the shared state and every handler; their destructors run here, outside the lock.
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::shared_ptr<const Plugin>> plugins;
    {
        std::lock_guard<std::mutex> l(m_);
        // Both containers are swapped out under the lock, so the destructors below, which may call
        // back into the core (lookup_state, plugins), run while m_ is free.
        states.swap(states_);
        plugins.swap(plugins_);
    }
    states.clear();
    plugins.clear();
    // The remaining handlers are dropped too, so whatever they capture is released at the end of
    // the run rather than with the core.
    run_handler_ = nullptr;
    facilities_.reset();
    tray_menu_handlers_.clear();
    tray_icon_handler_ = nullptr;
    menu_handler = nullptr;
    command_handler = nullptr;
    setup_hook = nullptr;
    window_handler = nullptr;
}

void AppCore::release() {
    // The windows are taken out under the lock but destroyed outside it, since tearing a window
    // down may call back into the core.
    queue_->close();
    // The windows go first: they belong to the backend.
    std::map<std::uint64_t, std::shared_ptr<WindowRecord>> windows;
    {
        std::lock_guard<std::mutex> l(m_);
        windows.swap(windows_);
    }
    windows.clear();
    backend_.reset();
}

// ---- windows ---------------------------------------------------------------------

std::optional<WindowEntry> AppCore::window_by_id(std::uint64_t id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    // A copy of the entry, so it stays valid after the window is removed.
    return it->second->entry;
}

std::optional<WindowEntry> AppCore::window_by_label(const std::string& label) const {
    std::lock_guard<std::mutex> l(m_);
    // A linear scan; create_window refuses duplicate labels, so at most one entry matches.
    for (const auto& [id, r] : windows_)
        if (r->entry.label == label) return r->entry;
    return std::nullopt;
}

std::vector<WindowEntry> AppCore::windows() const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<WindowEntry> out;
    for (const auto& [id, r] : windows_) out.push_back(r->entry);
    return out;
}

std::shared_ptr<WindowRecord> AppCore::window_record(std::uint64_t id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(id);
    // The shared record itself: it outlives removal from windows_ for as long as the caller holds
    // it.
    return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<BackendWindow> AppCore::native_window(std::uint64_t id) const {
    auto record = window_record(id);
    if (!record || !record->native) return nullptr;
    // Aliasing constructor: the pointer shows the native window but shares ownership of the
    // record, keeping the record alive. The native window's own lifetime stays governed by
    // record->native.
    return std::shared_ptr<BackendWindow>(record, record->native.get());
}

void AppCore::deliver_window_event(const WindowEntry& e, WindowEvent& ev) {
    AppHandle h = handle();
    Window w = make_window(e);
    for (const auto& p : plugins())
        if (p->on_window_event) p->on_window_event(h, w, ev);
    // Plugins first, then the application's handler, all with the same event object, so a plugin's
    // mark is visible to the handler.
    if (window_handler) window_handler(w, ev);
}

void AppCore::close_requested(std::uint64_t id) {
    auto e = window_by_id(id);
    if (!e) return;
    // Only a notice: the handlers alone decide whether the window closes.
    if (auto record = window_record(id)) record->tell_page(WindowEvent::Kind::CloseRequested);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    deliver_window_event(*e, ev);
    // A handler may prevent the close. It may also have removed the window itself, in which case
    // the teardown has already run and is not repeated.
    if (ev.close_prevented() || !has_window(id)) return;
    window_gone(id);
}

void AppCore::window_gone(std::uint64_t id) {
    std::shared_ptr<WindowRecord> record;
    bool none_left = false;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = windows_.find(id);
        // The record leaves the map under the lock first, so a second call (the backend reporting
        // destruction after a close) finds nothing and returns. The rest runs without the lock,
        // since handlers may re-enter the core.
        if (it == windows_.end()) return;
        record = std::move(it->second);
        windows_.erase(it);
    }
    // Whatever the page registered with the facilities is released before the Destroyed event
    // reaches the handlers.
    facilities().release_page(id);
    record->native.reset();  // destroys the native window, unless it is gone already
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Destroyed;
    deliver_window_event(record->entry, ev);
    // The window's own page is gone with it; the pages of the others hear of it.
    const PageWindowEvent destroyed = page_window_event(WindowEvent::Kind::Destroyed, WindowInfo{});
    (void)emit_all(destroyed.name, destroyed.payload);
    {
        std::lock_guard<std::mutex> l(m_);
        none_left = windows_.empty();
    }
    // With no window left the app asks to exit without a code; an ExitRequested handler can keep
    // it running with no windows.
    if (none_left) request_exit(std::nullopt);
}

void AppCore::window_event(const WindowEntry& e, WindowEvent::Kind kind) {
    // The page is told first (tell_page drops unchanged state), then the plugins and the
    // application's handler.
    if (auto record = window_record(e.id)) record->tell_page(kind);
    WindowEvent ev;
    ev.kind = kind;
    deliver_window_event(e, ev);
}

Result<Window> AppCore::create_window(WindowOptions options) {
    // A window never opens bigger than the screen, nor partly off it.
    if (auto monitors = backend_->monitors()) {
        // If the backend cannot list monitors, or none is usable, the options go through as given.
        // An explicit position is kept over the centred one, but the size and minimum are still
        // fitted.
        if (auto fit = fit_new_window(options.inner_size, options.min_inner_size, *monitors)) {
            options.inner_size = fit->inner_size;
            options.min_inner_size = fit->min_inner_size;
            if (!options.position) options.position = fit->position;
        }
    }
    std::shared_ptr<WindowRecord> record;
    {
        std::lock_guard<std::mutex> l(m_);
        // The label check and the insertion share one lock, so two concurrent creations with the
        // same label cannot both pass. Ids come from next_window_id_ and are never reused.
        for (const auto& [id, other] : windows_)
            if (other->entry.label == options.label)
                return make_error(fmt::format("a window with label `{}` already exists", options.label));
        // The record holds the core weakly: the backend's window inside it belongs to the core.
        record =
            std::make_shared<WindowRecord>(weak_from_this(), WindowEntry{next_window_id_++, options.label}, options);
        // The record is in the map before the backend builds the native window, so anything that
        // reaches the core through the record during creation finds it by id. A failed creation
        // removes it again.
        windows_[record->entry.id] = record;
    }
    auto native = backend_->create_window(options, *record);
    if (!native) {
        std::lock_guard<std::mutex> l(m_);
        windows_.erase(record->entry.id);
        return std::move(native).take_error();
    }
    record->native = std::move(*native);
    // With no kind, tell_page sends nothing and only records the page's current window state in
    // told_. Later events then send only real changes.
    record->tell_page(std::nullopt);
    Window w = make_window(record->entry);
    AppHandle h = handle();
    // Plugins hear of a window only once its native window exists and the record has been filled
    // in.
    for (const auto& p : plugins())
        if (p->on_window_created) p->on_window_created(h, w);
    return w;
}

Status AppCore::emit_all(const std::string& event, const Json& payload) {
    // Sends with a default-constructed EventTarget; each record decides which of its page and
    // listeners hear it.
    return emit_to(EventTarget{}, event, payload);
}

Status AppCore::emit_to(const EventTarget& to, const std::string& event, const Json& payload) {
    Status first;
    // Works on a snapshot of the entries and looks each record up again, so windows closed
    // meanwhile are skipped. Every window is tried even after a failure, and the first failure is
    // the one returned.
    for (const auto& e : windows()) {
        auto record = window_record(e.id);
        if (!record || !record->native) continue;
        Status s = record->emit_to_page(event, payload, to);
        if (!s && first.ok()) first = std::move(s);
    }
    return first;
}

// ---- menus and tray -------------------------------------------------------------------

facilities::Facilities& AppCore::facilities() {
    // Built on first use. finish resets it, so a call after the run would build a fresh one.
    if (!facilities_) facilities_ = std::make_unique<facilities::Facilities>(*this);
    return *facilities_;
}

void AppCore::menu_clicked(const std::string& clicked) {
    // The facilities translate the backend's item id into the application's id; an item they do
    // not know stops here. The tray handlers are copied first, so a handler that adds a tray does
    // not disturb the loop.
    auto id = facilities().menu_clicked(clicked);
    if (!id) return;
    AppHandle h = handle();
    if (menu_handler) menu_handler(h, *id);
    auto tray_handlers = tray_menu_handlers_;
    for (const auto& t : tray_handlers) t(h, *id);
}

void AppCore::tray_event(const TrayIconEvent& ev) {
    // Only the most recent tray's icon handler is kept (add_tray replaces it), while menu handlers
    // accumulate.
    if (tray_icon_handler_) tray_icon_handler_(handle(), ev);
}

void AppCore::add_tray(const TrayBuilder& builder) {
    if (builder.on_menu_event) tray_menu_handlers_.push_back(builder.on_menu_event);
    if (builder.on_icon_event) tray_icon_handler_ = builder.on_icon_event;
}

// ---- IPC -------------------------------------------------------------------------------

namespace {
std::string acl_refusal(const std::string& command) { return fmt::format("Command {} not allowed by ACL", command); }
}  // namespace

void AppCore::ipc(const WindowEntry& e, Invocation inv, Reply::Sink to_page) {
    // The one way an answer goes back to the page: exactly once (Reply), on the UI thread,
    // wherever the reply was given.
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The sink holds the core weakly, so a pending reply does not keep the app alive; once the
    // core is gone the answer is dropped. A reply given off the UI thread is queued, and if the
    // loop no longer accepts jobs it is lost.
    inv.reply = Reply(inv.command, [weak, to_page = std::move(to_page)](bool ok, const Json& value) {
        auto core = weak.lock();
        if (!core || !to_page) return;
        if (core->is_ui_thread()) return to_page(ok, value);
        core->post([to_page, ok, value] { to_page(ok, value); });
    });
    inv.app = handle();
    inv.window = make_window(e);
    inv.window_label = e.label;
    inv.webview_label = e.label;
    // The access check sees the fully filled invocation (command, window, labels). A refusal still
    // answers the page through a rejected reply.
    if (context_.access_check && !context_.access_check(inv)) {
        inv.reply.reject(acl_refusal(inv.command));
        return;
    }

    dispatch(inv);
}

// The one place a call meets its handler: the area's table (a plugin's before the core's
// own), or the application's command handler for a bare name.
void AppCore::dispatch(Invocation& inv) {
    const CommandName parsed = parse_command_name(inv.command);
    const Command* found = nullptr;
    std::vector<std::shared_ptr<const Plugin>> holding;  // keeps a plugin's table alive while it runs
    // A name without a plugin part goes only to the application's handler. A false return from it
    // means the command is not its, and it becomes a not-found rejection.
    if (!parsed.plugin) {
        if (command_handler && command_handler(inv)) return;
        return inv.reply.reject(fmt::format("Command {} not found", inv.command));
    }
    // An empty area matches nothing and falls through to the rejection. Plugins are searched
    // before the stock areas, so a plugin with a stock area's name is asked first for that area's
    // commands.
    if (!parsed.area.empty()) {
        holding = plugins();
        for (const auto& p : holding)
            if (p->name == parsed.area && (found = find_command(p->commands, parsed.name))) break;
        if (!found)
            for (const auto& area : facilities::stock_areas())
                if (area.name == parsed.area && (found = find_command(area.commands, parsed.name))) break;
    }
    if (!found) return inv.reply.reject(fmt::format("{} is not available in this desktop shell", inv.command));
    run_command(*found, inv);
}

// ---- a window's record -------------------------------------------------------------------

namespace detail {

// The window's callbacks are copied out of options, so the record keeps its own set whatever
// happens to options afterwards.
WindowRecord::WindowRecord(std::weak_ptr<AppCore> core, WindowEntry e, const WindowOptions& options)
    : entry(std::move(e)),
      core_(std::move(core)),
      on_navigation_(options.on_navigation),
      on_frame_navigation_(options.on_frame_navigation),
      on_download_(options.on_download),
      on_new_window_(options.on_new_window),
      on_page_load_(options.on_page_load),
      on_title_changed_(options.on_title_changed) {}

// Each event ends in the core, which may drop this record: nothing here runs after it.
void WindowRecord::close_requested() {
    // Each of these forwarders drops the event silently once the core is gone.
    if (auto core = core_.lock()) core->close_requested(entry.id);
}

void WindowRecord::destroyed() {
    if (auto core = core_.lock()) core->window_gone(entry.id);
}

void WindowRecord::window_event(WindowEvent::Kind kind) {
    if (auto core = core_.lock()) core->window_event(entry, kind);
}

bool WindowRecord::navigation(const std::string& url) {
    // With no guard every navigation is allowed. With a guard, a URL that does not parse is
    // refused without asking it. frame_navigation follows the same rule.
    if (!on_navigation_) return true;
    auto parsed = url_parse(url);
    return parsed.ok() && on_navigation_(*parsed);
}

bool WindowRecord::frame_navigation(const std::string& url) {
    if (!on_frame_navigation_) return true;
    auto parsed = url_parse(url);
    return parsed.ok() && on_frame_navigation_(*parsed);
}

std::optional<std::string> WindowRecord::download(const std::string& url, const std::string& suggested_name) {
    // nullopt when there is no handler, the URL does not parse, or the handler chooses no path;
    // otherwise the chosen path as UTF-8.
    if (!on_download_) return std::nullopt;
    auto parsed = url_parse(url);
    if (!parsed) return std::nullopt;
    auto path = on_download_(*parsed, suggested_name);
    if (!path) return std::nullopt;
    return os::path_to_utf8(*path);
}

void WindowRecord::new_window(const std::string& url, bool user_gesture) {
    if (!on_new_window_) return;
    auto parsed = url_parse(url);
    // A URL that does not parse is dropped silently. The request carries whether the window's
    // current document is admitted.
    if (parsed) on_new_window_(NewWindowRequest{*parsed, {}, user_gesture, document_admitted()});
}

// Only a committed document replaces the page: a load that starts may still be cancelled
// (the navigation guard hands links of other origins to the browser) and the page stays.
std::uint64_t WindowRecord::document_committed(const std::string& url) {
    // Everything the previous document made goes with it, including what it made while
    // this one was loading; calls it still sends are refused (ipc).
    if (auto core = core_.lock()) core->facilities().release_page(entry.id);
    // Ids count up from 1 in each window, so id 0 means nothing has committed yet. Admission is
    // judged here against the committed URL.
    document_ = Document{++documents_, url, admits(url)};
    return document_.id;
}

bool WindowRecord::admits(const std::string& url) const {
    auto core = core_.lock();
    if (!core) return false;
    const auto& admit = core->context().admit_document;
    // With no core nothing is admitted; with no admit_document rule every URL is.
    return !admit || admit(url);
}

bool WindowRecord::document_admitted() const {
    if (document_.id == 0) return true;  // nothing committed yet: no page to refuse
    // The rule is asked again each time, so a rule whose answer changes later takes back a
    // document admitted at commit.
    return document_.admitted && admits(document_.url);
}

Status WindowRecord::emit_to_page(const std::string& event, const Json& payload, const std::optional<EventTarget>& to) {
    if (!native) return make_error(kWindowNotFound);
    // Success rather than an error, so emit_to does not count such a page as a failure.
    if (!document_admitted()) return ok_status();  // nothing for a page without the bridge
    // The bridge's own listeners hear what is sent to every page or to this one; those made
    // through "plugin:event|listen" with a handler are called back when the target reaches
    // theirs, wherever they are.
    const EventTarget here{EventTarget::Kind::Label, entry.label};
    const EventTarget target = to.value_or(here);
    // Example: a target labelled "main" reaches the native emit of the window labelled "main"
    // only. Every other window still checks its listeners against that target. Any reaches every
    // window's page.
    if (target.kind == EventTarget::Kind::Any || (target.kind == here.kind && target.label == here.label))
        if (Status sent = native->emit(event, payload); !sent) return sent;
    auto core = core_.lock();
    if (!core) return ok_status();
    // The first callback that fails stops the loop and is returned; listeners after it are not
    // called.
    for (const auto& listener : core->facilities().listeners_of(entry.id, event))
        if (listener.target.hears(target))
            if (Status s =
                    call_back(listener.handler.id, Json{{"event", event}, {"id", listener.id}, {"payload", payload}});
                !s)
                return s;
    return ok_status();
}

Status WindowRecord::call_back(std::uint64_t callback, const Json& payload) {
    // The same guards as emit_to_page: no native window is an error, and a page that is not
    // admitted is skipped as a success.
    if (!native) return make_error(kWindowNotFound);
    if (!document_admitted()) return ok_status();
    return native->emit(facilities::kCallbackEvent, Json{{"id", callback}, {"payload", payload}});
}

void WindowRecord::tell_page(std::optional<WindowEvent::Kind> kind) {
    if (!native) return;
    // told_ keeps, per topic, the last state sent to the page. An event whose state equals
    // told_[topic] sends nothing, and a topic event without window info is dropped.
    auto info = native->info();
    if (!kind) {
        if (info)
            for (const auto& known : page_window_state(*info)) told_[known.topic] = known.state;
        return;
    }
    // Events without a topic are always sent, using empty window info if the backend has none.
    PageWindowEvent ev = page_window_event(*kind, info ? *info : WindowInfo{});
    if (ev.topic) {
        if (!info) return;  // nothing to tell
        Json& told = told_[ev.topic];
        if (told == ev.state) return;
        told = ev.state;
    }
    (void)emit_to_page(ev.name, ev.payload);
}

void WindowRecord::page_load(const std::string& url, PageLoadEvent event) {
    auto core = core_.lock();
    auto parsed = url_parse(url);
    // Dropped unless there is a handler, a live core and a URL that parses; the same holds for
    // title_changed without the URL.
    if (on_page_load_ && core && parsed) on_page_load_(core->make_window(entry), *parsed, event);
}

void WindowRecord::title_changed(const std::string& title) {
    auto core = core_.lock();
    if (on_title_changed_ && core) on_title_changed_(core->make_window(entry), title);
}

void WindowRecord::ipc(Invocation call, Reply::Sink to_page) {
    auto core = core_.lock();
    if (!core) {
        if (to_page) to_page(false, Json("the application is gone"));
        return;
    }
    // Whose call it is: the document the backend names, which must be the current one (an
    // earlier document that still sends after the next one committed gets nothing), and
    // its URL as it committed, not whatever the web view shows meanwhile.
    bool admitted = true;
    // Example: document_.id is 3. A call tagged 2 is refused. A call tagged 0 or 3 is judged by
    // document 3's committed URL. Before any commit (id 0), the page_url the call brings is
    // checked instead.
    if (call.document != 0 && call.document != document_.id) {
        admitted = false;
    } else if (document_.id == 0) {
        admitted = admits(call.page_url);
    } else {
        call.page_url = document_.url;
        admitted = document_admitted();
    }
    // Every call that goes on carries the current document id, whatever it was tagged with.
    call.document = document_.id;
    if (!admitted) {
        if (to_page) to_page(false, Json(acl_refusal(call.command)));
        return;
    }
    // An answer reaches the document that called only while it is the window's admitted
    // document; after that the call is refused instead (the reply is still given, once).
    std::weak_ptr<WindowRecord> weak = weak_from_this();
    const std::uint64_t caller = document_.id;
    // Example: document 3 calls, then document 4 commits before the answer. The gate sees id 4 and
    // sends a refusal instead. A window already destroyed (weak lock fails) gets the refusal too.
    Reply::Sink gated = [weak, caller, to_page = std::move(to_page)](bool ok, const Json& value) {
        if (!to_page) return;
        auto self = weak.lock();
        if (self && self->document_.id == caller && self->document_admitted()) return to_page(ok, value);
        to_page(false, Json("the page that made this call is gone"));
    };
    core->ipc(entry, std::move(call), std::move(gated));
}

std::vector<Status> WindowRecord::process_failed(const ProcessFailedArgs& args) {
    // Every handler runs, and every status comes back in order; a failure does not stop the
    // others.
    auto handlers = failure_handlers_;  // a handler may add more
    std::vector<Status> results;
    for (auto& handler : handlers) results.push_back(handler(&args));
    return results;
}

Status WindowRecord::add_process_failed_handler(ProcessFailedHandler handler) {
    // An empty handler is refused, so process_failed never calls an empty function.
    if (!handler) return make_error("no process-failed handler given");
    failure_handlers_.push_back(std::move(handler));
    return ok_status();
}

}  // namespace detail

// ---- public operations ---------------------------------------------------------------

namespace detail {
Status register_state_erased(const AppHandle& app, std::type_index type, const char* type_name,
                             std::shared_ptr<void> value) {
    // The erased helpers answer for a gone app: an error for registration, null for lookup.
    if (!app) return make_error("the application is gone");
    return app.core().register_state(type, type_name, std::move(value));
}

std::shared_ptr<void> lookup_state_erased(const AppHandle& app, std::type_index type) {
    if (!app) return nullptr;
    return app.core().lookup_state(type);
}
}  // namespace detail

void fatal_missing_state(const char* type_name) {
    // A missing state ends the process through fatal_error, with the type's readable name in the
    // message.
    detail::fatal_error(fmt::format("state for type '{}' is not managed", detail::demangle(type_name)));
}

Status run_on_ui_thread(const AppHandle& app, std::function<void()> job) {
    if (!app) return make_error("the application is gone");
    AppCore& core = app.core();
    // On the UI thread the job runs at once, before this returns. Elsewhere it is queued, and the
    // status only says it was accepted, not that it ran.
    if (core.is_ui_thread()) {
        job();
        return ok_status();
    }
    if (!core.post(std::move(job))) return make_error(detail::kLoopGone);
    return ok_status();
}

bool is_ui_thread(const AppHandle& app) { return app && app.core().is_ui_thread(); }

void exit_app(const AppHandle& app, int code) {
    if (!app) return;
    // Always queued: the request is handled between events, never inside the caller's handler.
    std::weak_ptr<AppCore> weak = app.core_ptr();
    app.core().post([weak, code] {
        if (auto core = weak.lock()) core->request_exit(code);
    });
}

Status restart_app(const AppHandle& app, std::function<void(const std::string&)> on_late_failure) {
    if (!app) return make_error("the application is gone");
    // Checked before anything ends: a program that cannot start again leaves this one running.
    const std::filesystem::path exe = os::current_exe();
    if (exe.empty()) return make_error("cannot find this program's path");
    if (Status startable = os::check_program_file(exe); !startable) return startable;
    app.core().restart_failed = std::move(on_late_failure);
    app.core().set_restart_requested(true);
    exit_app(app, 0);
    return ok_status();
}

Status emit_event(const AppHandle& app, const std::string& event, const Json& payload) {
    if (!app) return make_error("the application is gone");
    // Off the UI thread the job holds the core shared, keeping it alive until the job has run or
    // the queue discards it; the returned status only reports the queueing.
    auto core = app.core_ptr();
    if (core->is_ui_thread()) return core->emit_all(event, payload);
    if (!core->post([core, event, payload] { (void)core->emit_all(event, payload); }))
        return make_error(detail::kLoopGone);
    return ok_status();
}

const ShellContext& app_context(const AppHandle& app) { return app.core().context(); }

Status add_plugin_at_runtime(const AppHandle& app, Plugin plugin) {
    if (!app) return make_error("the application is gone");
    return app.core().setup_and_add_plugin(std::move(plugin));
}

void deliver_second_instance(const AppHandle& app, std::vector<std::string> args, std::string cwd) {
    (void)run_on_ui_thread(app, [app, args = std::move(args), cwd = std::move(cwd)] {
        auto hook = lookup_state<SecondInstanceHook>(app);
        if (hook && hook->callback) hook->callback(app, args, cwd);
    });
}

// ---- builder -------------------------------------------------------------------------------

struct AppBuilder::Impl {
    // Collected before build and moved into the core there; states keep their type_name only for
    // messages.
    std::vector<Plugin> plugins;
    MenuEventHandler menu;
    CommandHandler command;
    SetupHook setup;
    WindowEventHandler window;
    struct Managed {
        std::type_index type;
        const char* type_name;
        std::shared_ptr<void> value;
    };
    std::vector<Managed> states;
};

AppBuilder::AppBuilder() : impl_(std::make_unique<Impl>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin p) {
    impl_->plugins.push_back(std::move(p));
    return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventHandler h) {
    impl_->menu = std::move(h);
    return *this;
}
AppBuilder& AppBuilder::command_handler(CommandHandler h) {
    impl_->command = std::move(h);
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook h) {
    impl_->setup = std::move(h);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler h) {
    impl_->window = std::move(h);
    return *this;
}

Status AppBuilder::manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
    // The same one-per-type rule as register_state, enforced here so the error shows at the manage
    // call rather than at build.
    for (const auto& m : impl_->states)
        if (m.type == type)
            return make_error(fmt::format("state for type '{}' is already being managed", detail::demangle(type_name)));
    impl_->states.push_back({type, type_name, std::move(value)});
    return ok_status();
}

Result<App> AppBuilder::build(ShellContext context, std::unique_ptr<Backend> backend) {
    if (!backend) return make_error("no backend to build the application on");
    // Handlers and states go into the core before any plugin is set up, so a plugin's setup can
    // already look up managed state. Plugins are set up in the order added. The first failure
    // returns its error and the partly built core goes with it.
    auto core = std::make_shared<AppCore>(std::move(context), std::move(backend));
    core->menu_handler = std::move(impl_->menu);
    core->command_handler = std::move(impl_->command);
    core->setup_hook = std::move(impl_->setup);
    core->window_handler = std::move(impl_->window);
    for (auto& m : impl_->states) {
        Status s = core->register_state(m.type, m.type_name, std::move(m.value));
        if (!s) return std::move(s).take_error();
    }
    impl_->states.clear();
    for (auto& p : impl_->plugins) {
        Status s = core->setup_and_add_plugin(std::move(p));
        if (!s) return std::move(s).take_error();
    }
    impl_->plugins.clear();
    return App(core->handle());
}

// ---- running ---------------------------------------------------------------------------------

int App::run_return(RunEventHandler handler) { return handle_.core().run_loop(std::move(handler), true); }

void App::run(RunEventHandler handler) {
    auto core = handle_.core_ptr();
    int code = core->run_loop(std::move(handler), false);
    if (core->restart_requested()) {
        // The program starts again only after the loop has fully ended, with the same executable
        // and arguments. The loop starts at 1 to skip argv[0]. A failed spawn is printed and
        // passed to restart_failed; the exit code stays as it was.
        auto args = os::process_args();
        os::Command cmd = os::new_process(os::current_exe());
        for (std::size_t i = 1; i < args.size(); ++i) os::process_arg(cmd, args[i]);
        auto child = os::spawn_process(std::move(cmd));
        if (!child) {
            std::fprintf(stderr, "failed to restart: %s\n", child.error().c_str());
            if (core->restart_failed) core->restart_failed(child.error());
        }
    }
    // Every output stream is flushed here, because _Exit ends the process without flushing
    // buffers, running atexit handlers or static destructors.
    std::fflush(nullptr);
    // Threads of the shell may still run; end without running static destructors under them.
    std::_Exit(code);
}

}  // namespace platform
