// The Linux backend's lifecycle and factory: GTK's main loop, the shared web context and
// bridge, and the test hook.
#include "gtk/gtk_backend.h"

#include <array>
#include <cstdio>
#include <filesystem>

#include "core/app_core.h"
#include "gtk/display_loss.h"
#include "gtk/resize_border.h"
#include "gtk_test_hooks.h"
#include "platform/os.h"

namespace platform::gtk {

GtkBackend::GtkBackend(std::string secret) : bridge_(std::move(secret)) {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &default_prefer_dark_, nullptr);
}

GtkBackend::~GtkBackend() {
    shutting_down_ = true;
    while (!dialogs_.empty()) gtk_widget_destroy(dialogs_.back());  // closed unanswered
    remove_trays();
    drop_spare_view();
    web_context_.reset();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", default_prefer_dark_, nullptr);
}

void GtkBackend::init(BackendInit init) {
    events_ = std::move(init.events);
    context_ = std::move(init.context);
    queue_ = std::move(init.queue);
    web_context_ = std::make_unique<WebContext>(std::move(init.web_profile_dir), events_.asset);
    static bool named = false;  // GLib takes the name once per process
    if (!named && !context_.product_name.empty()) {
        g_set_application_name(context_.product_name.c_str());
        named = true;
    }
    // Both parts of WM_CLASS and the Wayland app id are the bundle identifier, which names
    // the launcher, the icons, the autostart entry and the notifications' desktop entry.
    if (!context_.identifier.empty()) {
        g_set_prgname(context_.identifier.c_str());
        gdk_set_program_class(context_.identifier.c_str());
    }
}

void GtkBackend::run() {
    watch_display_loss([this] {
        if (events_.display_lost) events_.display_lost();
    });
    if (!quit_requested_) gtk_main();
    remove_tray_icons();  // the process ends next, often without running destructors
}

void GtkBackend::quit() {
    quit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
}

Result<std::unique_ptr<BackendWindow>> GtkBackend::create_window(const WindowOptions& options, WindowSink& sink) {
    auto window = WebWindow::build(*this, options, sink);
    if (!window) return std::move(window).take_error();
    return std::unique_ptr<BackendWindow>(std::move(*window));
}

}  // namespace platform::gtk

namespace platform {

std::unique_ptr<Backend> make_gtk_backend() {
    // A program name for GTK's start-up; init replaces it with the bundle identifier.
    if (!g_get_prgname()) {
        std::string exe = os::current_exe().filename().string();
        if (!exe.empty()) g_set_prgname(exe.c_str());
    }
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    std::array<std::uint8_t, 32> bytes{};
    if (auto st = os::os_random_bytes(bytes); !st) {
        std::fprintf(stderr, "gtk backend: no random bytes for the IPC secret: %s\n", st.error().c_str());
        return nullptr;
    }
    return std::make_unique<gtk::GtkBackend>(os::hex_encode(bytes));
}

std::optional<std::size_t> gtk_test_raise_process_failed(const Window& window, const ProcessFailedArgs& args) {
    auto core = window.app().core_ptr();
    auto record = core ? core->window_record(window.id()) : nullptr;
    auto* native = record ? dynamic_cast<gtk::WebWindow*>(record->native.get()) : nullptr;
    if (!native) return std::nullopt;
    return native->report_process_failed(args);
}

}  // namespace platform
