// Shared state types of the shell (registered in the window shell's state registry).
#pragma once

#include <mutex>
#include <string>

namespace ovelo::shell::server {

// True makes closing the main window quit the shell; false (the default) hides it.
struct CloseQuits {
    std::mutex lock;
    bool value = false;
};

// The per-launch API token; never changes, so it needs no lock.
struct DesktopApiToken {
    std::string value;
};

}  // namespace ovelo::shell::server
