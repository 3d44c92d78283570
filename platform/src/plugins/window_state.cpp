// Window state: every window's size, position and maximized state, saved when the
// window closes and when the application exits, and restored when a window with the
// same label is built again.
#include <algorithm>
#include <mutex>

#include "platform/command_table.h"
#include "platform/plugins.h"
#include "platform/window.h"
#include "platform/window_fit.h"
#include "plugins/internal.h"

namespace platform {

namespace {

using plugins::SavedWindow;
using plugins::WindowStateMap;

struct WindowStateStore {
    std::uint32_t flags = 0;
    std::filesystem::path file;  // empty: the configuration folder is unknown, nothing is kept
    std::mutex m;
    WindowStateMap windows;
};

// Takes the window's current placement into the store. A hidden or minimized window
// keeps what was taken before; a maximized one keeps its last unmaximized size and
// position.
void capture(WindowStateStore& store, const Window& w) {
    auto info = window_info(w);
    if (!info || !info->visible || info->minimized) return;
    std::lock_guard l(store.m);
    SavedWindow& s = store.windows[w.label()];
    bool first = s.width <= 0;
    s.maximized = info->maximized;
    s.fullscreen = info->fullscreen;
    s.decorated = info->decorated;
    s.visible = info->visible;
    if ((!info->maximized && !info->fullscreen) || first) {
        s.width = info->width;
        s.height = info->height;
        s.x = info->x;
        s.y = info->y;
    }
}

Status persist(WindowStateStore& store) {
    if (store.file.empty()) return make_error("the configuration folder is unknown");
    WindowStateMap copy;
    {
        std::lock_guard l(store.m);
        copy = store.windows;
    }
    return plugins::write_window_state(store.file, copy);
}

// A saved placement is put back on a monitor that is there now, shrunk to its work area
// when needed: a monitor that was unplugged or made smaller must not take the window, or
// its title bar, with it. Without monitors to check against it is restored as saved.
Status restore(WindowStateStore& store, const Window& w, std::uint32_t flags) {
    auto monitors = available_monitors(w.app());
    auto now = window_info(w);
    WindowPlacement p;
    {
        std::lock_guard l(store.m);
        auto it = store.windows.find(w.label());
        if (it == store.windows.end()) return ok_status();
        const SavedWindow& s = it->second;
        ScreenRect place{s.x, s.y, s.width, s.height};
        // Without the saved size the window keeps its own, and the place is fitted for that.
        if (!(flags & window_state_flags::SIZE) && now) place.width = now->width, place.height = now->height;
        if (monitors)
            if (auto fitted = fit_saved_window(place, *monitors)) place = *fitted;
        if (flags & window_state_flags::SIZE) p.size = std::pair{place.width, place.height};
        if (flags & window_state_flags::POSITION) p.position = std::pair{place.x, place.y};
        if ((flags & window_state_flags::MAXIMIZED) && s.maximized) p.maximized = true;
    }
    if (!p.size && !p.position && !p.maximized) return ok_status();
    return set_window_placement(w, p);
}

Status save_all(WindowStateStore& store, const AppHandle& app) {
    for (const auto& w : all_windows(app)) capture(store, w);
    return persist(store);
}

template <class F>
void with_store(const AppHandle& app, F&& f) {
    if (auto store = lookup_state<WindowStateStore>(app)) f(*store);
}

}  // namespace

Plugin window_state_plugin(std::uint32_t flags) {
    Plugin p;
    p.name = "window-state";
    p.setup = [flags](const AppHandle& app) -> Status {
        auto store = std::make_shared<WindowStateStore>();
        store->flags = flags;
        if (auto dir = app_config_dir(app)) {
            store->file = *dir / plugins::kWindowStateFile;
            store->windows = plugins::read_window_state(store->file);
        }
        return register_state(app, store);
    };
    p.on_window_created = [](const AppHandle& app, Window& w) {
        with_store(app, [&](WindowStateStore& s) { (void)restore(s, w, s.flags); });
    };
    p.on_window_event = [](const AppHandle& app, Window& w, WindowEvent& e) {
        if (e.kind == WindowEvent::Kind::CloseRequested) {
            with_store(app, [&](WindowStateStore& s) {
                capture(s, w);
                (void)persist(s);
            });
        } else if (e.kind == WindowEvent::Kind::Destroyed) {
            with_store(app, [&](WindowStateStore& s) { (void)persist(s); });
        }
    };
    p.on_run_event = [](const AppHandle& app, RunEvent& e) {
        if (e.kind == RunEvent::Kind::Exit) with_store(app, [&](WindowStateStore& s) { (void)save_all(s, app); });
    };

    p.commands = {
        command("filename", [](Invocation&) -> Answer { return plugins::kWindowStateFile; }),
        command("save_window_state",
                [](Invocation& inv) -> Answer {
                    auto store = lookup_state<WindowStateStore>(inv.app);
                    if (!store) return make_error("window state is not set up");
                    return save_all(*store, inv.app);
                }),
        command(
            "restore_state",
            [](Invocation& inv, const std::string& label, std::uint64_t flags) -> Answer {
                auto store = lookup_state<WindowStateStore>(inv.app);
                if (!store) return make_error("window state is not set up");
                auto w = find_webview_window(inv.app, label);
                if (!w) return make_error("window not found: " + label);
                auto s = run_on_ui_thread(inv.app, [inv, store, w = *w, flags = static_cast<std::uint32_t>(flags)] {
                    inv.reply.answer(restore(*store, w, flags));
                });
                if (!s) return std::move(s).take_error();
                return Answer::later();
            },
            Arg<std::string>{"label"}, Arg<std::uint64_t>{"flags"}),
    };
    return p;
}

}  // namespace platform
