// The cache sweep behind clear_app_cache.
#include "native_prefs/cache_sweep.h"

#include <system_error>
#include <vector>

namespace ovelo {
namespace fs = std::filesystem;

namespace {

// The folder's entries; a folder that cannot be listed has none. Collected first, so
// nothing is deleted from a folder while it is being read. The listing itself reads
// names only (readdir, FindNextFile), and its errors are the folder's, not an entry's:
// after one the stream gives nothing more. What can fail for one entry, its type or
// its size, the callers read entry by entry, so such a failure touches that entry only.
std::vector<fs::directory_entry> list_entries(const fs::path& dir) {
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    return entries;
}

// Deletes the folder with everything in it, links removed and never followed. An entry
// that cannot be deleted stays (with the folders above it); everything else still goes.
// True when the whole tree went (a folder that kept an entry cannot go itself).
bool remove_tree(const fs::path& dir) {
    for (const fs::directory_entry& entry : list_entries(dir)) {
        std::error_code ec;
        const fs::file_status status = entry.symlink_status(ec);
        if (!ec && fs::is_directory(status)) {
            remove_tree(entry.path());
        } else {
            fs::remove(entry.path(), ec);
        }
    }
    std::error_code ec;
    return fs::remove(dir, ec) && !ec;
}

}  // namespace

std::uint64_t dir_size(const fs::path& path) {
    std::uint64_t total = 0;
    for (const fs::directory_entry& entry : list_entries(path)) {
        std::error_code ec;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec || fs::is_symlink(status)) continue;  // links count 0 and are never followed
        if (fs::is_directory(status)) {
            total += dir_size(entry.path());
        } else {
            const std::uintmax_t size = entry.file_size(ec);
            if (!ec) total += size;
        }
    }
    return total;
}

std::uint64_t remove_dir_measured(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return 0;  // missing or not reachable: nothing to remove
    if (fs::is_symlink(status)) {
        // Removing a link frees nothing of what it points to.
        fs::remove(path, ec);
        return 0;
    }
    if (!fs::is_directory(status)) return 0;  // a plain file is no tree: it stays

    const std::uint64_t before = dir_size(path);
    if (remove_tree(path)) return before;
    const std::uint64_t after = dir_size(path);
    return before > after ? before - after : 0;
}

std::uint64_t clear_app_cache_blocking(const platform::AppHandle& app) {
    std::uint64_t total = 0;
    if (auto cache = platform::app_cache_dir(app)) {
        for (const fs::directory_entry& entry : list_entries(*cache)) {
            const fs::path name = entry.path().filename();
            if (name == "logs" || name == "EBWebView") continue;
            total += remove_dir_measured(entry.path());
        }
    }
    auto local = platform::app_local_data_dir(app);
    if (!local) return total;
    for (const fs::directory_entry& profile : list_entries(*local / "EBWebView")) {
        for (const char* name : {"Cache", "Code Cache", "GPUCache"}) {
            total += remove_dir_measured(profile.path() / name);
        }
    }
    return total;
}

}  // namespace ovelo
