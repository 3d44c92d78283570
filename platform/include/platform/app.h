// The window shell's application: builder, handle, state registry, event loop,
// run and window events, posted jobs, exit codes, paths, plugins and the task runtime.
//
// Every operation is safe to call from any thread unless it says otherwise.
// Handlers registered on the builder run on the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/command.h"
#include "platform/result.h"

namespace platform {

using Json = nlohmann::json;

class AppCore;  // shared state behind every AppHandle (platform/src/core)

class Backend;  // platform/backend.h
class Window;  // platform/window.h
struct Invocation;  // platform/ipc.h

// ---- Compiled-in context the application is built from -------------------

struct Icon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// Who is calling an IPC command; used by the access check.
struct CallOrigin {
    std::string command;  // the name exactly as the page sent it
    std::string window_label;
    std::string webview_label;
    std::string page_url;  // URL of the calling page (top frame)
    bool local_origin = false;  // the page is served by the shell itself (embedded assets)
    // The calling document, as the backend numbered it (WindowSink::document_committed);
    // 0: the window's current document.
    std::uint64_t document = 0;
};

struct AssetResponse {
    std::string mime_type;
    std::string body;  // decompressed bytes
    std::optional<std::string> csp_header;  // "Content-Security-Policy" value, for .html assets
};

struct ShellContext {
    std::string product_name;
    std::string version;
    std::string identifier;  // bundle identifier, names the app folders
    std::optional<Icon> default_window_icon;
    Json plugin_config = Json::object();  // plugin name -> settings
    // Access check for every IPC call, before arguments are decoded.
    // Empty function: every call is allowed.
    std::function<bool(const CallOrigin&)> access_check;
    // Which top-frame documents get the bridge, asked with a document's URL when it
    // commits and again whenever it calls or is sent something: every call of a document
    // it refuses is refused before the access check, and no event or late answer reaches
    // it. Empty function: every document is admitted.
    std::function<bool(const std::string& url)> admit_document;
    // The resource folder; empty means the executable's folder (tests point it elsewhere).
    std::optional<std::filesystem::path> resource_dir;
    // Pages served under the shell's own origin (request path as the page asked it).
    std::function<std::optional<AssetResponse>(const std::string& path)> serve_asset;
};

// ---- Events -----------------------------------------------------------------

struct RunEvent {
    enum class Kind { Ready, ExitRequested, Exit };
    Kind kind = Kind::Ready;
    std::optional<int> code;  // ExitRequested: the code exit_app gave; none when the last window closed

    void prevent_exit() { prevented_ = true; }
    bool exit_prevented() const { return prevented_; }

private:
    bool prevented_ = false;
};

struct WindowEvent {
    // ThemeChanged: the window's theme (its own, or the desktop's when it has none) changed;
    // ScaleFactorChanged: the window went to a screen of another scale.
    enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved, ThemeChanged, ScaleFactorChanged };
    Kind kind = Kind::CloseRequested;

    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

// ---- Application handle -----------------------------------------------------

class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    AppCore& core() const { return *core_; }
    const std::shared_ptr<AppCore>& core_ptr() const { return core_; }
    explicit operator bool() const { return static_cast<bool>(core_); }

private:
    std::shared_ptr<AppCore> core_;
};

inline AppHandle clone_app_handle(const AppHandle& app) { return app; }

// Holds the application without keeping it alive: for what lives inside the application
// (a web view's handlers) or may outlast it (a thread), where a strong handle would keep
// the application alive forever.
class WeakAppHandle {
public:
    WeakAppHandle() = default;
    explicit WeakAppHandle(const AppHandle& app) : core_(app.core_ptr()) {}

    // The application while it lives; nothing once it is gone.
    std::optional<AppHandle> lock() const {
        auto core = core_.lock();
        if (!core) return std::nullopt;
        return AppHandle(std::move(core));
    }

private:
    std::weak_ptr<AppCore> core_;
};

// ---- State registry: one value per type ------------------------------------

