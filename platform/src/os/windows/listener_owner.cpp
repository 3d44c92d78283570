// Who holds the listening socket of a loopback port: not checked on Windows.
#include "platform/os.h"

namespace platform::os {

Result<bool> loopback_listener_in_tree(std::uint32_t, std::uint16_t) { return true; }

}  // namespace platform::os
