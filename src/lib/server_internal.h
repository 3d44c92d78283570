// Helpers the server's source files share.
#pragma once

#include <filesystem>
#include <string>

namespace ovelo::server_detail {

// A path as UTF-8 text, for messages and the child's environment.
inline std::string path_text(const std::filesystem::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace ovelo::server_detail
