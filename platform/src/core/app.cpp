// The application: builder, state registry, run loop with its run and window events,
// exit and restart, signals.
#include <cxxabi.h>
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "core/app_core.h"
#include "core/facilities/facilities.h"
#include "platform/os.h"
#include "platform/plugins.h"

namespace platform {
namespace detail {

namespace {
std::atomic<std::uint64_t> next_app_id{1};
}  // namespace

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
    std::abort();
}

std::shared_ptr<AppCore> core_of(const AppHandle& app) { return app.core_ptr(); }

AppCore::AppCore(ShellContext context, std::unique_ptr<Backend> backend)
    : id_(next_app_id.fetch_add(1)), context_(std::move(context)), backend_(std::move(backend)) {
    BackendEvents events;
    events.close_requested = [this](std::uint64_t id) { close_requested(id); };
    events.destroyed = [this](std::uint64_t id) { destroyed(id); };
    events.window_event = [this](std::uint64_t id, WindowEvent::Kind kind) { window_event(id, kind); };
    events.menu_clicked = [this](const std::string& id) { menu_clicked(id); };
    events.tray_event = [this](const TrayIconEvent& ev) { tray_event(ev); };
    events.ipc = [this](IpcRequest request) { ipc(std::move(request)); };
    events.asset = [this](const std::string& path) -> std::optional<AssetResponse> {
        if (!context_.serve_asset) return std::nullopt;
        return context_.serve_asset(path);
    };
    // The same exit as a quit, while the loop can still run it (code 1: it was not asked for).
    events.display_lost = [this] { request_exit(1); };
    backend_->init(std::move(events), context_);
}

AppCore::~AppCore() {
    remove_signal_sources();
    close_app_pools(id_);
}

// ---- plugins and state ---------------------------------------------------------

Status AppCore::setup_and_add_plugin(Plugin plugin) {
    if (plugin.setup) {
        Status s = plugin.setup(handle());
        if (!s) return make_error(fmt::format("failed to initialize plugin `{}`: {}", plugin.name, s.error()));
    }
    std::lock_guard<std::mutex> l(m_);
    plugins_.push_back(std::make_shared<const Plugin>(std::move(plugin)));
    return ok_status();
}

std::vector<std::shared_ptr<const Plugin>> AppCore::plugins() const {
    std::lock_guard<std::mutex> l(m_);
    return plugins_;
}

Status AppCore::register_state(std::type_index type, const char* type_name, std::shared_ptr<void> value) {
    std::lock_guard<std::mutex> l(m_);
    if (states_.count(type))
        return make_error(fmt::format("state for type '{}' is already being managed", demangle(type_name)));
    states_.emplace(type, std::move(value));
    return ok_status();
}

std::shared_ptr<void> AppCore::lookup_state(std::type_index type) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

// ---- threads -------------------------------------------------------------------

bool AppCore::is_ui_thread() const { return ui_thread_.load() == std::this_thread::get_id(); }

bool AppCore::post(std::function<void()> job) {
    if (phase_.load() == Phase::Finished) return false;
    std::lock_guard<std::mutex> l(backend_m_);
    if (!backend_) return false;
    return backend_->post(std::move(job));
}

void AppCore::wait_until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> l(wait_m_);
    wait_cv_.wait(l, [&] { return done() || finished_; });
}

bool AppCore::finished() const {
    std::lock_guard<std::mutex> l(wait_m_);
    return finished_;
}

// ---- the loop ------------------------------------------------------------------

int AppCore::run_loop(RunEventHandler handler, bool return_on_fatal) {
    run_handler_ = std::move(handler);
    ui_thread_ = std::this_thread::get_id();
    backend_->run([this, return_on_fatal] { on_ready(return_on_fatal); });
    finish();
    return exit_code_;
}

