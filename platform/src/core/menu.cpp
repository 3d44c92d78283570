// Menu descriptions, popup menus, the tray and message dialogs.
#include "core/app_core.h"

namespace platform {

namespace {
// Every builder below fails with this when the handle no longer refers to an application.
Error app_gone() { return make_error("the application is gone"); }
}  // namespace

// Only describes the item; nothing native is created here.
Result<MenuItem> new_menu_item(const AppHandle& app, const std::string& id, const std::string& text, bool enabled,
                               std::optional<std::string> accelerator) {
    if (!app) return app_gone();
    MenuItem item;
    item.kind = MenuItem::Kind::Normal;
    item.id = id;
    item.text = text;
    item.enabled = enabled;
    item.accelerator = std::move(accelerator);
    return item;
}

Result<MenuItem> new_check_menu_item(const AppHandle& app, const std::string& id, const std::string& text, bool enabled,
                                     bool checked, std::optional<std::string> accelerator) {
    // Reuses the normal builder, so a gone application fails the same way; the item is then
    // retyped as a check item.
    auto item = new_menu_item(app, id, text, enabled, std::move(accelerator));
    if (!item) return item;
    item->kind = MenuItem::Kind::Check;
    item->checked = checked;
    return item;
}

Result<MenuItem> new_separator_item(const AppHandle& app) {
    if (!app) return app_gone();
    MenuItem item;
    item.kind = MenuItem::Kind::Separator;
    return item;
}

// An underscore marks the following letter as the label's mnemonic.
const char* standard_label(PredefinedItem item) {
    switch (item) {
        case PredefinedItem::Cut: return "Cu_t";
        case PredefinedItem::Copy: return "_Copy";
        case PredefinedItem::Paste: return "_Paste";
        case PredefinedItem::Undo: return "_Undo";
        case PredefinedItem::Redo: return "_Redo";
        case PredefinedItem::SelectAll: return "Select _All";
    }
    // Reached only for a value outside the listed enumerators.
    return "";
}

Result<MenuItem> new_predefined_item(const AppHandle& app, PredefinedItem kind, std::optional<std::string> text) {
    if (!app) return app_gone();
    MenuItem item;
    item.kind = MenuItem::Kind::Predefined;
    item.predefined = kind;
    // A given text is the label, the empty text included.
    item.standard_label = !text.has_value();
    // The standard_label flag records where the text came from, even when a given text equals the
    // stock one.
    item.text = text ? *text : standard_label(kind);
    return item;
}

Result<MenuItem> new_submenu(const AppHandle& app, const std::string& text, bool enabled, std::vector<MenuItem> items) {
    if (!app) return app_gone();
    MenuItem item;
    item.kind = MenuItem::Kind::Submenu;
    item.text = text;
    item.enabled = enabled;
    item.children = std::move(items);
    return item;
}

Result<Menu> new_menu(const AppHandle& app, std::vector<MenuItem> items) {
    if (!app) return app_gone();
    return Menu{std::move(items)};
}

// Returns once the job is posted; on_closed reports the popup's outcome later, on the UI thread.
Status popup_menu_async(const Window& window, Menu menu, std::optional<LogicalPosition> position,
                        std::function<void(Status)> on_closed) {
    auto core = window.app().core_ptr();
    if (!core) return app_gone();
    // The queued job holds the core only weakly. A job that runs after the core is gone does
    // nothing, and on_closed is then never called.
    std::weak_ptr<AppCore> weak = core;
    const std::uint64_t id = window.id();
    bool posted = core->post([weak, id, menu = std::move(menu), position, on_closed = std::move(on_closed)] {
        auto c = weak.lock();
        if (!c) return;
        auto record = c->window_record(id);
        // The window may have closed between posting and running; the callback then gets the
        // not-found error.
        if (!record || !record->native) return on_closed(make_error(detail::kWindowNotFound));
        record->native->show_popup(menu, position, on_closed);
    });
    if (!posted) return make_error(detail::kLoopGone);
    return ok_status();
}

Status popup_menu(const Window& window, const Menu& menu, std::optional<LogicalPosition> position) {
    auto core = window.app().core_ptr();
    if (!core) return app_gone();
    // The caller blocks until the popup closes, which could never happen on the thread that shows
    // the popup.
    if (core->is_ui_thread()) return make_error("a popup menu cannot be shown from the UI thread: it would block it");
    if (!core->has_window(window.id())) return make_error(detail::kWindowNotFound);

    // The result of the popup, set once it closed (or failed to show).
    auto closed = std::make_shared<std::optional<Status>>();
    std::weak_ptr<AppCore> weak = core;
    Status posted = popup_menu_async(window, menu, position, [weak, closed](Status s) {
        if (auto c = weak.lock())
            c->publish([&] {
                // Only the first result is kept.
                if (!*closed) *closed = std::move(s);
            });
    });
    if (!posted) return posted;
    // Blocks this thread until the callback has stored a result.
    core->wait_until([&] { return closed->has_value(); });
    // No result after waiting means the callback never stored one; this is reported as a gone
    // loop.
    if (!closed->has_value()) return make_error(detail::kLoopGone);
    return std::move(**closed);
}

Status build_tray(const AppHandle& app, TrayBuilder builder) {
    if (!app) return app_gone();
    auto core = app.core_ptr();
    std::weak_ptr<AppCore> weak = core;
    // The backend is called on the UI thread, and the tray is added to the core's records only if
    // building it succeeded.
    return detail::call_on_ui<Status>(core, [weak, builder = std::move(builder)]() -> Status {
        auto c = weak.lock();
        if (!c) return app_gone();
        Status s = c->backend().build_tray(builder);
        if (s) c->add_tray(builder);
        return s;
    });
}

bool tray_host_present(const AppHandle& app) {
    if (!app) return false;
    auto core = app.core_ptr();
    std::weak_ptr<AppCore> weak = core;
    auto present = detail::call_on_ui<Result<bool>>(core, [weak]() -> Result<bool> {
        auto c = weak.lock();
        if (!c) return app_gone();
        return c->backend().tray_host_present();
    });
    // Any error, including a gone application, counts as no tray host.
    return present.ok() && *present;
}

// Returns at once; the dialog is shown later on the UI thread, and on_close gets the backend's
// bool answer.
void show_message_dialog(const AppHandle& app, MessageDialog dialog, std::function<void(bool)> on_close) {
    if (!app) return;
    std::weak_ptr<AppCore> weak = app.core_ptr();
    (void)run_on_ui_thread(app, [weak, dialog = std::move(dialog), on_close = std::move(on_close)] {
        if (auto c = weak.lock())
            c->backend().show_message_dialog(
                dialog, on_close ? on_close : [](bool) {});
    });
}

}  // namespace platform
