// Clipboard: text in and out, images out (as an image of the page's, like
// "plugin:image|new" makes), through the desktop's clipboard on the UI thread. Without a display (the headless backend)
// a clipboard local to this process stands in, holding text only.
#include <gtk/gtk.h>

#include <mutex>

#include "core/facilities/facilities.h"
#include "platform/command_table.h"
#include "platform/plugins.h"

namespace platform {

namespace {

struct LocalClipboard {
    std::mutex m;
    std::optional<std::string> text;
};

LocalClipboard& local_clipboard() {
    static LocalClipboard c;
    return c;
}

// Runs `job` on the UI thread with the desktop clipboard, or with none when there is no display.
void on_ui(const Invocation& inv, std::function<void(GtkClipboard*)> job) {
    auto s = run_on_ui_thread(inv.app, [job = std::move(job)] {
        GdkDisplay* display = gdk_display_get_default();
        job(display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr);
    });
    if (!s) inv.reply.reject(s.error());
}

Icon image_of(GdkPixbuf* pixbuf) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    Icon icon;
    icon.width = w;
    icon.height = h;
    auto& rgba = icon.rgba;
    rgba.reserve(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < w; ++x) {
            const guchar* p = row + x * channels;
            rgba.insert(rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar{255}});
        }
    }
    return icon;
}

}  // namespace

Plugin clipboard_plugin() {
    Plugin p;
    p.name = "clipboard-manager";
    auto read_text = [](Invocation& inv) -> Answer {
        on_ui(inv, [inv](GtkClipboard* clip) {
            if (!clip) {
                auto& local = local_clipboard();
                std::lock_guard l(local.m);
                if (local.text)
                    inv.reply.resolve(*local.text);
                else
                    inv.reply.reject("the clipboard holds no text");
                return;
            }
            gtk_clipboard_request_text(
                clip,
                [](GtkClipboard*, const gchar* text, gpointer data) {
                    std::unique_ptr<Invocation> inv(static_cast<Invocation*>(data));
                    if (text)
                        inv->reply.resolve(std::string(text));
                    else
                        inv->reply.reject("the clipboard holds no text");
                },
                new Invocation(inv));
        });
        return Answer::later();
    };
    auto write_text = [](Invocation& inv, std::string text) -> Answer {
        on_ui(inv, [inv, text = std::move(text)](GtkClipboard* clip) {
            if (clip) {
                gtk_clipboard_set_text(clip, text.data(), static_cast<gint>(text.size()));
            } else {
                auto& local = local_clipboard();
                std::lock_guard l(local.m);
                local.text = text;
            }
            inv.reply.resolve(nullptr);
        });
        return Answer::later();
    };
    auto read_image = [](Invocation& inv) -> Answer {
        on_ui(inv, [inv](GtkClipboard* clip) {
            if (!clip) return inv.reply.reject("the clipboard holds no image");
            gtk_clipboard_request_image(
                clip,
                [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
                    std::unique_ptr<Invocation> inv(static_cast<Invocation*>(data));
                    if (pixbuf)
                        detail::facilities::add_image(*inv, image_of(pixbuf)).give(inv->reply);
                    else
                        inv->reply.reject("the clipboard holds no image");
                },
                new Invocation(inv));
        });
        return Answer::later();
    };
    p.commands = {command("read_text", read_text), command("write_text", write_text, Arg<std::string>{"text"}),
                  command("read_image", read_image),
                  // Not offered here: what a page could put on or take off the clipboard stays text
                  // and reading an image.
                  Command{"clear", {}}, Command{"write_html", {}}, Command{"write_image", {}}};
    return p;
}

}  // namespace platform
