// The loss of the X display while the shell runs.
#pragma once

#include <functional>

namespace platform::gtk {

// From now on a lost X connection runs `on_loss` once, on the calling thread (the UI
// thread), and then ends the process with code 1. Without it GDK ends the process at
// once and nothing of the shell's exit runs. A loss seen on another thread, or a
// second loss while `on_loss` runs, ends the process at once. Nothing on Wayland.
void watch_display_loss(std::function<void()> on_loss);

}  // namespace platform::gtk
