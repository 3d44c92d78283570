// How exit statuses and socket addresses read in messages.
#include <fmt/format.h>

#include "os_internal.h"
#include "platform/os.h"

namespace platform::os {

std::string ExitStatus::to_string() const {
    if (kind == Kind::Signal) {
        if (const char* name = detail::signal_abbrev(signal)) return fmt::format("signal: {} ({})", signal, name);
        return fmt::format("signal: {}", signal);
    }
    // Codes with the top bit set are NTSTATUS values on Windows; they read best in hex.
    if (code & 0x80000000u) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

std::string SocketAddr::str() const {
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

}  // namespace platform::os
