// The main window "main": its builder, web-view callbacks, and opening addresses externally.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/app.h"
#include "platform/url.h"
#include "platform/window.h"

namespace ovelo {

inline constexpr const char* kMainWindowLabel = "main";

inline constexpr platform::Rgba kDarkBackground{28, 28, 30, 255};
inline constexpr platform::Rgba kLightBackground{247, 247, 245, 255};
platform::Rgba theme_background(platform::Theme theme);

// The two start-up scripts.
std::string theme_init_script(platform::Theme theme);
extern const char* const kDesktopMarkerScript;

// What the shell keeps about its main window across reveals and rebuilds, for the whole
// process: the window-event and run-event handling read it.
struct MainWindowState {
    // True from the first automatic reveal or the first bring_main_window_forward; never
    // cleared.
    std::atomic<bool> main_window_revealed{false};
    // True from the moment a rebuild is about to destroy the window until the rebuild
    // thread ends (or the destroy failed): the window's end then does not end the shell.
    std::atomic<bool> rebuild_pending{false};
    // Whether the window was visible when the last rebuild began.
    std::atomic<bool> show_after_rebuild{false};

    // The URL the main window was last built with (empty until the first build).
    std::optional<platform::Url> url() const;
    void set_url(platform::Url url);

private:
    mutable std::mutex url_lock_;
    std::optional<platform::Url> url_;
};

extern MainWindowState main_window_state;

// The URL the main window was last built with (empty until the first build).
std::optional<platform::Url> main_window_url();

platform::Result<platform::Window> build_main_window(const platform::AppHandle& app, platform::Url url);
// The same with the content of "ui-prefs.json" as the caller already read it.
platform::Result<platform::Window> build_main_window(const platform::AppHandle& app, platform::Url url,
                                                     const platform::Json& prefs);

bool guard_main_navigation(const platform::Url& main_url, const platform::Url& target);
void open_new_window_externally(const platform::NewWindowRequest& request);
void on_main_page_load(const platform::Webview& webview, platform::PageLoadEvent event);
void on_main_title_changed(const platform::Webview& webview, const std::string& title);
// Only http, https and mailto; hands the URL to the system's handler, never through a shell.
// A mailto URL goes without its attachment parameters (without_attachments).
void open_in_system_browser(const platform::Url& url);
// A mail link may fill in recipients, subject and body, but never attach a file: mail
// programs take "attach" and "attachment" as local paths to send along. Every query field
// whose name, percent-decoded, trimmed and in any case, begins with "attach" is dropped;
// the rest stays as written. Other URLs are returned unchanged.
platform::Url without_attachments(platform::Url url);

// Where open_in_system_browser hands the serialised URL. Tests record it instead of
// launching a browser; an empty function restores the system's default handler.
using ExternalOpener = std::function<void(const std::string& url)>;
void set_external_opener(ExternalOpener opener);

}  // namespace ovelo
