// The server session: its process, the trust in its origin, its stop, and the page shown
// once it is gone.
#include "lib/server_session.h"

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/main_window.h"
#include "platform/window.h"

namespace ovelo {

// Taken under the lock because the access check and admitted_document may read the origin from
// other threads at the same time.
void set_server_origin(ServerTrust& trust, const platform::Url& origin) {
    std::lock_guard<std::mutex> l(trust.lock);
    trust.origin = origin;
}

bool untrusted_server_page(ServerTrust& trust, const platform::Url& url) {
    if (!trust.gone.load()) return false;
    std::lock_guard<std::mutex> l(trust.lock);
    if (!trust.origin) return false;
    return platform::same_origin(url, *trust.origin);
}

// `gone` is checked before parsing, so a live server never pays for a parse.
bool untrusted_server_page(ServerTrust& trust, const std::string& url) {
    if (!trust.gone.load()) return false;
    auto parsed = platform::url_parse(url);
    // A page address that does not even parse is trusted no more than the server's.
    return !parsed || untrusted_server_page(trust, *parsed);
}

// Shell pages are admitted by scheme and host even after the server is gone, so the
// service-stopped page keeps the bridge. Server pages are admitted only while not gone and once
// the origin is set.
bool admitted_document(ServerTrust& trust, const std::string& url) {
    auto parsed = platform::url_parse(url);
    if (!parsed) return false;
    if (parsed->scheme == kShellPageScheme) return parsed->host == kShellPageHost;
    if (trust.gone.load()) return false;
    std::lock_guard<std::mutex> l(trust.lock);
    return trust.origin && platform::same_origin(*parsed, *trust.origin);
}

void mark_server_gone(const platform::AppHandle& app, const std::string& why) {
    auto trust = platform::lookup_state<ServerTrust>(app);
    // exchange(true) lets only the first caller log and switch the page. A missing ServerTrust
    // state returns silently.
    if (!trust || trust->gone.exchange(true)) return;
    append_log_line(app, fmt::format("server origin no longer trusted: {}", why));
    show_service_stopped(app);
}

void stop_server(const platform::AppHandle& app) {
    // Setting `gone` directly skips the log line and the page change. A later mark_server_gone, as
    // from the exit watch, then stops at its exchange.
    if (auto trust = platform::lookup_state<ServerTrust>(app)) trust->gone = true;
    if (auto guard = platform::lookup_state<ServerProcessGuard>(app)) stop_server_process(*guard);
}

void show_service_stopped(const platform::AppHandle& app) {
    (void)platform::run_on_ui_thread(app, [app] {
        if (auto window = platform::find_webview_window(app, kMainWindowLabel))
            (void)platform::load_webview_url(*window, kServiceStoppedUrl);
    });
}

std::function<bool(const platform::CallOrigin&)> trusting_access_check(
    std::shared_ptr<ServerTrust> trust, std::function<bool(const platform::CallOrigin&)> inner) {
    // The shared_ptr keeps the trust state alive as long as the check exists.
    return [trust = std::move(trust), inner = std::move(inner)](const platform::CallOrigin& call) {
        if (untrusted_server_page(*trust, call.page_url)) return false;
        // An empty `inner` allows every call that passed the trust test.
        return !inner || inner(call);
    };
}

}  // namespace ovelo
