// The backend an application gets when it names none: GTK when a display can be
// opened, else headless (the shell then runs without a window).
#include "platform/backend.h"

namespace platform {

std::unique_ptr<Backend> make_default_backend() {
    if (auto gtk = make_gtk_backend()) return gtk;
    return make_headless_backend();
}

}  // namespace platform
