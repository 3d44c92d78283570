// The screens and the pointer as the Linux backend reports them, in physical pixels.
#include "gtk/gtk_backend.h"

namespace platform::gtk {

// GDK gives each monitor's rectangles in logical pixels, and each is multiplied by that monitor's
// integer scale. For example, a 1920 × 1080 geometry at scale 2 is reported as 3840 × 2160, and
// the scale is reported as well.
Result<std::vector<MonitorInfo>> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    std::vector<MonitorInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        // A null monitor is skipped, so the result can hold fewer than n entries.
        if (!m) continue;
        MonitorInfo info;
        const int scale = gdk_monitor_get_scale_factor(m);
        GdkRectangle g{}, work{};
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        info.x = g.x * scale, info.y = g.y * scale, info.width = g.width * scale, info.height = g.height * scale;
        info.work_x = work.x * scale, info.work_y = work.y * scale;
        info.work_width = work.width * scale, info.work_height = work.height * scale;
        info.scale_factor = scale;
        const char* model = gdk_monitor_get_model(m);
        const char* maker = gdk_monitor_get_manufacturer(m);
        // The model is used if it is non-empty, otherwise the manufacturer, otherwise an empty
        // name.
        info.name = model && *model ? model : (maker ? maker : "");
        // When GDK names no primary monitor, the first one counts as primary.
        info.primary = primary ? m == primary : i == 0;
        out.push_back(std::move(info));
    }
    return out;
}

// The pointer position comes in logical pixels and is scaled by the monitor under it, or by 1 when
// there is none. For example, (100, 50) on a scale-2 monitor is returned as (200, 100).
Result<std::pair<int, int>> GtkBackend::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return make_error("no display");
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return make_error("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    const int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair<int, int>{x * scale, y * scale};
}

}  // namespace platform::gtk
