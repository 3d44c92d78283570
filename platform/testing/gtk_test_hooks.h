// Test hooks of the GTK backend: what a real web view cannot be made to do on demand.
// Outside the public include folder: only the GTK backend and its tests see this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/window.h"

namespace platform {

// Runs the process-failed handlers of the window's web view with `args`, as if the web
// view had reported that failure (for instance kind 0, "browser process exited", which
// WebKitGTK never reports by itself). UI thread only. Gives the number of handlers run,
// or nothing when the window is gone or is not a GTK window.
std::optional<std::size_t> gtk_test_raise_process_failed(const Window& window, const ProcessFailedArgs& args);

// Whether the web views of applications built from now on load the web-process module
// beside the executable (they do unless told otherwise). Without it the page's bridge
// sends every call by script message.
void gtk_test_load_web_process_module(bool load);

// How many calls pages of this process sent by the web-process module so far.
std::size_t gtk_test_module_calls();

}  // namespace platform
