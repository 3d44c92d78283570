// The Linux backend's menus: menus built from the shell's menu model, popup menus on a
// window, and message dialogs.
#include "gtk/gtk_backend.h"

#include <algorithm>

#include "core/facilities/menu_model.h"

namespace platform::gtk {

namespace {

struct ItemClick {
    GtkBackend* backend;
    std::string id;
};

// A predefined item's editing command on the web view it was shown on (own reference).
struct EditCommand {
    WebKitWebView* view;
    const char* command;
    ~EditCommand() { g_object_unref(view); }
};

// Whether the item and the submenu items it is shown under are enabled.
bool enabled_in_menus(GtkWidget* item) {
    while (item) {
        if (!gtk_widget_is_sensitive(item)) return false;
        GtkWidget* shell = gtk_widget_get_parent(item);
        item = shell && GTK_IS_MENU(shell) ? gtk_menu_get_attach_widget(GTK_MENU(shell)) : nullptr;
    }
    return true;
}

void on_item_activate(GtkMenuItem* widget, gpointer data) {
    // GTK's own input leaves a disabled item alone, but a click can reach one by other
    // ways (a tray menu's click over D-Bus): it does nothing, and a check item, toggled
    // already by GTK, keeps its state.
    if (!enabled_in_menus(GTK_WIDGET(widget))) {
        if (GTK_IS_CHECK_MENU_ITEM(widget)) {
            GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(widget);
            g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), data);
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(on_item_activate), data);
        }
        return;
    }
    auto* click = static_cast<ItemClick*>(data);
    click->backend->menu_clicked(click->id);
}

void on_edit_activate(GtkMenuItem* widget, gpointer data) {
    if (!enabled_in_menus(GTK_WIDGET(widget))) return;
    auto* edit = static_cast<EditCommand*>(data);
    webkit_web_view_execute_editing_command(edit->view, edit->command);
}

template <class T>
void delete_data(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

const char* editing_command(PredefinedItem item) {
    switch (item) {
        case PredefinedItem::Cut: return WEBKIT_EDITING_COMMAND_CUT;
        case PredefinedItem::Copy: return WEBKIT_EDITING_COMMAND_COPY;
        case PredefinedItem::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
        case PredefinedItem::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
        case PredefinedItem::Redo: return WEBKIT_EDITING_COMMAND_REDO;
        case PredefinedItem::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    }
    return "";
}

// An item with a picture (16 pixels high) before its text.
GtkWidget* icon_menu_item(const std::string& text, const Icon& icon) {
    GtkWidget* item = gtk_menu_item_new();
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    if (icon.width > 0 && icon.height > 0 &&
        icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* full =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
        int width = std::max(1, icon.width * 16 / std::max(1, icon.height));
        GdkPixbuf* small = gdk_pixbuf_scale_simple(full, std::min(width, 64), 16, GDK_INTERP_BILINEAR);
        gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
        g_object_unref(small);
        g_object_unref(full);
        g_bytes_unref(bytes);
    }
    GtkWidget* label = gtk_accel_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(item), box);
    gtk_widget_show_all(box);
    return item;
}

GtkAccelLabel* accel_label_of(GtkWidget* item) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (child && GTK_IS_ACCEL_LABEL(child)) return GTK_ACCEL_LABEL(child);
    if (child && GTK_IS_BOX(child)) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
        GtkAccelLabel* found = nullptr;
        for (GList* k = kids; k && !found; k = k->next)
            if (GTK_IS_ACCEL_LABEL(k->data)) found = GTK_ACCEL_LABEL(k->data);
        g_list_free(kids);
        return found;
    }
    return nullptr;
}

// Shows the item's accelerator beside its text and, in a window's menu bar, makes the
// keys activate it. A text that is no accelerator shows nothing.
void show_accelerator(GtkWidget* item, const std::string& text, GtkAccelGroup* accels) {
    auto acc = detail::facilities::parse_accelerator(text);
    if (!acc) return;
    guint key = gdk_keyval_from_name(acc->key.c_str());
    if (key == GDK_KEY_VoidSymbol || key == 0) return;
    auto mods = GdkModifierType((acc->control ? GDK_CONTROL_MASK : 0) | (acc->shift ? GDK_SHIFT_MASK : 0) |
                                (acc->alt ? GDK_MOD1_MASK : 0) | (acc->super ? GDK_SUPER_MASK : 0));
    if (accels) {
        gtk_widget_add_accelerator(item, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
    } else if (GtkAccelLabel* label = accel_label_of(item)) {
        gtk_accel_label_set_accel(label, key, mods);
    }
}

}  // namespace

