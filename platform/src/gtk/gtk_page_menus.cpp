// A window's menu bar above its web view, which pages build.
#include "gtk/gtk_backend.h"

namespace platform::gtk {

// Builds a window's menu bar from a page's menu, replacing any earlier bar along with its shortcut
// group and item index, so calling set_menu again, or with no menu, leaves nothing stale behind.
void WebWindow::remove_menu() {
    if (menubar_) {
        gtk_widget_destroy(menubar_);
        menubar_ = nullptr;
    }
    menu_index_.clear();
    if (accels_) {
        gtk_window_remove_accel_group(GTK_WINDOW(window_), accels_);
        g_object_unref(accels_);
        accels_ = nullptr;
    }
}

Status WebWindow::set_menu(const std::optional<Menu>& menu) {
    remove_menu();
    if (!menu || menu->items.empty()) return ok_status();  // an empty bar takes no room
    accels_ = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(window_), accels_);
    menubar_ = gtk_menu_bar_new();
    // This fills menu_index_, which update_menu_item later uses to find the items it changes.
    backend_.append_items(menubar_, menu->items, view_, accels_, &menu_index_);
    gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
    gtk_widget_show(menubar_);
    return ok_status();
}

Status WebWindow::update_menu_item(const MenuItem& item) {
    // Without a bar, the update is dropped but still reports success.
    if (menubar_) backend_.update_items(menu_index_, item, view_, accels_);
    return ok_status();
}

}  // namespace platform::gtk
