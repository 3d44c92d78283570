// Work on the web engine that can run ahead of the first window, while the caller waits
// for something else (the server to come up).
#pragma once

#include "platform/app.h"

namespace platform {

// The backend prepares what no window option decides: its web engine with the profile
// folder, the network process and a spare, hidden, unloaded web view, which the next
// window built adopts. Nothing is shown and no page is loaded. UI thread only (it does
// nothing elsewhere); a second call, or a backend without a web engine, does nothing.
void prepare_webview(const AppHandle& app);

}  // namespace platform