namespace detail {
Status register_state_erased(const AppHandle& app, std::type_index type, const char* type_name,
                             std::shared_ptr<void> value);
std::shared_ptr<void> lookup_state_erased(const AppHandle& app, std::type_index type);
}  // namespace detail

// Refused with "state for type '{}' is already being managed" when the type is registered.
template <class T>
Status register_state(const AppHandle& app, std::shared_ptr<T> value) {
    return detail::register_state_erased(app, typeid(T), typeid(T).name(), std::move(value));
}

template <class T>
std::shared_ptr<T> lookup_state(const AppHandle& app) {
    return std::static_pointer_cast<T>(detail::lookup_state_erased(app, typeid(T)));
}

[[noreturn]] void fatal_missing_state(const char* type_name);

// Lookup that must succeed; a missing state is a programming error and aborts.
template <class T>
T& require_state(const AppHandle& app) {
    auto p = lookup_state<T>(app);
    if (!p) fatal_missing_state(typeid(T).name());
    return *p;
}

// ---- Event loop, jobs, exit -------------------------------------------------

// Runs `job` at once on the UI thread, else posts it (jobs run in posting order).
// Fails when the event loop is gone.
Status run_on_ui_thread(const AppHandle& app, std::function<void()> job);
// Posts `job` to the UI thread once `delay` has passed, also when called there; holds no
// thread meanwhile. Dropped unrun when the event loop is gone by then.
Status run_on_ui_thread_after(const AppHandle& app, std::chrono::milliseconds delay, std::function<void()> job);
bool is_ui_thread(const AppHandle& app);

// Asks the event loop to end with `code`; the request reaches the run-event handler.
void exit_app(const AppHandle& app, int code);

// True when SIGINT, SIGTERM or SIGHUP has arrived since the event loop started. The loop turns
// such a signal into an exit request only when it gets its turn, so work that keeps the
// UI thread busy for long (the set-up hook's start-up wait) asks this to end early.
bool exit_signal_received();

// Restart: the same exit handling as exit_app(0), then the executable starts again
// with this process's arguments. Refused, and the application keeps running, when the
// executable cannot be started (gone, or no longer a program). Should the start still fail
// after the loop has ended, `on_late_failure` is told why.
Status restart_app(const AppHandle& app, std::function<void(const std::string&)> on_late_failure = {});

// Sends an event to every listener in every web view.
Status emit_event(const AppHandle& app, const std::string& event, const Json& payload);

const ShellContext& app_context(const AppHandle& app);

// ---- Application folders ----------------------------------------------------

Result<std::filesystem::path> app_config_dir(const AppHandle& app);
Result<std::filesystem::path> app_local_data_dir(const AppHandle& app);
Result<std::filesystem::path> app_cache_dir(const AppHandle& app);
Result<std::filesystem::path> app_log_dir(const AppHandle& app);
Result<std::filesystem::path> resource_dir(const AppHandle& app);

// ---- Plugins (stock facilities) --------------------------------------------

struct Plugin {
    std::string name;  // "autostart", "window-state", ...
    // Runs when the application is built, in registration order. An error is fatal.
    std::function<Status(const AppHandle&)> setup;
    // Commands reachable as "plugin:{name}|{command}" (after the access check).
    std::vector<Command> commands;
    std::function<void(const AppHandle&, Window&)> on_window_created;
    std::function<void(const AppHandle&, Window&, WindowEvent&)> on_window_event;
    std::function<void(const AppHandle&, RunEvent&)> on_run_event;
};

Status add_plugin_at_runtime(const AppHandle& app, Plugin plugin);

// ---- Builder and application ------------------------------------------------

using SetupHook = std::function<Status(const AppHandle&)>;
using MenuEventHandler = std::function<void(const AppHandle&, const std::string& id)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// The application's commands (bare names): true when it took the call over (it answers
// it); otherwise the call is refused as not found.
using CommandHandler = std::function<bool(Invocation&)>;

