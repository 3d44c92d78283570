// The resize border of frameless windows.
#include "gtk/resize_border.h"

#include <array>

namespace platform::gtk {
namespace {

// One strip of the border: the edge handed to the window manager's resize drag, the cursor name
// looked up once the strip is realized, and the alignments that pin it in the overlay. FILL on one
// axis stretches the strip along a side, while START or END on both axes makes a corner square.
struct Strip {
    GdkWindowEdge edge;
    const char* cursor;
    GtkAlign halign;
    GtkAlign valign;
};

// Corners last, so they lie above the edges where they meet.
constexpr std::array<Strip, 8> kStrips{{
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END},
}};

// Reads back the kStrips entry that wrap_in_resize_border stored on the box. It is only called on
// those boxes, each of which carries the data, and the entry is in a static table, so the
// reference stays valid for the program's life.
const Strip& strip_of(GtkWidget* box) {
    return *static_cast<const Strip*>(g_object_get_data(G_OBJECT(box), "ovelo-resize-strip"));
}

// The cursor can only be set once the event box has a GdkWindow of its own, which exists from
// realize on.
void on_strip_realize(GtkWidget* box, gpointer) {
    GdkWindow* gdk = gtk_widget_get_window(box);
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), strip_of(box).cursor);
    gdk_window_set_cursor(gdk, cursor);  // NULL (an unknown name) keeps the parent's
    // The GdkWindow keeps its own reference to the cursor, so this one is released.
    if (cursor) g_object_unref(cursor);
}

gboolean on_strip_press(GtkWidget* box, GdkEventButton* event, gpointer) {
    // Only a single primary press starts a drag. Double and triple clicks come as other event
    // types and, like other buttons, return FALSE so the event goes on.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    GtkWidget* toplevel = gtk_widget_get_toplevel(box);
    // Before the box is inside a GtkWindow, the topmost ancestor is not a window and there is
    // nothing to resize.
    if (!GTK_IS_WINDOW(toplevel)) return FALSE;
    // Root coordinates are passed because the drag is measured on the screen. Returning TRUE keeps
    // the press from reaching the content below.
    gtk_window_begin_resize_drag(GTK_WINDOW(toplevel), strip_of(box).edge, static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

// The border only makes sense where the user can resize the window: its strips (every
// child of the overlay but the content) are shown or hidden together.
void update_border(GtkWindow* window, GtkWidget* overlay) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the window is realized it has no GdkWindow, so no state flag is set and only the
    // resizable flag decides.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    gboolean usable = gtk_window_get_resizable(window) &&
                      !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED));
    // The bin child of the overlay is the content, and every other child is a strip.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(overlay));
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* c = children; c; c = c->next)
        if (c->data != content) gtk_widget_set_visible(GTK_WIDGET(c->data), usable);
    g_list_free(children);
}

gboolean on_window_state(GtkWidget* window, GdkEventWindowState*, gpointer overlay) {
    update_border(GTK_WINDOW(window), GTK_WIDGET(overlay));
    // FALSE lets the window's other window-state handlers see the event too.
    return FALSE;
}

void on_resizable_changed(GObject* window, GParamSpec*, gpointer overlay) {
    update_border(GTK_WINDOW(window), GTK_WIDGET(overlay));
}

}  // namespace

GtkWidget* wrap_in_resize_border(GtkWindow* window, GtkWidget* content) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), content);
    for (const Strip& strip : kStrips) {
        // For example, NORTH (FILL, START) gets width -1, stretched by FILL, and height
        // kResizeEdge = 6. NORTH_WEST (START, START) is a corner and gets 14 × 14.
        bool corner = strip.halign != GTK_ALIGN_FILL && strip.valign != GTK_ALIGN_FILL;
        int width = strip.halign == GTK_ALIGN_FILL ? -1 : corner ? kResizeCorner : kResizeEdge;
        int height = strip.valign == GTK_ALIGN_FILL ? -1 : corner ? kResizeCorner : kResizeEdge;
        // An event box with a window of its own: it takes the pointer above the page and
        // paints nothing.
        GtkWidget* box = gtk_event_box_new();
        gtk_widget_set_app_paintable(box, TRUE);
        gtk_widget_set_size_request(box, width, height);
        gtk_widget_set_halign(box, strip.halign);
        gtk_widget_set_valign(box, strip.valign);
        gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
        // The const_cast is needed only because g_object_set_data takes a gpointer; strip_of reads
        // it back as const.
        g_object_set_data(G_OBJECT(box), "ovelo-resize-strip", const_cast<Strip*>(&strip));
        g_signal_connect(box, "realize", G_CALLBACK(on_strip_realize), nullptr);
        g_signal_connect(box, "button-press-event", G_CALLBACK(on_strip_press), nullptr);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
        // Every strip starts shown, and update_border below hides them all if the window's current
        // state calls for it.
        gtk_widget_show(box);
    }
    gtk_widget_show(overlay);
    // Sets the border for the state the window has now, since the signals below only report later
    // changes.
    update_border(window, overlay);
    // g_signal_connect_object disconnects these handlers when the overlay is finalized, so a
    // window that outlives the overlay never passes a dead overlay pointer.
    g_signal_connect_object(window, "window-state-event", G_CALLBACK(on_window_state), overlay, GConnectFlags(0));
    g_signal_connect_object(window, "notify::resizable", G_CALLBACK(on_resizable_changed), overlay, GConnectFlags(0));
    return overlay;
}

}  // namespace platform::gtk
