// The resize border of frameless windows: thin strips along the edges and corners that
// show the matching resize cursor and start the window manager's resize drag.
#pragma once

#include <gtk/gtk.h>

namespace platform::gtk {

// Width of the edge strips and side of the corner squares, in logical pixels.
inline constexpr int kResizeEdge = 6;
inline constexpr int kResizeCorner = 14;

// Puts `content` into an overlay that carries the border and gives the overlay, shown,
// to add to `window` in place of `content`. The border follows the window's state: it
// is hidden while the window is maximized or fullscreen, or not resizable.
GtkWidget* wrap_in_resize_border(GtkWindow* window, GtkWidget* content);

}  // namespace platform::gtk
