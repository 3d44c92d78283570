// The server session's process guard and the stop of the server's whole tree. A file of
// its own: it needs only the OS layer, and so serves the Windows tests as it stands.
#include <mutex>

#include "lib/server_session.h"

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
