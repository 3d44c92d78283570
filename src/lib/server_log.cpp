// "server.log" between launches.
#include "lib/server_log.h"

#include <system_error>

namespace ovelo {

void rotate_server_log(const std::filesystem::path& server_log) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(server_log, ec);
    if (ec || size <= kServerLogRotateBytes) return;
    std::filesystem::path older = server_log;
    older += ".1";
    std::filesystem::rename(server_log, older, ec);
}

}  // namespace ovelo