class App;

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;

    AppBuilder& plugin(Plugin p);
    AppBuilder& on_menu_event(MenuEventHandler h);
    AppBuilder& command_handler(CommandHandler h);
    AppBuilder& setup(SetupHook h);
    AppBuilder& on_window_event(WindowEventHandler h);

    template <class T>
    Status manage(std::shared_ptr<T> value) {
        return manage_erased(typeid(T), typeid(T).name(), std::move(value));
    }

    // On `backend` (make_default_backend() in platform/backend.h for the shell, the
    // headless one in tests). Fails without one.
    Result<App> build(ShellContext context, std::unique_ptr<Backend> backend);

private:
    Status manage_erased(std::type_index type, const char* type_name, std::shared_ptr<void> value);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The names the start-up code uses.
inline AppBuilder create_app_builder() { return AppBuilder{}; }

class App {
public:
    explicit App(AppHandle handle) : handle_(std::move(handle)) {}
    const AppHandle& handle() const { return handle_; }

    // Runs the event loop; calls the setup hook once when the loop is ready, then
    // delivers run events. When the loop ends: releases the shared state, then ends
    // the process with the exit code. Never returns.
    [[noreturn]] void run(RunEventHandler handler);

    // The same, but returns the exit code instead of ending the process (tests).
    int run_return(RunEventHandler handler);

private:
    AppHandle handle_;
};

// ---- Threads and the task runtime ------------------------------------------

// Starts a detached thread with a name (visible to the OS, and to panic reports)
// and an optional stack size. A failure is reported, never thrown.
Status spawn_named_thread(const std::string& name, std::optional<std::size_t> stack_size, std::function<void()> body);

// A joinable thread, for work whose result the caller waits for.
class JoinHandle {
public:
    JoinHandle() = default;
    JoinHandle(JoinHandle&&) noexcept;
    JoinHandle& operator=(JoinHandle&&) noexcept;
    ~JoinHandle();
    void join();
    struct Impl;

private:
    friend Result<JoinHandle> spawn_joinable_thread(const std::string&, std::optional<std::size_t>,
                                                    std::function<void()>);
    std::unique_ptr<Impl> impl_;
};
Result<JoinHandle> spawn_joinable_thread(const std::string& name, std::optional<std::size_t> stack_size,
                                         std::function<void()> body);

namespace detail {
// Pools behind the runtime; a job that is dropped (runtime shutting down) is destroyed unrun.
void submit_async(const AppHandle& app, std::function<void()> job);
void submit_blocking(const AppHandle& app, std::function<void()> job);
}  // namespace detail

// Runs an asynchronous command body on the runtime's worker pool.
inline void spawn_async_command(const AppHandle& app, std::function<void()> body) {
    detail::submit_async(app, std::move(body));
}

// A task on the blocking pool; await_task gives its result, or an error text when
// the task did not complete (cancelled because the runtime shut down).
template <class T>
class Task {
public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
        bool done = false;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

template <class T>
Task<T> spawn_blocking(const AppHandle& app, std::function<T()> body) {
    Task<T> task;
    // The guard marks the task done (without a value) if the job is dropped unrun.
    struct Guard {
        std::shared_ptr<typename Task<T>::Shared> s;
        ~Guard() {
            if (!s) return;
            std::lock_guard<std::mutex> l(s->m);
            s->done = true;
            s->cv.notify_all();
        }
    };
    // Made in place: a temporary Guard would mark the task done when it is destroyed.
    auto guard = std::make_shared<Guard>();
    guard->s = task.shared;
    detail::submit_blocking(app, [guard, body = std::move(body)]() mutable {
        T v = body();
        std::lock_guard<std::mutex> l(guard->s->m);
        guard->s->value = std::move(v);
    });
    return task;
}

template <class T>
Result<T> await_task(Task<T>& task) {
    std::unique_lock<std::mutex> l(task.shared->m);
    task.shared->cv.wait(l, [&] { return task.shared->done; });
    if (!task.shared->value) return make_error("task was cancelled before it completed");
    return std::move(*task.shared->value);
}

}  // namespace platform
