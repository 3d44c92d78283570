// The main window "main": its builder, the web-view callbacks, and handing addresses
// to the system's browser or mail program.
#include "lib/main_window.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/recovery.h"
#include "lib/reveal.h"
#include "lib/server_session.h"
#include "native_prefs/prefs.h"
#include "platform/os.h"

namespace ovelo {
namespace {

constexpr const char* kWindowTitle = "Ovelo Durer";
constexpr platform::LogicalSize kInnerSize{1440, 900};
constexpr platform::LogicalSize kMinInnerSize{900, 600};
constexpr std::chrono::milliseconds kPageLoadRevealDelay{1500};

std::mutex opener_lock;
ExternalOpener external_opener;

// The saved theme, when "ui-prefs.json" holds exactly "light" or "dark" under "theme".
std::optional<platform::Theme> saved_theme(const platform::Json& prefs) {
    if (!prefs.is_object()) return std::nullopt;
    auto it = prefs.find("theme");
    if (it == prefs.end() || !it->is_string()) return std::nullopt;
    return parse_theme_name(it->get_ref<const std::string&>());
}

}  // namespace

const char* const kDesktopMarkerScript =
    "(function(){try{document.documentElement.classList.add(\"native-desktop\");}catch(e){}})();";

platform::Rgba theme_background(platform::Theme theme) {
    return theme == platform::Theme::Dark ? kDarkBackground : kLightBackground;
}

std::string theme_init_script(platform::Theme theme) {
    // The value the page already keeps under "ovelo-theme" wins over the saved theme.
    return std::string("(function(){try{var t=localStorage.getItem(\"ovelo-theme\");if(!t){t=\"") + theme_name(theme) +
           "\";localStorage.setItem(\"ovelo-theme\",t);}var d=t===\"dark\";"
           "document.documentElement.classList.toggle(\"dark\",d);"
           "document.documentElement.style.colorScheme=d?\"dark\":\"light\";}catch(e){}})();";
}

MainWindowState main_window_state;

std::optional<platform::Url> MainWindowState::url() const {
    std::lock_guard<std::mutex> lock(url_lock_);
    return url_;
}

void MainWindowState::set_url(platform::Url url) {
    std::lock_guard<std::mutex> lock(url_lock_);
    url_ = std::move(url);
}

std::optional<platform::Url> main_window_url() { return main_window_state.url(); }

platform::Result<platform::Window> build_main_window(const platform::AppHandle& app, platform::Url url) {
    return build_main_window(app, std::move(url), load_ui_prefs(app));
}

platform::Result<platform::Window> build_main_window(const platform::AppHandle& app, platform::Url url,
                                                     const platform::Json& prefs) {
    main_window_state.set_url(url);
    const std::shared_ptr<ServerTrust> trust = platform::lookup_state<ServerTrust>(app);
    // Built (or rebuilt) after the server is gone: the shell's own page, never the port.
    std::string first_page = url.str();
    if (trust && untrusted_server_page(*trust, url)) first_page = kServiceStoppedUrl;
    std::optional<platform::Theme> theme = saved_theme(prefs);

    platform::WindowOptions options;
    options.label = kMainWindowLabel;
    options.url = first_page;
    options.title = kWindowTitle;
    options.inner_size = kInnerSize;
    options.min_inner_size = kMinInnerSize;
    options.resizable = true;
    options.visible = false;
    options.drag_drop_handler = false;
    const platform::WeakAppHandle weak(app);
    options.on_navigation = [main_url = url, trust, weak](const platform::Url& target) {
        if (trust && trust->gone.load()) {
            if (target.str() == kServiceStoppedUrl) return true;
            if (untrusted_server_page(*trust, target)) {
                // A reload, a link or the recovery's reload towards the old port: whoever
                // answers there now is not the server. Show the shell's own page instead.
                // Queued from another thread: never a load inside this navigation's decision.
                (void)platform::spawn_named_thread("service-stopped", std::nullopt, [weak] {
                    if (auto app = weak.lock()) show_service_stopped(*app);
                });
                return false;
            }
        }
        return guard_main_navigation(main_url, target);
    };
    // Frames inside the page may load any origin (they get no bridge); only the gone
    // server's origin is refused to every frame, before a request reaches the port.
    options.on_frame_navigation = [trust](const platform::Url& target) {
        return !(trust && untrusted_server_page(*trust, target));
    };
    // Nothing is written to the user's folders behind their back: a download the page
    // starts is refused, and the desktop log says so.
    options.on_download = [weak](const platform::Url& target,
                                 const std::string& suggested_name) -> std::optional<std::filesystem::path> {
        if (auto app = weak.lock())
            append_log_line(*app,
                            fmt::format("download refused: {} (suggested name \"{}\")", target.str(), suggested_name));
        return std::nullopt;
    };
    // No new window opens inside the shell. A request goes to the browser only when the
    // window's document has the bridge and a click or key of the user asked for it: WebKit
    // does not say which frame asks, and a frame of another origin (an ad, a data: iframe)
    // could otherwise hand the desktop any address, as often as it likes, without a click.
    options.on_new_window = [weak](const platform::NewWindowRequest& request) {
        const char* why = !request.document_admitted ? "the page is not the server's"
                          : !request.user_gesture    ? "no click asked for it"
                                                     : nullptr;
        if (!why) return open_new_window_externally(request);
        if (auto app = weak.lock())
            append_log_line(*app, fmt::format("new window refused: {} ({})", request.url.str(), why));
    };
    options.on_page_load = [](const platform::Webview& webview, const platform::Url&, platform::PageLoadEvent event) {
        on_main_page_load(webview, event);
    };
    options.on_title_changed = on_main_title_changed;
    if (theme) {
        options.theme = theme;
        options.init_scripts.push_back(theme_init_script(*theme));
        if (!is_wayland_session()) options.background_color = theme_background(*theme);
    }
    options.init_scripts.emplace_back(kDesktopMarkerScript);
    options.decorations = false;

    auto window = platform::build_webview_window(app, std::move(options));
    if (!window) return window;

    append_log_line(app, fmt::format("window built, hidden (+{}ms)", ms_since_startup()));

    // The watch holds the application weakly: the web view lives inside the application,
    // and a strong handle there would keep the application alive forever.
    auto requested = platform::with_native_webview(*window, [weak](platform::NativeWebview& webview) {
        if (auto app = weak.lock()) watch_webview_process_failures(*app, webview);
    });
    if (!requested)
        append_log_line(app, fmt::format("webview recovery: could not reach the webview: {}", requested.error()));
    return window;
}

bool guard_main_navigation(const platform::Url& main_url, const platform::Url& target) {
    if (platform::same_origin(main_url, target)) return true;
    if (target.scheme == "about" && (target.path == "blank" || target.path == "srcdoc")) return true;
    open_in_system_browser(target);
    return false;
}

void open_new_window_externally(const platform::NewWindowRequest& request) { open_in_system_browser(request.url); }

void on_main_page_load(const platform::Webview& webview, platform::PageLoadEvent event) {
    const platform::AppHandle& app = webview.app();
    const char* word = "started";
    if (event == platform::PageLoadEvent::Finished) {
        spawn_reveal_timer(app, kPageLoadRevealDelay, "page-load fallback");
        word = "finished";
    }
    append_log_line(app, fmt::format("page load {} (+{}ms)", word, ms_since_startup()));
}

void on_main_title_changed(const platform::Webview& webview, const std::string& title) {
    (void)platform::set_window_title(webview, title);
}

namespace {

std::string decoded_name(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            c = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else if (c == '+') {
            c = ' ';
        }
        out += platform::os::ascii_lower(c);
    }
    const auto first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

platform::Url without_attachments(platform::Url url) {
    if (url.scheme != "mailto" || !url.query) return url;
    std::string kept;
    const std::string& query = *url.query;
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string_view field(query.data() + start, end - start);
        if (!decoded_name(field.substr(0, field.find('='))).starts_with("attach")) {
            if (!kept.empty()) kept += '&';
            kept += field;
        }
        start = end + 1;
    }
    url.query = kept.empty() ? std::nullopt : std::optional<std::string>(std::move(kept));
    return url;
}

void open_in_system_browser(const platform::Url& url) {
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "mailto") return;
    const std::string handed = without_attachments(url).str();
    ExternalOpener opener;
    {
        std::lock_guard<std::mutex> lock(opener_lock);
        opener = external_opener;
    }
    if (opener) {
        opener(handed);
        return;
    }
    // Starts the handler without waiting; a failure to start is not the caller's concern.
    (void)platform::os::open_with_default_handler(handed);
}

void set_external_opener(ExternalOpener opener) {
    std::lock_guard<std::mutex> lock(opener_lock);
    external_opener = std::move(opener);
}

}  // namespace ovelo