// A popup menu from show_popup until it closed. GTK emits the menu's "deactivate" just
// before the chosen item's "activate", so the click is reported after on_closed.
struct Popup {
    GtkBackend* backend;
    GtkWidget* menu;  // own reference
    std::function<void(Status)> on_closed;
    std::shared_ptr<Popup*> window_slot;  // the window's open popup, while this one is it
    bool closed = false;
};

namespace {

gboolean destroy_popup(gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    g_signal_handlers_disconnect_by_data(popup->menu, popup);
    gtk_widget_destroy(popup->menu);
    g_object_unref(popup->menu);
    delete popup;
    return G_SOURCE_REMOVE;
}

// Reports the popup closed once, and lets the menu go after the current event (whose
// item activation may still be on its way).
void finish_popup(Popup* popup, Status status) {
    if (popup->closed) return;
    popup->closed = true;
    if (*popup->window_slot == popup) *popup->window_slot = nullptr;
    auto on_closed = std::move(popup->on_closed);
    g_idle_add(destroy_popup, popup);
    if (on_closed && !popup->backend->shutting_down()) on_closed(std::move(status));
}

void on_popup_deactivate(GtkMenuShell*, gpointer data) { finish_popup(static_cast<Popup*>(data), ok_status()); }

void on_popup_destroyed(GtkWidget*, gpointer data) { finish_popup(static_cast<Popup*>(data), ok_status()); }

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    auto on_close = std::move(*static_cast<std::function<void(bool)>*>(data));
    gtk_widget_destroy(GTK_WIDGET(dialog));  // also frees `data`
    if (on_close) on_close(response == GTK_RESPONSE_OK);
}

}  // namespace

namespace {

// The widget of one item, its submenu built too.
GtkWidget* item_widget(GtkBackend& backend, const MenuItem& item, WebKitWebView* view, GtkAccelGroup* accels,
                       MenuIndex* index) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
        case MenuItem::Kind::Normal:
            widget = item.icon             ? icon_menu_item(item.text, *item.icon)
                     : item.standard_label ? gtk_menu_item_new_with_mnemonic(item.text.c_str())
                                           : gtk_menu_item_new_with_label(item.text.c_str());
            break;
        case MenuItem::Kind::Check:
            widget = gtk_check_menu_item_new_with_label(item.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
            break;
        case MenuItem::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
        case MenuItem::Kind::Predefined:
            widget = item.standard_label ? gtk_menu_item_new_with_mnemonic(item.text.c_str())
                                         : gtk_menu_item_new_with_label(item.text.c_str());
            if (view)
                g_signal_connect_data(
                    widget, "activate", G_CALLBACK(on_edit_activate),
                    new EditCommand{WEBKIT_WEB_VIEW(g_object_ref(view)), editing_command(item.predefined)},
                    delete_data<EditCommand>, GConnectFlags(0));
            break;
        case MenuItem::Kind::Submenu: {
            widget = gtk_menu_item_new_with_label(item.text.c_str());
            GtkWidget* submenu = gtk_menu_new();
            if (accels) gtk_menu_set_accel_group(GTK_MENU(submenu), accels);
            backend.append_items(submenu, item.children, view, accels, index);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
            break;
        }
    }
    if (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check) {
        // A click names the item by its key when it has one, so that it reaches that item alone.
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                              new ItemClick{&backend, item.key.empty() ? item.id : item.key}, delete_data<ItemClick>,
                              GConnectFlags(0));
    }
    if (item.accelerator && (item.kind == MenuItem::Kind::Normal || item.kind == MenuItem::Kind::Check))
        show_accelerator(widget, *item.accelerator, accels);
    if (item.kind != MenuItem::Kind::Separator) gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_show(widget);
    if (index && !item.key.empty()) (*index)[item.key].push_back(widget);
    return widget;
}

}  // namespace