void AppCore::on_ready(bool return_on_fatal) {
    phase_ = Phase::Running;
    install_signal_sources();
    if (SetupHook hook = std::exchange(setup_hook, nullptr)) {
        Status s = hook(handle());
        if (!s) {
            std::string message = fmt::format("Failed to setup app: {}", s.error());
            if (!return_on_fatal) fatal_error(message);
            std::fprintf(stderr, "%s\n", message.c_str());
            fatal_ = true;
            exit_code_ = 1;
            phase_ = Phase::Exiting;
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
    for (const auto& p : plugins())
        if (p->on_run_event) p->on_run_event(h, ev);
    if (run_handler_) run_handler_(h, ev);
}

void AppCore::request_exit(std::optional<int> code) {
    if (phase_.load() != Phase::Running) return;
    RunEvent requested;
    requested.kind = RunEvent::Kind::ExitRequested;
    requested.code = code;
    deliver_run_event(requested);
    if (requested.exit_prevented()) {
        restart_requested_ = false;
        return;
    }
    if (phase_.load() != Phase::Running) return;
    phase_ = Phase::Exiting;
    exit_code_ = code.value_or(0);
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    deliver_run_event(exit);
    backend_->quit();
}

void AppCore::force_quit() {
    if (phase_.load() == Phase::Finished) return;
    phase_ = Phase::Exiting;
    backend_->quit();
}

namespace {
gboolean on_exit_signal(gpointer data) {
    static_cast<AppCore*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}
}  // namespace

void AppCore::install_signal_sources() {
    arm_exit_signal_watch();
    // A closed terminal (SIGHUP) ends the shell like Ctrl-C and SIGTERM: through the exit path.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal_sources_.push_back(g_unix_signal_add(sig, on_exit_signal, this));
}

void AppCore::remove_signal_sources() {
    for (unsigned id : signal_sources_) g_source_remove(id);
    signal_sources_.clear();
}

void AppCore::finish() {
    phase_ = Phase::Finished;
    ui_thread_ = std::thread::id{};
    remove_signal_sources();
    publish([&] { finished_ = true; });
    close_app_pools(id_);
    // Release the shared state and every handler; their destructors run here, outside the lock.
    std::map<std::type_index, std::shared_ptr<void>> states;
    std::vector<std::shared_ptr<const Plugin>> plugins;
    {
        std::lock_guard<std::mutex> l(m_);
        states.swap(states_);
        plugins.swap(plugins_);
    }
    states.clear();
    plugins.clear();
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
    std::unique_ptr<Backend> backend;
    {
        std::lock_guard<std::mutex> l(backend_m_);
        backend.swap(backend_);
    }
    backend.reset();
    std::lock_guard<std::mutex> l(m_);
    windows_.clear();
}

// ---- windows ---------------------------------------------------------------------

std::optional<AppCore::WindowEntry> AppCore::window_by_id(std::uint64_t id) const {
    std::lock_guard<std::mutex> l(m_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

std::optional<AppCore::WindowEntry> AppCore::window_by_label(const std::string& label) const {
    std::lock_guard<std::mutex> l(m_);
    for (const auto& [id, e] : windows_)
        if (e.label == label) return e;
    return std::nullopt;
}

std::vector<AppCore::WindowEntry> AppCore::windows() const {
    std::lock_guard<std::mutex> l(m_);
    std::vector<WindowEntry> out;
    for (const auto& [id, e] : windows_) out.push_back(e);
    return out;
}

void AppCore::deliver_window_event(const WindowEntry& e, WindowEvent& ev) {
    AppHandle h = handle();
    Window w = make_window(e);
    for (const auto& p : plugins())
        if (p->on_window_event) p->on_window_event(h, w, ev);
    if (window_handler) window_handler(w, ev);
}

void AppCore::close_requested(std::uint64_t id) {
    auto e = window_by_id(id);
    if (!e) return;
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::CloseRequested;
    deliver_window_event(*e, ev);
    if (ev.close_prevented() || !has_window(id)) return;
    Status s = backend_->destroy_window(id);
    if (!s) std::fprintf(stderr, "failed to close window `%s`: %s\n", e->label.c_str(), s.error().c_str());
}

void AppCore::destroyed(std::uint64_t id) {
    WindowEntry e;
    bool none_left = false;
    {
        std::lock_guard<std::mutex> l(m_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        e = it->second;
        windows_.erase(it);
    }
    facilities().release_page(id);
    WindowEvent ev;
    ev.kind = WindowEvent::Kind::Destroyed;
    deliver_window_event(e, ev);
    {
        std::lock_guard<std::mutex> l(m_);
        none_left = windows_.empty();
    }
    if (none_left) request_exit(std::nullopt);
}

void AppCore::window_event(std::uint64_t id, WindowEvent::Kind kind) {
    auto e = window_by_id(id);
    if (!e) return;
    WindowEvent ev;
    ev.kind = kind;
    deliver_window_event(*e, ev);
}

Result<Window> AppCore::create_window(WindowOptions options) {
    WindowEntry e;
    {
        std::lock_guard<std::mutex> l(m_);
        for (const auto& [id, other] : windows_)
            if (other.label == options.label)
                return make_error(fmt::format("a window with label `{}` already exists", options.label));
        e.id = next_window_id_++;
        e.label = options.label;
        windows_[e.id] = e;
    }
    // The callbacks hold the core weakly: the backend that stores them is owned by the core.
    std::weak_ptr<AppCore> weak = weak_from_this();
    BackendWindowCallbacks cb;
    cb.navigation = [handler = options.on_navigation](const std::string& url) {
        if (!handler) return true;
        auto parsed = url_parse(url);
        return parsed.ok() && handler(*parsed);
    };
    cb.frame_navigation = [handler = options.on_frame_navigation](const std::string& url) {
        if (!handler) return true;
        auto parsed = url_parse(url);
        return parsed.ok() && handler(*parsed);
    };
    cb.download = [handler = options.on_download](const std::string& url,
                                                  const std::string& suggested_name) -> std::optional<std::string> {
        if (!handler) return std::nullopt;
        auto parsed = url_parse(url);
        if (!parsed) return std::nullopt;
        auto path = handler(*parsed, suggested_name);
        if (!path) return std::nullopt;
        return os::path_to_utf8(*path);
    };
    cb.new_window = [handler = options.on_new_window](const std::string& url) {
        if (!handler) return;
        auto parsed = url_parse(url);
        if (parsed) handler(NewWindowRequest{*parsed, {}});
    };
    cb.page_load = [weak, e, handler = options.on_page_load](const std::string& url, PageLoadEvent ev) {
        auto core = weak.lock();
        // A new document: what the previous one made is released.
        if (core && ev == PageLoadEvent::Started) core->facilities().release_page(e.id);
        auto parsed = url_parse(url);
        if (handler && core && parsed) handler(core->make_window(e), *parsed, ev);
    };
    cb.title_changed = [weak, e, handler = options.on_title_changed](const std::string& title) {
        auto core = weak.lock();
        if (handler && core) handler(core->make_window(e), title);
    };
    Status s = backend_->create_window(e.id, options, std::move(cb));
    if (!s) {
        std::lock_guard<std::mutex> l(m_);
        windows_.erase(e.id);
        return std::move(s).take_error();
    }
    Window w = make_window(e);
    AppHandle h = handle();
    for (const auto& p : plugins())
        if (p->on_window_created) p->on_window_created(h, w);
    return w;
}

Status AppCore::emit_all(const std::string& event, const Json& payload) {
    Status first;
    for (const auto& e : windows()) {
        Status s = backend_->emit_to_webview(e.id, event, payload);
        if (!s && first.ok()) first = std::move(s);
    }
    return first;
}

// ---- menus and tray -------------------------------------------------------------------

facilities::Facilities& AppCore::facilities() {
    if (!facilities_) facilities_ = std::make_unique<facilities::Facilities>(*this);
    return *facilities_;
}

void AppCore::menu_clicked(const std::string& id) {
    if (facilities().menu_clicked(id)) return;
    AppHandle h = handle();
    if (menu_handler) menu_handler(h, id);
    auto tray_handlers = tray_menu_handlers_;
    for (const auto& t : tray_handlers) t(h, id);
}

void AppCore::tray_event(const TrayIconEvent& ev) {
    if (tray_icon_handler_) tray_icon_handler_(handle(), ev);
}

void AppCore::add_tray(const TrayBuilder& builder) {
    if (builder.on_menu_event) tray_menu_handlers_.push_back(builder.on_menu_event);
    if (builder.on_icon_event) tray_icon_handler_ = builder.on_icon_event;
}

// ---- IPC -------------------------------------------------------------------------------

void AppCore::ipc(IpcRequest request) {
    // Answers go back to the backend on the UI thread, wherever the reply was given.
    std::weak_ptr<AppCore> weak = weak_from_this();
    Reply::Sink sink = [weak, to_page = std::move(request.reply)](bool ok, const Json& value) {
        auto core = weak.lock();
        if (!core || !to_page) return;
        if (core->is_ui_thread()) {
            to_page(ok, value);
            return;
        }
        core->post([to_page, ok, value] { to_page(ok, value); });
    };
    Reply reply(request.command, std::move(sink));
    auto e = window_by_id(request.window_id);
    if (!e) {
        reply.reject(std::string(kWindowNotFound));
        return;
    }
    CallOrigin origin{request.command, e->label, e->label, request.page_url, request.local_origin};
    if (context_.access_check && !context_.access_check(origin)) {
        reply.reject(fmt::format("Command {} not allowed by ACL", request.command));
        return;
    }
    Invocation inv;
    inv.app = handle();
    inv.window = make_window(*e);
    inv.webview_label = e->label;
    inv.command = request.command;
    inv.args = std::move(request.args);
    inv.page_url = std::move(request.page_url);
    inv.local_origin = request.local_origin;
    inv.reply = reply;

    static constexpr std::string_view kPluginPrefix = "plugin:";
    if (inv.command.rfind(kPluginPrefix, 0) == 0) {
        std::string rest = inv.command.substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        if (bar != std::string::npos) {
            std::string area = rest.substr(0, bar), name = rest.substr(bar + 1);
            for (const auto& p : plugins()) {
                if (p->name != area) continue;
                auto it = p->commands.find(name);
                if (it != p->commands.end()) {
                    it->second(inv);
                    return;
                }
            }
            if (run_stock_command(*this, area, name, inv)) return;
        }
        reply.reject(fmt::format("{} is not available in this desktop shell", inv.command));
        return;
    }
    if (command_handler && command_handler(inv)) return;
    reply.reject(fmt::format("Command {} not found", request.command));
}

}  // namespace detail

// ---- public operations ---------------------------------------------------------------

using detail::AppCore;

namespace detail {
Status register_state_erased(const AppHandle& app, std::type_index type, const char* type_name,
                             std::shared_ptr<void> value) {
    if (!app) return make_error("the application is gone");
    return app.core().register_state(type, type_name, std::move(value));
}

std::shared_ptr<void> lookup_state_erased(const AppHandle& app, std::type_index type) {
    if (!app) return nullptr;
    return app.core().lookup_state(type);
}
}  // namespace detail

void fatal_missing_state(const char* type_name) {
    detail::fatal_error(fmt::format("state for type '{}' is not managed", detail::demangle(type_name)));
}

Status run_on_ui_thread(const AppHandle& app, std::function<void()> job) {
    if (!app) return make_error("the application is gone");
    AppCore& core = app.core();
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

void restart_app(const AppHandle& app) {
    if (!app) return;
    app.core().set_restart_requested(true);
    exit_app(app, 0);
}

Status emit_event(const AppHandle& app, const std::string& event, const Json& payload) {
    if (!app) return make_error("the application is gone");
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
    for (const auto& m : impl_->states)
        if (m.type == type)
            return make_error(
                fmt::format("state for type '{}' is already being managed", detail::demangle(type_name)));
    impl_->states.push_back({type, type_name, std::move(value)});
    return ok_status();
}

Result<App> AppBuilder::build(ShellContext context, std::unique_ptr<Backend> backend) {
    if (!backend) return make_error("no backend to build the application on");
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
        auto args = os::process_args();
        os::Command cmd = os::new_process(os::current_exe());
        for (std::size_t i = 1; i < args.size(); ++i) os::process_arg(cmd, args[i]);
        auto child = os::spawn_process(std::move(cmd));
        if (!child) std::fprintf(stderr, "failed to restart: %s\n", child.error().c_str());
    }
    std::fflush(nullptr);
    // Threads of the shell may still run; end without running static destructors under them.
    std::_Exit(code);
}

}  // namespace platform
