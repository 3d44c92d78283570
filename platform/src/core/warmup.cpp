// Preparing the web engine ahead of the first window.
#include "platform/warmup.h"

#include "core/app_core.h"

namespace platform {

void prepare_webview(const AppHandle& app) {
    if (!app || !app.core().is_ui_thread()) return;
    app.core().backend().prepare_webview();
}

}  // namespace platform
