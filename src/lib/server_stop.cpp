// Holding the server process and stopping its whole tree.
#include <mutex>

#include "lib/server.h"

namespace ovelo {

ServerProcessGuard::~ServerProcessGuard() { stop_server_process(*this); }

void stop_server_process(ServerProcessGuard& guard) {
    // The lock stays held until the tree has ended, so no one sees a half-stopped server.
    std::lock_guard<std::mutex> hold(guard.lock);
    if (!guard.child) return;
    platform::os::Child child = std::move(*guard.child);
    guard.child.reset();
    platform::os::kill_process_tree(child);
}

}  // namespace ovelo
