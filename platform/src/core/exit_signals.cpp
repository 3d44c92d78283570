// SIGINT, SIGTERM and SIGHUP seen while the UI thread is busy. The event loop's own signal
// sources run only when the loop gets its turn, which the set-up hook withholds for the
// whole start-up wait; this watch lives on a private context that the busy work itself
// can ask at any moment.
#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <mutex>

#include "platform/app.h"

namespace platform {
namespace detail {

namespace {

struct ExitSignalWatch {
    std::mutex m;
    GMainContext* context = nullptr;
    bool received = false;
};

ExitSignalWatch& watch() {
    static ExitSignalWatch* w = new ExitSignalWatch();  // lives as long as the process
    return *w;
}

gboolean on_signal(gpointer) {
    watch().received = true;  // set under the mutex: only exit_signal_received iterates the context
    return G_SOURCE_CONTINUE;
}

}  // namespace

void arm_exit_signal_watch() {
    ExitSignalWatch& w = watch();
    std::lock_guard<std::mutex> l(w.m);
    if (!w.context) {
        w.context = g_main_context_new();
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            GSource* source = g_unix_signal_source_new(sig);
            g_source_set_callback(source, on_signal, nullptr, nullptr);
            g_source_attach(source, w.context);
            g_source_unref(source);
        }
    }
    // Signals of an earlier run of the loop (in the same process) do not count.
    while (g_main_context_iteration(w.context, FALSE)) {}
    w.received = false;
}

}  // namespace detail

bool exit_signal_received() {
    detail::ExitSignalWatch& w = detail::watch();
    std::lock_guard<std::mutex> l(w.m);
    if (!w.context) return false;
    while (g_main_context_iteration(w.context, FALSE)) {}
    return w.received;
}

}  // namespace platform
