// Files written whole: a temporary file beside the target, renamed over it.
#include <fstream>

#include <fmt/format.h>

#include "platform/os.h"

namespace platform::os {

Status write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                             std::optional<std::filesystem::perms> permissions, std::string_view temp_suffix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return make_error(fmt::format("cannot create {}: {}", path_to_utf8(path.parent_path()), ec.message()));
    }
    fs::path tmp = path;
    tmp += path_from_utf8(temp_suffix);
    auto fail = [&](const fs::path& what, const std::string& why) -> Status {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return make_error(fmt::format("cannot write {}: {}", path_to_utf8(what), why));
    };
    {
        // Whatever is in the temporary file's place goes first: a FIFO there would block the open.
        fs::remove(tmp, ec);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) return fail(tmp, "the write failed");
    }
    if (permissions) {
        fs::permissions(tmp, *permissions, fs::perm_options::replace, ec);
        if (ec) return fail(tmp, ec.message());
    }
    fs::rename(tmp, path, ec);
    if (ec) return fail(path, ec.message());
    return ok_status();
}

}  // namespace platform::os
