// Test hooks of the GTK backend: what a real web view cannot be made to do on demand.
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

}  // namespace platform