void GtkBackend::append_items(GtkWidget* shell, const std::vector<MenuItem>& items, WebKitWebView* view,
                              GtkAccelGroup* accels, MenuIndex* index) {
    for (const MenuItem& item : items)
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), item_widget(*this, item, view, accels, index));
}

void GtkBackend::update_items(MenuIndex& index, const MenuItem& item, WebKitWebView* view, GtkAccelGroup* accels) {
    auto found = index.find(item.key);
    if (found == index.end()) return;
    for (GtkWidget*& widget : found->second) {
        if (item.kind == MenuItem::Kind::Submenu && gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.text.c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            continue;
        }
        GtkWidget* shell = gtk_widget_get_parent(widget);
        if (!shell || !GTK_IS_MENU_SHELL(shell)) continue;
        GList* siblings = gtk_container_get_children(GTK_CONTAINER(shell));
        const gint position = g_list_index(siblings, widget);
        g_list_free(siblings);
        GtkWidget* fresh = item_widget(*this, item, view, accels, nullptr);
        gtk_menu_shell_insert(GTK_MENU_SHELL(shell), fresh, position);
        // The old item's keys leave the window with it.
        if (accels) {
            GList* closures = gtk_widget_list_accel_closures(widget);
            for (GList* c = closures; c; c = c->next)
                gtk_accel_group_disconnect(accels, static_cast<GClosure*>(c->data));
            g_list_free(closures);
        }
        gtk_widget_destroy(widget);
        widget = fresh;
    }
}

GtkWidget* GtkBackend::build_menu(const Menu& menu, WebKitWebView* view, MenuIndex* index) {
    GtkWidget* widget = gtk_menu_new();
    g_object_ref_sink(widget);
    append_items(widget, menu.items, view, nullptr, index);
    return widget;
}

void WebWindow::show_popup(const Menu& menu, std::optional<LogicalPosition> position,
                           std::function<void(Status)> on_closed) {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (!gdk || !gtk_widget_get_mapped(window_))
        return on_closed(make_error("the window is not shown, so it cannot show a popup menu"));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
    if (!pointer) return on_closed(make_error("no pointer device for the popup menu"));

    // One popup at a time: the one still open closes, and reports so, before the next.
    if (Popup* previous = *open_popup_) {
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(previous->menu));
        finish_popup(previous, ok_status());
    }
    auto* popup = new Popup{&backend_, backend_.build_menu(menu, view_), std::move(on_closed), open_popup_};
    *open_popup_ = popup;
    GtkMenu* gtk_menu = GTK_MENU(popup->menu);
    gtk_menu_attach_to_widget(gtk_menu, window_, nullptr);
    g_signal_connect(popup->menu, "deactivate", G_CALLBACK(on_popup_deactivate), popup);
    g_signal_connect(popup->menu, "destroy", G_CALLBACK(on_popup_destroyed), popup);

    // A call from the page comes with no input event, and GTK wants one to grab the
    // pointer: make the press that would have opened a context menu here.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = 3;
    gdk_window_get_device_position_double(gdk, pointer, &trigger->button.x, &trigger->button.y, nullptr);
    gdk_device_get_position_double(pointer, nullptr, &trigger->button.x_root, &trigger->button.y_root);
    gdk_event_set_device(trigger, pointer);

    if (position) {
        int dx = 0, dy = 0;  // the web view's place in the window
        gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &dx, &dy);
        // The page's numbers are clamped well inside int before the conversion.
        auto to_px = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
        GdkRectangle spot{to_px(position->x) + dx, to_px(position->y) + dy, 1, 1};
        gtk_menu_popup_at_rect(gtk_menu, gdk, &spot, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    } else {
        gtk_menu_popup_at_pointer(gtk_menu, trigger);
    }
    gdk_event_free(trigger);
    if (!gtk_widget_get_visible(popup->menu)) finish_popup(popup, make_error("the popup menu could not be shown"));
}

void GtkBackend::show_message_dialog(const MessageDialog& d, std::function<void(bool)> on_close) {
    GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                          new std::function<void(bool)>(std::move(on_close)), delete_data<std::function<void(bool)>>,
                          GConnectFlags(0));
    dialogs_.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                         auto& open = static_cast<GtkBackend*>(self)->dialogs_;
                         std::erase(open, widget);
                     }),
                     this);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace platform::gtk
