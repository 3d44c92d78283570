// The server session: the server's process, the trust in its origin, the one way the
// shell stops it, and the one way the main window shows that the service has stopped.
//
// Whether the server's origin may still be trusted: from the moment the shell knows its
// server is gone (the watchdog saw it exit, the port is held by a process outside the
// server's tree, or the shell stopped it), anything answering on that port could be
// anyone: the main window never loads from it again, calls from pages of that origin are
// refused before any command, and the window shows the shell's own page instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/os.h"
#include "platform/url.h"

namespace ovelo {

// Holds the server's child process; stopping empties it for good. Releasing the
// guard stops the server first.
struct ServerProcessGuard {
    std::mutex lock;
    std::optional<platform::os::Child> child;

    ServerProcessGuard() = default;
    explicit ServerProcessGuard(platform::os::Child c) : child(std::move(c)) {}
    ~ServerProcessGuard();
    ServerProcessGuard(const ServerProcessGuard&) = delete;
    ServerProcessGuard& operator=(const ServerProcessGuard&) = delete;
};

// Ends the server's process tree if the guard still holds it, under the guard's lock
// for the whole stop. A second call does nothing.
void stop_server_process(ServerProcessGuard& guard);

// Shared state, registered at start-up (also captured by the access check).
struct ServerTrust {
    std::atomic<bool> gone{false};
    std::mutex lock;
    std::optional<platform::Url> origin;  // the server's, once it is known
};

// The shell's own page shown in place of the web UI once the server is gone.
inline constexpr const char* kServiceStoppedUrl = "ovelo://localhost/service-stopped.html";
// Where the shell serves its own pages: scheme and host of kServiceStoppedUrl.
inline constexpr const char* kShellPageScheme = "ovelo";
inline constexpr const char* kShellPageHost = "localhost";

// The origin of the server that start-up proved.
void set_server_origin(ServerTrust& trust, const platform::Url& origin);
// True for a page or navigation of the server's origin while the server is gone.
bool untrusted_server_page(ServerTrust& trust, const platform::Url& url);
bool untrusted_server_page(ServerTrust& trust, const std::string& url);

// Marks the server gone (once: later calls do nothing), logs "server origin no longer
// trusted: {why}", and shows the service-stopped page (show_service_stopped).
void mark_server_gone(const platform::AppHandle& app, const std::string& why);

// The shell's one stop of its server (quit, the exit event, a lost supervisor): the trust
// in the server's origin is withdrawn first, quietly (the port is free for anyone from
// the moment the stop begins), then the registered ServerProcessGuard is stopped.
void stop_server(const platform::AppHandle& app);

// Loads the service-stopped page into window "main", if it exists, on the UI thread.
void show_service_stopped(const platform::AppHandle& app);

// Whether a top-frame document committed at `url` gets the bridge: a page of the server's
// exact origin (scheme, host and port) while the server is proven and not gone, or one of
// the shell's own pages. Nothing else: not before the server's origin is known, not
// localhost for 127.0.0.1, not another port of the same host.
bool admitted_document(ServerTrust& trust, const std::string& url);

// The access check that refuses every call from an untrusted server page, then asks `inner`.
std::function<bool(const platform::CallOrigin&)> trusting_access_check(
    std::shared_ptr<ServerTrust> trust, std::function<bool(const platform::CallOrigin&)> inner);

}  // namespace ovelo
