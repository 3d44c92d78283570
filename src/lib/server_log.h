// "server.log" between launches: one older generation is kept.
#pragma once

#include <cstdint>
#include <filesystem>

namespace ovelo {

// A "server.log" larger than this is rotated before the next launch opens it.
inline constexpr std::uintmax_t kServerLogRotateBytes = 10 * 1024 * 1024;

// Renames `server_log` to "server.log.1" beside it (replacing that file) when it is larger
// than kServerLogRotateBytes. Errors leave the file as it is; the launch appends to it then.
void rotate_server_log(const std::filesystem::path& server_log);

}  // namespace ovelo
